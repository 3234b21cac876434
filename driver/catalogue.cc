#include "driver/catalogue.h"


#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "driver/entry.h"
#include "driver/notes.h"
#include "driver/run.h"
#include "host/fastpaths.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/sites.h"
#include "store/store.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/objfile.h"
#include "zorbunit/options.h"
#include "zorbunit/text.h"
#include "zorbunit/textfmt.h"

namespace driver {

namespace {

using zorbunit::ModuleHead;

constexpr uint16_t kAccessDenied = 5;
constexpr size_t kSourceBuffer = 65536;

// The state of the build while it runs.
struct Build {
    host::ByteFile& source;
    store::StoreFile& data;
    store::TreeFile& index;
    bool bydate = false;
    // Every record of the catalogue by the hash of its identity.
    IdentityTable identities;
    std::vector<uint16_t> candidates;  // of the module looked for
};

void help_text(std::string_view ext1) {
    const char* const lines[] = {
        "Help information for ZORBJOIN :",
        "The program combines files into a VQ3700 object library.",
        "Module name ( 12 characters) and parameterlist are used for comparison.",
        "",
        "Call syntax:",
        "ZORBJOIN       =<newlib>-<workdirectory> <objectlist> ",
        "ZORBJOIN /DATE =<newlib>-<workdirectory> <objectlist> ",
        "         -<workdirectory>    is only needed if not current directory",
        "         <newlib>               name of destination library file",
        "         <objectlist>           list of names of files with objectcode",
        "         PARAMIN-<filepath>     name of file with parameters",
        "         SOURCEPATH-<dirpath>   directory path for parameter reading",
        "         /DATE                  latest compiled object is used",
    };
    for (const char* line : lines) host::outln(line);
    host::outln("  ");
    host::outln(std::string(17, ' ') + "Default extension is  \"" + std::string(ext1) +
                "\"  ");
    host::outln("  ");
    host::outln();
}

// Moves the source by n bytes; a move out of the file ends the run with
// exit code 100 and no message.
void skipbytes(host::ByteFile& source, int64_t n) {
    int64_t p = source.position();
    zorbunit::checkio(source);
    int64_t s = source.size();
    zorbunit::checkio(source);
    if (n > s - p || n < -p) host::halt(100);
    source.seek(p + n);
    zorbunit::checkio(source);
}

void readparams(host::ByteFile& source, uint16_t count, ParamList& params,
                const unsigned char (&name)[12]) {
    params = ParamList{};
    if (count > zorbunit::kMaxParams) {
        note_module("too many parameters");
        fatal(2, "too many parameters (" + zorbunit::decimal(static_cast<int16_t>(count)) + " in " +
                     zorbunit::nametext(name));
    }
    params.count = count;
    for (uint16_t i = 0; i < count; ++i) {
        zorbunit::readint(source, params.pairs[i][0]);
        zorbunit::readint(source, params.pairs[i][1]);
    }
}

void readstamp(host::ByteFile& source, uint16_t& date, uint16_t& time,
               const unsigned char (&name)[12], uint16_t kind) {
    int64_t p = source.position();
    zorbunit::checkio(source);
    zorbunit::readint(source, date);
    zorbunit::readint(source, time);
    uint16_t version = time >> 11;
    if (kind != zorbunit::kDataKind && version != zorbunit::kCompilerVersion) {
        host::outln("! compile time  $" + zorbunit::hextext(time) + "   " +
                    zorbunit::datetext(date) + "  " + zorbunit::timetext(time));
        note_module("made by another compiler version");
        fatal(2, "*** wrong compiler version " + zorbunit::decimal(static_cast<int16_t>(version)) +
                     " in " + zorbunit::nametext(name));
    }
    source.seek(p);
    zorbunit::checkio(source);
}

// Looks for a catalogued module of the same identity; `storeok` tells
// whether one was found, into `found` under record number r.  The records
// of the key are met in index order, but only those of the identity's hash
// are read; the index pages are fetched as a walk over all of them would.
void findmodule(Build& b, CatalogueEntry& found, uint16_t& r, const std::string& key,
                const ParamList& params) {
    r = 0;
    auto same = [&](uint16_t candidate) {
        unsigned char record[kEntrySize];
        store::readrec(b.data, candidate, record);
        decode(record, found);
        return sameparams(found.params, params);
    };
    if (!host::fast_paths().identity_table) return store::find_any_record(b.index, r, key, same);
    b.identities.find(identity_hash(key, params), b.candidates);
    store::find_record(b.index, r, key, b.candidates, same);
}

void catalogue(Build& b, const ModuleHead& head, CatalogueEntry& entry) {
    std::string key = modulekey(head);

    CatalogueEntry found;
    uint16_t r = 0;
    findmodule(b, found, r, key, entry.params);
    unsigned char record[kEntrySize];
    // What the note after a Putrec line says of the module.
    const char* why = "refused by the index";
    if (store::storeok) {
        // Under /DATE an older module leaves the catalogued one in place.
        if (b.bydate && compiled_before(entry, found)) {
            store::storeok = false;
            why = "left out: the one catalogued was compiled later";
        }
        if (store::storeok) {
            why = "not written to the catalogue";
            // The new module takes the place of the catalogued one, so the
            // library keeps the order in which modules were first met.
            encode(entry, record);
            store::putrec(b.data, r, record);
        }
    } else {
        uint16_t r2 = 0;
        encode(entry, record);
        store::putnew(b.data, r2, record);
        store::addkey(b.index, r2, key);
        if (store::storeok && host::fast_paths().identity_table)
            b.identities.add(identity_hash(key, entry.params), r2);
    }
    if (!store::storeok) {
        host::outln("!   Putrec problem, entry name: " + key);
        note_module(why, false);
    }
}

// The build's walk over a module body: every piece is passed over by a move
// that may not leave the file; counts above 12000 are warned about.
struct Passing {
    host::ByteFile& source;
    void bytes(int64_t n) { skipbytes(source, n); }
    uint16_t count(zorbunit::Count which) {
        uint16_t value = 0;
        zorbunit::readint(source, value);
        if (value > zorbunit::kMaxEntries && which == zorbunit::Count::externals) {
            host::outln("*** too many externals  : " + std::to_string(value));
            note_module("too many externals");
        }
        if (value > zorbunit::kMaxEntries && which == zorbunit::Count::links) {
            host::outln("*** too many links : " + std::to_string(value));
            note_module("too many links");
        }
        return value;
    }
};

void walk_file(Build& b, const std::string& srcname) {
    ModuleHead head;
    for (;;) {
        CatalogueEntry entry;
        if (!readmodule(b.source, srcname, head, entry)) return;
        if (zorbunit::catalogued(head.kind)) catalogue(b, head, entry);
        passover(b.source, head, entry.modpos);
    }
}

// Creates a work file's store; creation refused with access denied stops
// the build with the store's report instead of going on with a file that
// is not open.
void refused(store::StoreFile& file) {
    if (store::storeok) return;
    store::storecode = kAccessDenied;
    store::storeerror(file, 0);
}

// The directory `name` lies in, and its last component.
std::pair<std::string, std::string> split_path(const std::string& name) {
    const size_t start = host::name_start(name);
    if (start == 0) return {".", name};
    return {name.substr(0, start), name.substr(start)};
}

// True when the two names denote one entry the way names are found here: one
// directory, names equal ignoring case.
bool same_file(const std::string& a, const std::string& b) {
    auto [dira, namea] = split_path(a);
    auto [dirb, nameb] = split_path(b);
    return host::same_ignoring_case(namea, nameb) && host::same_directory(dira, dirb);
}

// The names of the two work files, which must come out whole and apart: a
// name cut at 79 characters (or a work directory that lost its separator) would
// make both files one, or put them somewhere else.
void check_work_names(const std::string& workdir, const std::string& data, const std::string& index,
                    const std::string& libname) {
    const bool cut = (!workdir.empty() && !host::is_separator(workdir.back())) ||
                     data.size() > zorbunit::kTextMax || index.size() > zorbunit::kTextMax;
    if (cut || same_file(data, index))
        fatal(2, "!  work directory too long for the work file names: " + workdir);
    // The finished library would be renamed onto a work file, which the end
    // of the run then deletes.
    for (const std::string& work : {data, index})
        if (same_file(libname, work))
            fatal(2, "!  newlib file " + libname + " is the work file " + work);
}

// Whether the file of a candidate name exists.  A test that fails for
// another reason than a missing file (no access, an I/O error, no descriptor
// left) is a failed file operation and reported as one, instead of a later
// candidate's "File not found".
bool candidate(host::ByteFile& probe, const std::string& name) {
    if (zorbunit::fileexists(name)) return true;
    const uint16_t code = zorbunit::lasterror;
    if (code == 2 || code == 3 || host::names_directory(name)) return false;
    probe.assign(zorbunit::cut(name));
    host::set_ioresult(code);
    zorbunit::checkio(probe);
    return false;
}

// `base` with the first extension, else with the second, else as it is:
// the first of them whose file exists.
std::string with_extension(host::ByteFile& probe, const std::string& base, std::string_view ext1,
                           std::string_view ext2) {
    std::string first = zorbunit::cut(base + std::string(ext1));
    if (candidate(probe, first)) return first;
    std::string second = zorbunit::cut(base + std::string(ext2));
    if (candidate(probe, second)) return second;
    return zorbunit::cut(base);
}

std::string resolve_name(host::ByteFile& probe, const std::string& word, std::string_view ext1,
                        std::string_view ext2) {
    NameParts parts = split_name(word);
    if (!parts.extension.empty()) return word;
    std::string name = with_extension(probe, parts.directory + parts.name, ext1, ext2);
    note_cut("the object word", word, name);
    return name;
}

// No words, or HELP, shows the help text; an object file word written
// with "lib-" is refused.  Either ends the run.
void check_words(std::string_view ext1) {
    const std::vector<std::string>& words = host::command_words();
    if (words.empty() || words.front() == "HELP") {
        help_text(ext1);
        fatal(1, "! Specify parameters");
    }
    const uint16_t count = zorbunit::objectcount();
    for (uint16_t n = 1; n <= count && n != 0; ++n) {
        if (zorbunit::starts_with(zorbunit::cut(zorbunit::objectword(n)), "lib-"))
            fatal(1, "! \"LIB-\"   write source filenames without \"lib-\"");
    }
}

// The library's name: the one given or NEWLIB, with ext1 when it has none.
std::string library_name(std::string_view ext1) {
    const std::string given = zorbunit::cut(zorbunit::newlib.empty() ? "NEWLIB" : zorbunit::newlib);
    NameParts lib = split_name(given);
    if (!lib.extension.empty()) return given;
    std::string name = zorbunit::cut(lib.directory + lib.name + std::string(ext1));
    note_cut("the library name", given, name);
    return name;
}

}  // namespace

bool readmodule(host::ByteFile& source, const std::string& srcname, ModuleHead& head,
                CatalogueEntry& entry) {
    entry = CatalogueEntry{};
    entry.status = 0;
    entry.srcfile = srcname;
    int64_t position = source.position();
    zorbunit::checkio(source);
    if (position > std::numeric_limits<int32_t>::max())
        host::runerror(201, host::sites::kModulePosition);
    entry.modpos = static_cast<int32_t>(position);

    reading_module(position);
    zorbunit::inhead(source, head);
    if (head.desclen == zorbunit::kStopmark) return false;
    module_named(head);
    if (std::string wrong = zorbunit::malformed(head, srcname, position, false); !wrong.empty())
        fatal(2, wrong);
    if (zorbunit::catalogued(head.kind)) {
        readparams(source, head.parcount, entry.params, head.name);
        readstamp(source, entry.date, entry.time, head.name, head.kind);
    }
    return true;
}

void passover(host::ByteFile& source, const ModuleHead& head, int32_t modpos) {
    if (head.kind != 0) {
        if (int64_t{modpos} + head.desclen > std::numeric_limits<int32_t>::max())
            host::runerror(201, host::sites::kDescriptorEnd);
        source.seek(int64_t{modpos} + head.desclen);
        zorbunit::checkio(source);
    }
    Passing passing{source};
    zorbunit::walk_body(head, passing);
}

NameParts split_name(std::string_view word) {
    NameParts parts;
    const size_t rest = host::name_start(word);
    parts.directory = std::string(word.substr(0, rest).substr(0, 67));
    std::string_view tail = word.substr(rest);
    size_t dot = tail.find('.');
    parts.name = std::string(tail.substr(0, dot).substr(0, 8));
    if (dot != std::string_view::npos) parts.extension = std::string(tail.substr(dot, 4));
    return parts;
}


void buildcatalogue(std::string& srcname, std::string& libname, std::string_view ext1,
                    std::string_view ext2, uint16_t recsize, bool& workopen,
                    std::string_view dataname, std::string_view indexname, store::StoreFile& data,
                    store::TreeFile& index) {
    check_words(ext1);
    libname = library_name(ext1);
    if (zorbunit::slashoption != "date") zorbunit::slashoption.clear();

    const uint16_t count = zorbunit::objectcount();
    const std::string& workdir = zorbunit::workdirectory;
    const std::string datafile = workdir + std::string(dataname);
    const std::string indexfile = workdir + std::string(indexname);
    check_work_names(workdir, datafile, indexfile, libname);
    if (int error = host::lock_directory(workdir))
        fatal(5, "!  work directory " + host::full_path(workdir) + " cannot be locked: " +
                     std::strerror(error));
    if (count == 0)
        zorbunit::note("no object file is named, so the library `" + libname + "` holds no module");
    RunState& run = runstate();
    run.makingwork = true;
    store::makedata(data, datafile, recsize);
    refused(data);
    store::maketree(index, indexfile, kKeyLength, 1);
    refused(index);
    workopen = true;
    run.makingwork = false;

    Build b{run.source, data, index, zorbunit::slashoption == "date", {}, {}};
    for (uint16_t n = 1; n <= count && n != 0; ++n) {
        srcname = resolve_name(run.source, zorbunit::cut(zorbunit::objectword(n)), ext1, ext2);
        // The build reads each file front to back, heads and counts only.
        run.source.set_buffer(kSourceBuffer);
        zorbunit::openfile(run.source, srcname, 0);
        run.srcopen = true;
        walk_file(b, srcname);
        zorbunit::closefile(run.source);
        run.srcopen = false;
    }
}

}  // namespace driver
