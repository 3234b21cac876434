// Every length of a valid file: an object file that holds every kind of
// piece a module can have, and a library written from it, cut at each length
// from nothing to the whole and given to a whole run.  The cut meets either
// the catalogue build (the file is cut before the run) or the library writer
// (the build has catalogued the whole file, which is cut before the writer
// starts).  What each cut must give is worked out here from the byte ranges
// of the modules' fields, taken from the module descriptions.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/program.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

using e2e::kEndOfJob;
using e2e::opening;
using modules::Module;
using modules::dateword;
using modules::timeword;

const std::string kOlder = "an older library";
const std::vector<std::string> kArgs = {"=lib", "x"};

// ---------------------------------------------------------------------------
// The layout of a file

// The kinds the build catalogues and the writer copies.
bool catalogued(const Module& m) { return m.kind >= 1 && m.kind <= 6; }

// What a run does when the file ends inside a piece of a module.
enum class End {
    readint,   // a word that is read: run-time error 100 at 0002:0210
    readname,  // the name field of a head: run-time error 100 at 0002:0230
    skip,      // passed over by the build: exit code 100 and nothing printed
    copy,      // copied by the writer: run-time error 100 at 0004:0130
};

struct Piece {
    size_t begin, end;
    std::string what;
    End build;   // when the catalogue build meets the end of the file in it
    End writer;  // when the library writer does
};

// One module of a file, or the stop mark behind the last.
struct Placed {
    Module m;
    size_t begin = 0;
    bool catalogued = false;
    std::vector<Piece> pieces;
};

class Layout {
  public:
    const std::vector<Placed>& placed() const { return placed_; }
    size_t size() const { return at_; }

    void module(const Module& m) {
        Placed p;
        p.m = m;
        p.begin = at_;
        p.catalogued = catalogued(m);
        pieces_ = &p.pieces;
        label_ = m.kind == 0 ? "SUM" : m.name;
        for (const char* w : {"desclen", "pages", "pagelen", "lastlen", "kind"}) word(w);
        if (m.kind != 0) {
            add(12, "name", End::readname, End::readname);
            for (int w = 11; w <= 21; ++w) word("word " + std::to_string(w));
            // The build reads the pairs and the stamp of the kinds it
            // catalogues and goes past those of any other kind; the writer
            // copies them with the rest of the descriptor.
            const End read = p.catalogued ? End::readint : End::skip;
            for (size_t i = 0; i < m.params.size(); ++i) {
                add(2, "pair " + std::to_string(i + 1) + " first word", read, End::copy);
                add(2, "pair " + std::to_string(i + 1) + " second word", read, End::copy);
            }
            add(2, "date word", read, End::copy);
            add(2, "time word", read, End::copy);
            add(m.rest.size(), "rest of the descriptor", End::skip, End::copy);
        }
        add(m.code.size(), "code block", End::skip, End::copy);
        word("externals count");
        for (size_t e = 0; e < m.externals.size(); ++e) {
            const std::string ext = "external " + std::to_string(e + 1);
            add(12, ext + " name", End::skip, End::copy);
            word(ext + " c1");
            add(4 * m.externals[e].c1.size(), ext + " c1 list", End::skip, End::copy);
            word(ext + " c2");
            add(4 * m.externals[e].c2.size(), ext + " c2 list", End::skip, End::copy);
        }
        word("links count");
        add(8 * size_t{m.links}, "links", End::skip, End::copy);
        placed_.push_back(std::move(p));
    }

    void stopmark() {
        Placed p;
        p.begin = at_;
        pieces_ = &p.pieces;
        label_ = "the stop mark";
        word("word");
        placed_.push_back(std::move(p));
    }

  private:
    void add(size_t n, const std::string& what, End build, End writer) {
        if (n != 0) pieces_->push_back({at_, at_ + n, label_ + " " + what, build, writer});
        at_ += n;
    }
    void word(const std::string& what) { add(2, what, End::readint, End::readint); }

    std::vector<Placed> placed_;
    std::vector<Piece>* pieces_ = nullptr;
    std::string label_;
    size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// What a run prints

const std::string kFrom = "--  from file:  x.P22\n";

std::string listline(size_t number, const Module& m) {
    static const char* const kinds[] = {"",         "PROGRAM   ", "PROCEDURE ", "FUNCTION  ",
                                        "PROCEDURE ", "FUNCTION  ", "DATA      "};
    char line[128];
    std::snprintf(line, sizeof line, "%8zu  %s%s  %04d.%02d.%02d:%02d.%02d%4d.%-3d\n", number,
                  kinds[m.kind], m.name.c_str(), 1900 + (m.date >> 9), (m.date >> 5) & 15,
                  m.date & 31, (m.time >> 6) & 31, m.time & 63, m.version >> 8, m.version & 0xFF);
    return line;
}

std::string stopline(size_t record, size_t pos, const std::string& namefield) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "!  stopmark met:  (drn,file,pos,module): %4zux.P22%8zu   %s\n", record, pos,
                  namefield.c_str());
    return line;
}

std::string report(End end) {
    const char* site = end == End::readint    ? "0002:0210"
                       : end == End::readname ? "0002:0230"
                       : end == End::copy     ? "0004:0130"
                                              : nullptr;
    if (!site) return "";
    return std::string("**  Called from ZORBJOIN:   \n"
                       "*** Runtime error ( 100): Read past end of file,  called from ") +
           site + "\n Program terminated.\n";
}

struct Expected {
    int code = 0;
    std::string out;      // behind the banner
    std::string library;  // the new library, for a normal end
};

// The first piece of `p` that the file cut at `cut` does not hold whole.
const Piece* cut_piece(const Placed& p, size_t cut) {
    for (const Piece& piece : p.pieces)
        if (cut < piece.end) return &piece;
    return nullptr;
}

// Where the cut falls, for the failure messages.
std::string where(const Layout& file, size_t cut) {
    for (const Placed& p : file.placed())
        if (const Piece* piece = cut_piece(p, cut))
            return piece->what + ", byte " + std::to_string(cut - piece->begin) + " of " +
                   std::to_string(piece->end - piece->begin);
    return "the end of the file";
}

// The catalogue build meets the cut: modules are read in file order, and
// the end of the file where a head would begin is the end of the modules.
Expected cut_before_build(const Layout& file, size_t cut, const std::string& libpath) {
    std::vector<Module> kept;
    for (const Placed& p : file.placed()) {
        if (cut <= p.begin) break;
        if (const Piece* piece = cut_piece(p, cut)) return {100, report(piece->build), ""};
        if (p.catalogued) kept.push_back(p.m);
    }
    std::string out = opening(libpath) + (kept.empty() ? "" : kFrom);
    for (size_t n = 0; n < kept.size(); ++n) out += listline(n + 1, kept[n]);
    return {0, out + kEndOfJob, e2e::library(kept)};
}

// The whole file is catalogued, then cut: the writer visits the catalogued
// modules in order and meets the cut in one of them, or finds the heads of
// those behind it at or beyond the end.  A stop-mark line shows the name
// field of the last head read (offset 10 of its module), blanks before the
// first.
Expected cut_before_writer(const Layout& file, const std::string& bytes, size_t cut,
                           const std::string& libpath) {
    std::string out = opening(libpath) + kFrom;
    std::vector<Module> written;
    std::string namefield(12, ' ');
    size_t record = 0;
    for (const Placed& p : file.placed()) {
        if (!p.catalogued) continue;
        ++record;
        if (cut <= p.begin) {
            out += stopline(record, p.begin, namefield);
        } else if (const Piece* piece = cut_piece(p, cut)) {
            return {100, out + report(piece->writer), ""};
        } else {
            written.push_back(p.m);
            out += listline(written.size(), p.m);
            namefield = bytes.substr(p.begin + 10, 12);
        }
    }
    return {0, out + kEndOfJob, e2e::library(written)};
}

// ---------------------------------------------------------------------------
// The file

Module make(uint16_t kind, const std::string& name, std::vector<modules::Pair> params,
            std::string rest, size_t code, uint16_t pagelen,
            std::vector<modules::External> externals, uint16_t links, uint16_t version) {
    Module m;
    m.kind = kind;
    m.name = name;
    m.params = std::move(params);
    m.date = dateword(1990 + kind, kind + 1, 10 + kind);
    m.time = timeword(kind == 6 || kind == 7 ? 9 : 10, kind + 8, 5 * kind);
    m.rest = std::move(rest);
    m.code = modules::filler(code, kind * 16u);
    m.pagelen = pagelen;
    m.externals = std::move(externals);
    m.links = links;
    m.version = version;
    return m;
}

// Every kind; pairs, rest of the descriptor, code blocks of several pages,
// externals with and without c1 and c2 entries, links.  One module has a
// rest of the descriptor and no code, one neither.  No stop mark behind the
// last module, so that its end is the end of the file.
std::vector<Module> every_kind() {
    return {
        make(1, "PROG", {{1, 2}, {3, 4}}, "RS", 20, 8,
             {{"SIN", {{1, 2}}, {{3, 4}, {5, 6}}}, {"COS", {}, {{7, 8}}}}, 2, 0x0102),
        make(0, "", {}, "", 12, 5, {{"EX0", {{9, 9}}, {}}}, 1, 0),
        make(2, "PROC", {{5, 6}}, "", 10, 4, {}, 0, 0x0100),
        make(3, "FUNC", {}, "R", 0, 256, {{"E3", {}, {}}}, 1, 0x0203),
        make(7, "SEVEN", {{1, 1}}, "XY", 9, 4, {{"E7", {{2, 2}}, {{3, 3}}}}, 1, 0x0100),
        make(4, "BARE", {}, "", 0, 256, {}, 0, 0x0400),
        make(5, "FIVE", {{7, 7}, {8, 8}, {9, 9}}, "", 6, 3,
             {{"E5", {{1, 1}, {2, 2}}, {{3, 3}}}}, 1, 0x050C),
        make(6, "TABLE", {{4, 4}}, "D", 17, 16, {{"E6", {}, {{6, 6}}}}, 3, 0x06FF),
    };
}

// ---------------------------------------------------------------------------
// The runs

class Truncation : public ::testing::Test {
  protected:
    // A whole run over x, the file cut at `cut` before it starts or, with
    // `between`, after the catalogue build.
    testenv::Result cut_run(const std::string& bytes, size_t cut, bool between) const {
        dir.write("lib.P22", kOlder);
        dir.write("x.P22", between ? bytes : bytes.substr(0, cut));
        driver::Phases phases = driver::standard_phases();
        if (between) {
            phases.build = [this, build = phases.build, &bytes, cut] {
                build();
                dir.write("x.P22", bytes.substr(0, cut));
            };
        }
        return testenv::run_in(dir.path(), kArgs, phases);
    }

    // Every cut of `bytes`, laid out as `file`, must end as worked out.
    void every_cut(const Layout& file, const std::string& bytes, bool between) const {
        ASSERT_EQ(file.size(), bytes.size()) << "the layout does not cover the file";
        const std::string libpath = e2e::fullname(dir, "lib.P22");
        const std::vector<std::string> after_stop = {"ZRBJWRK.DAT", "ZRBJWRK.INX", "lib.P22",
                                                     "x.P22"};
        const std::vector<std::string> after_end = {"lib.P22", "x.P22"};
        const ::testing::TestResult& result =
            *::testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            const int parts = result.total_part_count();
            const Expected e = between ? cut_before_writer(file, bytes, cut, libpath)
                                       : cut_before_build(file, cut, libpath);
            testenv::Result r = cut_run(bytes, cut, between);
            const std::string trace = "cut at " + std::to_string(cut) + " of " +
                                      std::to_string(bytes.size()) + " (" + where(file, cut) + ")";
            EXPECT_EQ(r.code, e.code) << trace;
            EXPECT_EQ(r.out, e2e::kBanner + e.out) << trace;
            if (e.code == 0) {
                EXPECT_EQ(dir.read("lib.P22"), e.library) << trace;
                EXPECT_EQ(dir.list(), after_end) << trace;
            } else {
                EXPECT_EQ(dir.read("lib.P22"), kOlder) << trace;
                EXPECT_EQ(dir.list(), after_stop) << trace;
            }
            if (result.total_part_count() != parts && ++failed == 10) {
                ADD_FAILURE() << "stopped after 10 cuts that went wrong";
                break;
            }
        }
    }

    testenv::TempDir dir;
};

// The library written from the object file: the catalogued modules in
// order, then the stop mark.
std::vector<Module> library_modules() {
    std::vector<Module> ms;
    for (const Module& m : every_kind())
        if (catalogued(m)) ms.push_back(m);
    return ms;
}

Layout object_layout() {
    Layout file;
    for (const Module& m : every_kind()) file.module(m);
    return file;
}

Layout library_layout() {
    Layout file;
    for (const Module& m : library_modules()) file.module(m);
    file.stopmark();
    return file;
}

TEST_F(Truncation, ObjectFileCutBeforeTheBuild) {
    every_cut(object_layout(), modules::objectfile(every_kind(), false), false);
}

TEST_F(Truncation, ObjectFileCutBetweenTheBuildAndTheWriter) {
    every_cut(object_layout(), modules::objectfile(every_kind(), false), true);
}

class TruncatedLibrary : public Truncation {
  protected:
    // The library a run writes from the object file.
    std::string written() const {
        dir.write("x.P22", modules::objectfile(every_kind(), false));
        EXPECT_EQ(testenv::run_in(dir.path(), kArgs).code, 0);
        const std::string bytes = dir.read("lib.P22");
        EXPECT_EQ(bytes, e2e::library(library_modules()));
        return bytes;
    }
};

TEST_F(TruncatedLibrary, CutBeforeTheBuild) { every_cut(library_layout(), written(), false); }

TEST_F(TruncatedLibrary, CutBetweenTheBuildAndTheWriter) {
    every_cut(library_layout(), written(), true);
}

}  // namespace
