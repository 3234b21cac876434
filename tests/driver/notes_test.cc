// What a run tells people on standard error when a rule of the words or the
// names bites, or a report names no file; and the two words a Unix user
// tries first.  Standard output stays what it always was: no note reaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/names.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

using modules::Module;

// One run's results, with standard output and the notes held apart so that a test can tell which
// stream a line went to. The code starts at -1, which no test here expects, so a result that was
// never filled in fails.
struct Noted {
    int code = -1;
    std::string out;
    std::string notes;
};

Noted run_noted(const testenv::TempDir& dir, const std::vector<std::string>& args,
                const std::string& input = "") {
    Noted n;
    host::Config config;
    config.args = args;
    config.input = input;
    // The config is moved into the run, but this pointer still leads to `n`, so `n` must live
    // until the run returns. The notes are therefore already in place afterwards, and only code
    // and output are copied.
    config.notes = &n.notes;
    testenv::Result r = testenv::run_in(dir.path(), std::move(config));
    n.code = r.code;
    n.out = r.out;
    return n;
}

// `text` with each "{/}" made the separator the program writes.
std::string separated(std::string text) {
    // Each round turns three characters into one and searches on from the same place, so the text
    // shrinks and the loop ends: `lib{/}` becomes `lib/` where the separator is a slash.
    for (size_t at = text.find("{/}"); at != std::string::npos; at = text.find("{/}", at))
        text.replace(at, 3, 1, host::kSeparator);
    return text;
}

// A small module with everything but name and code left at its default. The callers then change
// one field, so that a report can be put down to that field alone.
Module named(const std::string& name) {
    Module m;
    m.name = name;
    m.code = "code";
    return m;
}

// The object files the rows name, one fault each.
void put_files(const testenv::TempDir& dir) {
    // `sub/b.P22` below holds a BETA too. The plain run reads both files without /DATE and expects
    // no note about the second one.
    dir.write("a.P22", modules::objectfile({named("ALPHA"), named("BETA")}));
    const std::string whole = modules::objectfile({named("GAMMA")});
    dir.write("cut.P22", whole.substr(0, 6));  // ends inside the head
    Module big = named("BIG");
    big.pages = 40;  // the code block claims more than the file holds
    // FIRST stands before the faulty module so that the reported position is not 0 and has to be
    // worked out.
    dir.write("skip.P22", modules::objectfile({named("FIRST"), big}));
    Module many = named("MANY");
    // The row for this file expects 31 parameters to end the run with code 2, while the 12001
    // externals of `wide.P22` bring a note but still code 0.
    many.params.resize(31);
    dir.write("many.P22", modules::objectfile({many}));
    Module old = named("OLD");
    // Only the time word differs from a default module, and the row expects that to be enough for
    // the compiler version report.
    old.time = modules::timeword(9, 10, 0);
    dir.write("old.P22", modules::objectfile({old}));
    Module wide = named("WIDE");
    wide.externals.resize(12001);
    dir.write("wide.P22", modules::objectfile({wide}));
    // The file has two bytes but no word, which is the case its row needs.
    dir.write("empty.txt", " \n");
    std::filesystem::create_directory(dir.at("sub"));
    dir.write("sub/b.P22", modules::objectfile({named("BETA")}));
}

// One command line and its expected end. The notes are compared whole, so a missing, extra or
// reordered line fails, and an empty string demands silence.
struct Row {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* notes;  // every line of them, "{/}" for the separator
};

// The exit codes follow from what put_files() leaves out. `=my-lib` splits at the `-` into `my`
// and the directory `lib`, which does not exist, hence 3. `longername` is cut to `longerna`, which
// has no file, hence 2. `verylongname` is cut as well, but a library to be written need not exist,
// hence 0.
const Row kRows[] = {
    {"the library word's '-' names a missing work directory", {"=my-lib", "a"}, 3,
     "zorbjoin: `=my-lib` names the library `my.P22` and the work directory `lib{/}`: in an `=` "
     "word, a `-` begins the work directory\n"},
    {"a later library word keeps the work directory", {"=my-lib", "=other", "a"}, 3,
     "zorbjoin: `=my-lib` names the library `my` and the work directory `lib{/}`: in an "
     "`=` word, a `-` begins the work directory\n"},
    {"a work directory alone", {"=-nodir", "a"}, 3,
     "zorbjoin: `=-nodir` names the work directory `nodir{/}`: in an `=` word, a `-` begins the "
     "work directory\n"},
    {"a long object name cut to 8 characters", {"=lib", "longername"}, 2,
     "zorbjoin: the object word `longername` is taken as `longerna`: a name keeps 8 characters "
     "before its extension\n"},
    {"a long library name", {"=verylongname", "a"}, 0,
     "zorbjoin: the library name `verylongname` is taken as `verylong.P22`: a name keeps 8 "
     "characters before its extension\n"},
    {"the source path behind a word's '-'", {"=lib", "sourcepath-sub", "x-b"}, 3,
     "zorbjoin: the object word `x-b` is taken as `x-sub{/}b`: the source path goes behind the "
     "word's first `-`\n"},
    {"an absolute name is an option", {"=lib", "/home/me/objs/a.P22"}, 0,
     "zorbjoin: `/home/me/objs/a.P22` is taken as an option and ignored; name it through "
     "`sourcepath-/home/me/objs` or a relative path\n"
     "zorbjoin: no object file is named, so the library `lib.P22` holds no module\n"},
    {"a request for help in another form", {"=lib", "/HELP", "a"}, 0,
     "zorbjoin: `/HELP` is taken as an option and ignored; the only option is /DATE\n"},
    {"an option after /DATE undoes it", {"=lib", "/DATE", "/?", "a"}, 0,
     "zorbjoin: `/?` is taken as an option and ignored; the only option is /DATE; the /DATE "
     "before it no longer holds\n"},
    {"/DATE with a tail is /DATE", {"=lib", "/date-x", "a"}, 0, ""},
    {"a parameter file without words", {"=lib", "paramin-empty.txt", "a"}, 0,
     "zorbjoin: `paramin-empty.txt` names a file that holds no words\n"},
    {"a file that ends inside a module's head", {"=lib", "a", "cut"}, 100,
     "zorbjoin: in `cut.P22`, the module at byte 0: the file ends inside this module; "
     "`zorbdump --check cut.P22` shows its modules\n"},
    {"too many parameters", {"=lib", "many"}, 2,
     "zorbjoin: in `many.P22`, the module MANY at byte 0: too many parameters; "
     "`zorbdump --check many.P22` shows its modules\n"},
    {"another compiler version", {"=lib", "old"}, 2,
     "zorbjoin: in `old.P22`, the module OLD at byte 0: made by another compiler version; "
     "`zorbdump --check old.P22` shows its modules\n"},
    {"too many externals, and the run goes on", {"=lib", "wide"}, 0,
     "zorbjoin: in `wide.P22`, the module WIDE at byte 0: too many externals; "
     "`zorbdump --check wide.P22` shows its modules\n"},
    {"a plain run", {"=lib", "a", "sub/b"}, 0, ""},
};

TEST(Notes, EachRuleAndBareReportIsExplainedOnStandardErrorOnly) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        // A new directory for each row keeps a library written by one run out of the next.
        testenv::TempDir dir;
        put_files(dir);
        Noted n = run_noted(dir, row.args);
        EXPECT_EQ(n.code, row.code);
        EXPECT_EQ(n.notes, separated(row.notes));
        // The expected notes all begin with this prefix. The search minds case, so the program's
        // name in capitals does not count as a note.
        EXPECT_EQ(n.out.find("zorbjoin:"), std::string::npos) << n.out;
    }
}

// The rows whose note's position depends on the file's layout.
TEST(Notes, ModulesAreNamedWithTheirPlace) {
    testenv::TempDir dir;
    put_files(dir);
    // Modules lie one behind the other from byte 0, so the second begins at the size of the first.
    // Computing it keeps the test valid when the builder's layout changes.
    const size_t second = modules::module(named("FIRST")).size();
    Noted skip = run_noted(dir, {"=lib", "skip"});
    EXPECT_EQ(skip.notes, "zorbjoin: in `skip.P22`, the module BIG at byte " + std::to_string(second) +
                              ": a part of this module reaches outside the file; `zorbdump --check "
                              "skip.P22` shows its modules\n");
    // Under /DATE the older BETA is left out with a Putrec line that names
    // the module but not the file; it is the second module of a.P22.
    Module older = named("BETA");
    older.date = modules::dateword(1990, 1, 1);
    // A copy, so that the two BETA modules differ in nothing but their dates, 1990 and 1991.
    Module newer = older;
    newer.date = modules::dateword(1991, 1, 1);
    dir.write("sub/b.P22", modules::objectfile({newer}));
    dir.write("a.P22", modules::objectfile({named("ALPHA"), older}));
    // The order matters: `sub/b` puts the 1991 BETA in the catalogue first, so the 1990 one in `a`
    // is met later and left out.
    Noted dated = run_noted(dir, {"=lib", "/DATE", "sub/b", "a"});
    EXPECT_NE(dated.out.find("!   Putrec problem, entry name: BETA"), std::string::npos) << dated.out;
    EXPECT_EQ(dated.notes, "zorbjoin: in `a.P22`, the module BETA at byte " +
                               std::to_string(modules::module(named("ALPHA")).size()) +
                               ": left out: the one catalogued was compiled later\n");
}

TEST(Notes, EmptyParameterInputIsNoted) {
    testenv::TempDir dir;
    put_files(dir);
    // Standard input holds just a line end, so the list is empty. The run still goes on to `a` and
    // ends with 0.
    Noted n = run_noted(dir, {"=lib", "paramin-", "a"}, "\n");
    EXPECT_EQ(n.code, 0);
    EXPECT_EQ(n.notes, "zorbjoin: `paramin-` read no words from standard input\n");
}

TEST(UnixWords, HelpAndVersionAloneAnswerAndCreateNothing) {
    testenv::TempDir dir;
    Noted help = run_noted(dir, {"--help"});
    EXPECT_EQ(help.code, 0);
    // Searching backwards from position 0 can match only at the very start, so this checks how the
    // text begins.
    EXPECT_EQ(help.out.rfind("Usage: zorbjoin ", 0), 0u) << help.out;
    for (const char* word : {"=NEWLIB-WORKDIR", "SOURCEPATH-DIR", "PARAMIN-FILE", "/DATE", "man zorbjoin"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    Noted version = run_noted(dir, {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "ZORBJOIN  rel. 1.5,   1993.02.16\n");
    // Both runs used this directory and nothing else was put there, so one look at the end covers
    // the two.
    EXPECT_TRUE(dir.list().empty());
}

TEST(UnixWords, AmongOtherWordsTheyAreObjectWords) {
    testenv::TempDir dir;
    Noted n = run_noted(dir, {"--help", "a"});
    EXPECT_EQ(n.code, 2);
    // The directory is empty, so `a` has no file either. That the report names `--help` shows it
    // was looked up first, as an object file, and no usage text appears.
    EXPECT_EQ(n.out, e2e::kBanner + "\n**  File I/O Error 2   File not found\n File --help\n Program terminated.\n");
}

}  // namespace
