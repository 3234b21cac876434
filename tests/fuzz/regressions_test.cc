// The fuzz checks in the test suite: every saved fuzz input goes through the
// same run and checks as in its fuzz target, and the checks themselves are
// shown to catch what they are there for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/layout.h"
#include "fuzz/world.h"
#include "objbuilder/modules.h"

namespace fs = std::filesystem;

namespace {

// One saved fuzz input and the name of the fuzz target it belongs to. The target picks which check
// runs on the file and also becomes part of the test name.
struct Saved {
    std::string target;
    fs::path path;
};

// Collects the regular files directly inside each target's regressions directory; subdirectories
// are not entered. A missing directory makes directory_iterator throw, so it can't pass for an
// empty set of inputs.
std::vector<Saved> saved() {
    std::vector<Saved> inputs;
    for (const char* target : {"fuzz_objectfile", "fuzz_world"}) {
        const fs::path dir = fs::path(ZORB_SOURCE_DIR) / "fuzz" / "regressions" / target;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
        // Directory iteration has no defined order, so sorting keeps the test order the same from
        // one machine to the next.
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) inputs.push_back(Saved{target, f});
    }
    return inputs;
}

// The violations one a line, for a failure message.
std::string lines(const std::vector<std::string>& bad) {
    std::string out;
    for (const std::string& b : bad) out += "  " + b + "\n";
    return out;
}

// Reads the file unchanged, binary mode keeping line ends and zero bytes as they are. A file that
// can't be opened gives an empty string, not an error.
std::string readfile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// `text` as a test name: every character but a letter or digit becomes "_".
std::string identifier(std::string text) {
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return text;
}

// gtest needs a different name for each parameter. The target keeps equal file names in the two
// directories apart, but two files of one target must differ in more than punctuation: "a-b" and
// "a.b" would both end in "a_b".
std::string testname(const testing::TestParamInfo<Saved>& info) {
    return identifier(info.param.target + "_" + info.param.path.filename().string());
}

class SavedInput : public testing::TestWithParam<Saved> {};

TEST_P(SavedInput, KeepsEveryRule) {
    const std::string bytes = readfile(GetParam().path);
    // Any target other than fuzz_world goes to the object file check, so a target added to saved()
    // may need its own branch here.
    const fuzzcheck::Verdict v = GetParam().target == "fuzz_world"
                                     ? fuzzcheck::check_world(bytes)
                                     : fuzzcheck::check_objectfile(bytes);
    // Tested apart from the violations, so that an input refused for its cost fails instead of
    // passing on an empty list.
    EXPECT_TRUE(v.ran) << "the input asks for more work than a fuzz run is given";
    EXPECT_TRUE(v.violations.empty()) << lines(v.violations) << "exit code " << v.code
                                      << ", output:\n" << v.output;
}

INSTANTIATE_TEST_SUITE_P(Regressions, SavedInput, testing::ValuesIn(saved()), testname);

// --- The checks catch what they are for -------------------------------

modules::Module named(const std::string& name, std::vector<modules::Pair> params = {}) {
    modules::Module m;
    m.name = name;
    m.params = std::move(params);
    m.code = modules::filler(5, static_cast<unsigned>(name.size()));
    return m;
}

// A run that built lib.P22 from x.P22 as it should.
fuzzcheck::Observed goodrun() {
    fuzzcheck::Observed run;
    const std::string a = modules::module(named("ALPHA")), b = modules::module(named("BETA", {{1, 2}}));
    // The stop mark is built by count, since a literal "\0\0" would convert to an empty string.
    run.before["x.P22"].bytes = a + b + std::string(2, '\0');
    run.before["keep.txt"].bytes = "kept";
    // The copy comes after the inputs are filled in and before the library is added, so lib.P22 is
    // the one difference between the two states. Each fault then starts from a run with nothing
    // else wrong.
    run.after = run.before;
    run.after["lib.P22"].bytes = a + b + std::string(2, '\0');
    run.fdsbefore = run.fdsafter = {"0 -> /dev/null"};
    run.seconds = 0.01;
    return run;
}

const fuzzcheck::Names kNames{"lib.P22", "ZRBJWRK.DAT", "ZRBJWRK.INX"};

// One way to spoil the good run: make changes the observation in place, and report is a piece of
// the text the first violation must contain.
struct Fault {
    const char* what;
    void (*make)(fuzzcheck::Observed&);
    const char* report;
};

const Fault kFaults[] = {
    {"slow", [](fuzzcheck::Observed& r) { r.seconds = 5; }, "the run took"},
    {"descriptor leaked", [](fuzzcheck::Observed& r) { r.fdsafter.push_back("7 -> /tmp/x.P22"); },
     "open descriptors"},
    {"temporary left", [](fuzzcheck::Observed& r) { r.after["zrbjlib.77.0.tmp"].bytes = "x"; },
     "temporary library zrbjlib.77.0.tmp left"},
    {"other file changed", [](fuzzcheck::Observed& r) { r.after["keep.txt"].bytes = "gone"; },
     "keep.txt was changed"},
    {"other file created", [](fuzzcheck::Observed& r) { r.after["new"].bytes = ""; }, "new was created"},
    {"input deleted", [](fuzzcheck::Observed& r) { r.after.erase("x.P22"); }, "x.P22 was deleted"},
    {"failed run made a library",
     [](fuzzcheck::Observed& r) { r.code = 2; },
     "exit code 2 but the library lib.P22 was created"},
    {"failed run changed the library",
     [](fuzzcheck::Observed& r) {
         // An older library is put in the state before the run, so the new bytes count as a
         // change. Without it the report would be "created", as in the case above.
         r.before["lib.P22"].bytes = "old";
         r.code = 100;
     },
     "exit code 100 but the library lib.P22 was changed"},
    {"no library", [](fuzzcheck::Observed& r) { r.after.erase("lib.P22"); }, "no library file"},
    {"library is a directory",
     [](fuzzcheck::Observed& r) { r.after["lib.P22"] = {fuzzcheck::Node::directory, ""}; },
     "no library file"},
    {"no stop mark",
     [](fuzzcheck::Observed& r) { r.after["lib.P22"].bytes.resize(r.after["lib.P22"].bytes.size() - 2); },
     "ends without the stop mark"},
    {"bytes behind the stop mark", [](fuzzcheck::Observed& r) { r.after["lib.P22"].bytes += "x"; },
     "1 bytes behind the stop mark"},
    {"other stop word",
     [](fuzzcheck::Observed& r) {
         std::string& lib = r.after["lib.P22"].bytes;
         // Changes the first of the two stop bytes, so the library ends in 80 00 and its length
         // stays the same.
         lib[lib.size() - 2] = '\x80';
     },
     "is not 00 00"},
    {"module cut short",
     [](fuzzcheck::Observed& r) {
         std::string& lib = r.after["lib.P22"].bytes;
         // Takes off the stop mark and the last three bytes of BETA, then puts a stop mark back.
         // Even with those two zero bytes counted in, BETA is one byte short of its full length.
         lib = lib.substr(0, lib.size() - 5) + std::string(2, '\0');
     },
     "run past the end"},
    {"module of no input",
     [](fuzzcheck::Observed& r) {
         // The module is well formed, but x.P22 holds just ALPHA and BETA, so its origin is the
         // fault.
         r.after["lib.P22"].bytes = modules::module(named("GAMMA")) + std::string(2, '\0');
     },
     "is in no file that was there before"},
    {"module twice",
     [](fuzzcheck::Observed& r) {
         const std::string a = modules::module(named("ALPHA"));
         r.after["lib.P22"].bytes = a + a + std::string(2, '\0');
     },
     "is the same module as the one at byte 0"},
    {"module passed over kept",
     [](fuzzcheck::Observed& r) {
         modules::Module sum;
         sum.kind = 0;
         const std::string s = modules::module(sum);
         // The input gets the same module before and after the run, so neither a changed input nor
         // a module of unknown origin is reported ahead of the kind.
         r.before["x.P22"].bytes = s;
         r.after["x.P22"].bytes = s;
         r.after["lib.P22"].bytes = s + std::string(2, '\0');
     },
     "module of kind 0"},
    {"work file left", [](fuzzcheck::Observed& r) { r.after["ZRBJWRK.INX"].bytes = ""; },
     "the work file ZRBJWRK.INX is left"},
};

class CheckCatches : public testing::TestWithParam<Fault> {};

TEST_P(CheckCatches, TheFault) {
    fuzzcheck::Observed run = goodrun();
    GetParam().make(run);
    const std::vector<std::string> bad = fuzzcheck::judge(run, kNames);
    // Stops the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(bad.empty());
    // Only the first violation is compared. A fault may cause further ones, but its own report has
    // to come first.
    EXPECT_NE(bad.front().find(GetParam().report), std::string::npos) << lines(bad);
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckCatches, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) {
                             return identifier(info.param.what);
                         });

TEST(CheckCatches, NothingInAGoodRun) {
    // Comparing the joined text with "" makes a failure print the violations themselves.
    EXPECT_EQ(lines(fuzzcheck::judge(goodrun(), kNames)), "");
    // A failed run may leave its work files, and change nothing else.
    fuzzcheck::Observed failed = goodrun();
    failed.code = 2;
    // The library has to go, since a run with a nonzero code that created one is itself a
    // violation.
    failed.after.erase("lib.P22");
    failed.after["ZRBJWRK.DAT"].bytes = "records";
    EXPECT_EQ(lines(fuzzcheck::judge(failed, kNames)), "");
}

// The modules a single object file gives: the one met last of each
// identity, in the place of the first, kind 0 and 7 passed over.
TEST(Predict, KeepsTheLastOfEachModuleInThePlaceOfTheFirst) {
    modules::Module sum, spare = named("SPARE");
    sum.kind = 0;
    spare.kind = 7;
    modules::Module a1 = named("A"), b = named("B", {{1, 1}}), a2 = named("A#NEW"),
                    b2 = named("B", {{1, 2}});
    // A and A#NEW count as one module despite different names and code, so a2 takes the place of
    // a1. The two B modules differ in a parameter value, 1 against 2, so both stay, giving a2, b,
    // b2.
    a2.code = "other";
    const std::string file = modules::objectfile({a1, sum, b, spare, a2, b2});
    const fuzzcheck::Prediction p = fuzzcheck::predict(file);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.library, modules::objectfile({a2, b, b2}));
}

TEST(Predict, EndsWithTheCodeOfTheFirstFault) {
    modules::Module oldcompiler = named("OLD"), shortdesc = named("SHORT", {{1, 1}}),
                    negative = named("NEG");
    oldcompiler.time = modules::timeword(9, 0, 0);
    shortdesc.desclen = 50;
    negative.pages = 0;
    negative.lastlen = 0;
    const std::string good = modules::objectfile({named("GOOD")});
    EXPECT_EQ(fuzzcheck::predict(modules::objectfile({oldcompiler})).code, 2);
    EXPECT_EQ(fuzzcheck::predict(modules::objectfile({shortdesc})).code, 2);
    EXPECT_EQ(fuzzcheck::predict(modules::objectfile({negative})).code, 2);
    // A file cut short gives 100, while the complete files with a bad module above give 2. One
    // byte alone, as in the next line, is also a cut file.
    EXPECT_EQ(fuzzcheck::predict(good.substr(0, good.size() - 3)).code, 100);
    EXPECT_EQ(fuzzcheck::predict(good.substr(0, 1)).code, 100);
}

// No word the program can take from a confined text names a path outside
// the run directory.
TEST(Confined, LeavesNoWayOut) {
    // A slash right after "=" or "-" becomes "_", so no value can start as an absolute path.
    EXPECT_EQ(fuzzcheck::confined("=/x sourcepath-/y paramin-/z =lib-/w"),
              "=_x sourcepath-_y paramin-_z =lib-_w");
    // The second dot of a pair is replaced, which turns ".." into "._" and "..." into "._.".
    EXPECT_EQ(fuzzcheck::confined("a/../b ..."), "a/._/b ._.");
    // A slash that opens a word or stands inside a relative path is kept, so options and
    // subdirectories still work.
    EXPECT_EQ(fuzzcheck::confined("/date sub/x.P22"), "/date sub/x.P22");
}

TEST(Confined, WorldFileNamesStayInside) {
    // The leading slash, "." pieces and empty pieces are dropped, so "./d//e" becomes "d/e".
    // Nothing remains of "./.", and that entry makes no file, which is why one file is expected.
    // The newline before the next marker is not part of the contents.
    const fuzzcheck::World w = fuzzcheck::parseworld("%%O /abs/../x\nbytes\n%%D ./d//e\n%%O ./.\n");
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].name, "abs/._/x");
    EXPECT_EQ(w.files[0].bytes, "bytes");
    EXPECT_EQ(w.dirs, std::vector<std::string>{"d/e"});
}

// A path's pieces between its slashes, empty ones kept.
TEST(WorldPaths, ComponentsKeepEveryPieceBetweenSlashes) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(fuzzcheck::components(""), Parts{""});
    EXPECT_EQ(fuzzcheck::components("a"), Parts{"a"});
    // There is one piece more than there are slashes: three slashes here give four pieces, the
    // last one empty. The outer parentheses keep the macro from splitting its arguments at the
    // commas in the braces.
    EXPECT_EQ(fuzzcheck::components("a//b/"), (Parts{"a", "", "b", ""}));
    EXPECT_EQ(fuzzcheck::components("/./x/.."), (Parts{"", ".", "x", ".."}));
}

}  // namespace
