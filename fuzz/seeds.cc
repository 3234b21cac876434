// zorbseeds DESCRIPTION OUTDIR: writes the seed corpus of the fuzz targets,
// OUTDIR/fuzz_objectfile/ and OUTDIR/fuzz_world/, from the object files of
// DESCRIPTION (seeds.desc) and the worlds below.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/world.h"
#include "objbuilder/describe.h"
#include "objbuilder/modules.h"

namespace fs = std::filesystem;

namespace {

// Holds the bytes of the described files under their names. main fills it before anything calls
// file() or worlds(); the map then stays unchanged, so references handed out by file() stay valid.
std::map<std::string, std::string> g_files;

// Throws on an unknown name, so a misspelt name in worlds() ends the run with exit code 1 instead
// of putting an empty file into a seed. The name must match in case too.
const std::string& file(const std::string& name) {
    auto it = g_files.find(name);
    if (it == g_files.end()) throw std::runtime_error("no file " + name + " in the description");
    return it->second;
}

fuzzcheck::WorldFile object(const std::string& name) { return {name, file(name)}; }
// Stores the bytes of one described file under another name on disk, for worlds where the
// spelling, the case or the directory has to differ from the description.
fuzzcheck::WorldFile object(const std::string& disk, const std::string& described) {
    return {disk, file(described)};
}

// The bytes of a library of the first modules of a file (cut where the
// stop mark of a file of whole modules begins).
std::string library(const std::string& name) {
    const std::string& bytes = file(name);
    // Swaps the file's own two-byte ending for the stop mark 00 00. The file has to be at least
    // two bytes long, because the size is unsigned.
    return bytes.substr(0, bytes.size() - 2) + std::string(2, '\0');
}

// Puts the word `value` at byte `at`.
std::string patched(std::string bytes, size_t at, uint16_t value) {
    // High byte first, as the format wants: 12001 is 0x2EE1, so 2E goes to `at` and E1 to the byte
    // after it. Both positions must exist already; the string does not grow.
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
    return bytes;
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one test covers the open as well
    // as the write.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Builds the named worlds from g_files, which must be filled first. The name becomes the file name
// under fuzz_world, so two worlds with one name would overwrite each other. Fields left out of an
// initializer keep their defaults.
std::vector<std::pair<std::string, fuzzcheck::World>> worlds() {
    using fuzzcheck::World;
    std::vector<std::pair<std::string, World>> w;
    auto add = [&](const std::string& name, World world) { w.emplace_back(name, std::move(world)); };

    // The whole command line sits in one argument, so commandwords has to split it into four
    // words.
    add("plain", World{.args = {"=lib kinds again later"},
                       .files = {object("kinds.P22"), object("again.P22"), object("later.T22")}});
    add("date", World{.args = {"/DATE", "=lib", "kinds again later dups"},
                      .files = {object("kinds.P22"), object("again.P22"), object("later.T22"),
                                object("dups.P22")}});
    // Words and disk names differ in case, and KINDS could mean KINDS.p22 or kinds.T22. The second
    // holds the bytes of dups, so that picking the wrong one shows in the library.
    add("case", World{.args = {"=Lib KINDS later.t22 AGAIN.P22"},
                      .files = {object("KINDS.p22", "kinds.P22"), object("LATER.T22", "later.T22"),
                                object("again.p22", "again.P22"), object("kinds.T22", "dups.P22")}});
    // The list mixes blanks, a tab and a CR LF line end between its words, and changes the source
    // path halfway. The word "=out-work" names the library out and the work directory work.
    add("paramfile",
        World{.args = {"paramin-LIST.TXT", "=out-work"},
              .dirs = {"src", "work"},
              .files = {{"list.txt", "sourcepath-src kinds again\r\n/date\tsourcepath-. stop8000\n"},
                        object("src/kinds.P22", "kinds.P22"), object("src/again.P22", "again.P22"),
                        object("stop8000.p22")}});
    // An empty name after "paramin-" means standard input. The byte 1A ends the list, so "ignored"
    // is not taken as a word.
    add("stdin", World{.args = {"=lib", "paramin-"},
                       .input = "kinds\nstopffff\x1a" "ignored",
                       .files = {object("kinds.P22"), object("stopffff.P22")}});
    // List b takes over the one list handle, so "again" in list a is not reached. The word =nest
    // comes after both lists and therefore replaces =fromb.
    add("nested", World{.args = {"paramin-a", "=nest"},
                        .files = {{"a", "kinds paramin-b again"}, {"b", "later =fromb"},
                                  object("kinds.P22"), object("again.P22"), object("later.T22")}});
    // The list opens itself again at its second word, so "x" is counted once per level until the
    // nesting limit of 1000 ends the run with code 202.
    add("selfnest", World{.args = {"paramin-self"}, .files = {{"self", "x paramin-self"}}});
    add("paramgone", World{.args = {"=lib kinds paramin-nothere"}, .files = {object("kinds.P22")}});
    add("zorbwork",
        World{.args = {"=lib", "kinds"},
              .env = {"ZORBWORK=work"},
              .dirs = {"work"},
              .files = {object("kinds.P22")},
              .stale = {{"ZRBJWRK.DAT", std::string(212, '\x01')}, {"zrbjwrk.inx", "stale index"}}});
    // The underscore is not part of the key, so both entries match ZORBWORK and their values join:
    // "wo" and "rk" give the directory work.
    add("zorbworkjoined", World{.args = {"=lib", "dups"},
                                .env = {"ZORB_WORK=wo", "PATH=bin", "ZORBWORK=rk"},
                                .dirs = {"work"},
                                .files = {object("dups.P22")}});
    add("oldlibkept", World{.args = {"=lib", "kinds", "missing"},
                            .files = {object("kinds.P22")},
                            .oldlib = library("again.P22")});
    add("oldlibmalformed", World{.args = {"=lib kinds negcode"},
                                 .files = {object("kinds.P22"), object("negcode.P22")},
                                 .oldlib = library("again.P22")});
    add("oldlibreplaced", World{.args = {"=lib", "kinds"},
                                .files = {object("kinds.P22")},
                                .oldlib = library("again.P22")});
    // The library to be written is also named as an input, so its old contents have to be read
    // before they are replaced.
    add("libfromitself", World{.args = {"=lib lib kinds"},
                               .files = {object("kinds.P22")},
                               .oldlib = library("again.P22")});
    // The last part of the path has no dot and is cut to eight characters, which gives
    // out/verylong.P22.
    add("longname", World{.args = {"=out/verylongname-work kinds"},
                          .dirs = {"out", "work"},
                          .files = {object("kinds.P22")}});
    // Without a "=" word the library gets its default name, NEWLIB.P22.
    add("defaultlib", World{.args = {"kinds"}, .files = {object("kinds.P22")}, .oldlib = "old"});
    add("libword", World{.args = {"=lib", "kinds", "LIB-X"}, .files = {object("kinds.P22")}});
    add("help", World{.args = {"HELP", "kinds"}, .files = {object("kinds.P22")}});
    add("nowords", World{.args = {" ", ""}});
    add("workdirlong", World{.args = {"=lib-" + std::string(70, 'w'), "kinds"},
                             .files = {object("kinds.P22")}});
    // The library name has a dot and is kept as it is, so it collides with the name of a work
    // file.
    add("libisworkfile", World{.args = {"=ZRBJWRK.DAT", "kinds"}, .files = {object("kinds.P22")}});
    // A directory already stands at lib.P22, the path where the library has to go.
    add("libisdirectory", World{.args = {"=lib", "kinds"},
                                .dirs = {"lib.P22"},
                                .files = {object("kinds.P22")}});
    add("keywait", World{.args = {"=lib sumlong kinds"},
                         .input = "k",
                         .files = {object("sumlong.P22"), object("kinds.P22")}});
    add("keyinterrupt", World{.args = {"=lib kinds sumlong"}, .input = "\x03",
                              .files = {object("sumlong.P22"), object("kinds.P22")},
                              .oldlib = "old"});
    // In "=a-b-c" the library is a and the work directory b; what follows the second dash is
    // dropped. The words x-kinds and print-ag contain dashes too but count as plain object names.
    add("dashes", World{.args = {"sourcepath-src", "x-kinds", "print-ag", "=a-b-c"},
                        .dirs = {"x-src", "b"},
                        .files = {object("x-src/kinds.P22", "kinds.P22"),
                                  object("print-ag.P22", "again.P22")}});
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \x1a escape.
    add("ctrlz", World{.args = {"=lib", "paramin-p"},
                       .files = {{"p", "kinds\x1a" "again"}, object("kinds.P22")}});
    add("everything",
        World{.args = {"/date", "=all"},
              .files = {{"all.txt", "kinds again later stop8000 stopffff stopzero empty onlystop "
                                    "dups quiet params30 pages"},
                        object("kinds.P22"), object("again.P22"), object("later.T22"),
                        object("stop8000.p22"), object("stopffff.P22"), object("stopzero.P22"),
                        object("empty.P22"), object("onlystop.P22"), object("dups.P22"),
                        object("quiet.P22"), object("params30.P22"), object("pages.P22")}});
    // Has to follow the "everything" entry directly, as w.back() is whichever world was added
    // last. The object names then come from the list, after /date and =all have been taken.
    w.back().second.args.push_back("paramin-all.txt");

    // Injected faults: whatever fails, an older library stays as it was and
    // nothing is left behind.
    auto faulty = [&](const std::string& name, std::vector<host::Fault> faults) {
        // The world is the same for each fault set: two objects go into lib while a library made
        // from later.T22 stands there. Any difference in outcome between these seeds thus comes
        // from the fault.
        add(name, World{.args = {"=lib kinds again"},
                        .files = {object("kinds.P22"), object("again.P22")},
                        .oldlib = library("later.T22"),
                        .faults = std::move(faults)});
    };
    using host::Op;
    faulty("fullworkdisk", {{Op::write, "ZRBJWRK.DAT", 3, 1, ENOSPC, 0}});
    faulty("fullindex", {{Op::write, "ZRBJWRK.INX", 2, 0, ENOSPC, 0}});
    faulty("fulllibdisk", {{Op::write, "lib.P22", 2, 0, ENOSPC, 0}});
    // Error 0 with limit 1, in contrast to the entries that carry an errno value.
    faulty("shortlibwrite", {{Op::write, "lib.P22", 3, 1, 0, 1}});
    faulty("libclosefails", {{Op::close, "lib.P22", 1, 1, EIO, 0}});
    faulty("linkfails", {{Op::link, "lib.P22", 1, 1, EIO, 0}});
    faulty("renamefails", {{Op::rename, "lib.P22", 1, 1, EIO, 0}});
    faulty("shortread", {{Op::read, "again.P22", 5, 1, 0, 1}});
    faulty("readfails", {{Op::read, "kinds.P22", 9, 1, EIO, 0}});
    faulty("seekfails", {{Op::seek, "again.P22", 3, 1, EIO, 0}});
    faulty("sizefails", {{Op::size, "kinds.P22", 4, 1, EIO, 0}});
    faulty("openfails", {{Op::open, "again.P22", 2, 1, EMFILE, 0}});
    faulty("createfails", {{Op::create, "ZRBJWRK.INX", 1, 1, EACCES, 0}});
    faulty("lockfails", {{Op::lock, "", 1, 1, ENOLCK, 0}});
    // There is no file to name here; encodeworld writes the empty name as "*".
    faulty("nomemory", {{Op::alloc, "", 2, 1, 0, 0}});
    faulty("workfilestays", {{Op::remove, "ZRBJWRK.INX", 1, 1, EIO, 0}});
    // The disk name differs from the typed word in case, so on a case-sensitive file system it is
    // found by listing the directory, which is the step that fails here.
    add("listfails", World{.args = {"=lib kinds"},
                           .files = {object("KINDS.P22", "kinds.P22")},
                           .oldlib = "old",
                           .faults = {{Op::list, "kinds.P22", 1, 1, EIO, 0}}});
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zorbseeds DESCRIPTION OUTDIR\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        // Must come before the calls of file() and worlds() below. A later file with the same name
        // replaces an earlier one.
        for (const modules::DescribedFile& f : modules::describe(text))
            g_files[f.name] = modules::filebytes(f);

        const fs::path objects = fs::path(argv[2]) / "fuzz_objectfile";
        const fs::path worlddir = fs::path(argv[2]) / "fuzz_world";
        fs::create_directories(objects);
        fs::create_directories(worlddir);
        for (const auto& [name, bytes] : g_files) write(objects / name, bytes);

        // More distinct modules than the index pages the store keeps in
        // memory can hold, so that pages are written out and read back; and
        // one name with many parameter lists, so that looking for the last
        // of them walks the equal keys over several pages.
        std::vector<modules::Module> many, same;
        // Counting from 1000 gives M1000 to M1899, names of equal length that fit the 12-character
        // field and stay distinct.
        for (unsigned i = 0; i < 900; ++i) {
            modules::Module m;
            m.name = "M" + std::to_string(1000 + i);
            many.push_back(m);
        }
        for (uint16_t i = 0; i < 500; ++i) {
            modules::Module m;
            m.name = "SAME";
            // The parameters are part of a module's identity, so the pairs (1,0) to (1,499) make
            // 500 different modules under one name.
            m.params = {{1, i}};
            same.push_back(m);
        }
        // Repeats the pair (1,499): 501 modules with 500 identities, so the last one has to be
        // found among all the equal keys.
        same.push_back(same.back());
        write(objects / "manykeys", modules::objectfile(many));
        write(objects / "samekey", modules::objectfile(same));

        // Counts above 12000 are warned about before the file runs out.
        modules::Module table;
        table.name = "TABLE";
        table.code = "c";
        // With no externals and no links the module ends in two zero counts, E and K. That is why
        // the patches below aim at the last four and the last two bytes.
        const std::string one = modules::module(table);
        write(objects / "externals12001", patched(one, one.size() - 4, 12001));
        // 12001 is the first count above the limit. Two zero bytes follow it, far fewer than that
        // many links need.
        write(objects / "links12001", patched(one, one.size() - 2, 12001) + std::string(2, '\0'));
        // Files that end inside a module, at the places where reads happen.
        const std::string& kinds = file("kinds.P22");
        // For a first module of kind 1 and above, 1 splits the first word, 9 the kind word, 11 and
        // 20 the name, and 40 stops short of the parameter count at 42. Size minus 1 halves the
        // stop mark; size minus 3 also takes the last byte before it.
        for (size_t cut : {size_t{1}, size_t{9}, size_t{11}, size_t{20}, size_t{40}, size_t{60},
                           size_t{100}, kinds.size() - 1, kinds.size() - 3})
            write(objects / ("kinds-cut" + std::to_string(cut)), kinds.substr(0, cut));

        for (const auto& [name, world] : worlds()) {
            const std::string bytes = fuzzcheck::encodeworld(world);
            // Compares encodings, not World objects. It catches a seed that parsing would change,
            // such as a body holding ".." (rewritten by confined) or a line starting with "%%"
            // (read as a new section).
            if (fuzzcheck::encodeworld(fuzzcheck::parseworld(bytes)) != bytes)
                throw std::runtime_error("world " + name + " does not read back as written");
            write(worlddir / (name + ".world"), bytes);
        }
    } catch (const std::exception& e) {
        std::cerr << "zorbseeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
