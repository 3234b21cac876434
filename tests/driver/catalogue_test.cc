// The catalogue build from the outside: whole runs of the program in this
// process on object files made by the module builder, looking at its output,
// its exit code, the library it leaves and the work files.  The built binary
// runs only where a run has to go on beside the test: while the test holds
// the work directory's lock, or watched for an end that might not come.
#include "driver/catalogue.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/entry.h"
#include "driver/program.h"
#include "host/names.h"
#ifndef _WIN32
#include "host/posix/syscalls.h"
#endif
#include "support/e2e.h"
#include "objbuilder/modules.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using e2e::kBanner;
using modules::Module;
using modules::dateword;
using modules::timeword;
using namespace std::chrono_literals;

const std::string kNotFound = "\n**  File I/O Error 2   File not found\n File ";
const std::string kTerminated = "\n Program terminated.\n";
const std::string kPutrec = "!   Putrec problem, entry name: ";

Module named(const std::string& name, const std::string& code = "") {
    Module m;
    m.name = name;
    m.code = code;
    return m;
}

// The names in the library writer's "--  from file:  " lines, in order.
std::vector<std::string> fromfiles(const std::string& out) {
    const std::string mark = "--  from file:  ";
    std::vector<std::string> names;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
        at += mark.size();
        names.push_back(out.substr(at, out.find('\n', at) - at));
    }
    return names;
}

// The listing lines of a run, numbers included, each behind the name of the
// file its module was copied from.
std::vector<std::string> listed(const std::string& out) {
    const std::string mark = "--  from file:  ";
    std::vector<std::string> lines;
    std::string file;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if (line.starts_with(mark)) file = line.substr(mark.size());
        // A listing line: the module's number right-aligned in 8 columns.
        const bool numbered = line.size() > 10 && std::isdigit(static_cast<unsigned char>(line[7]));
        if (numbered && line.substr(8, 2) == "  ") lines.push_back(file + ": " + line);
    }
    return lines;
}

class Catalogue : public ::testing::Test {
  protected:
    void put(const std::string& name, const std::vector<Module>& ms) const {
        dir.write(name, modules::objectfile(ms));
    }
    // A whole run in the test's directory with only the environment `env`.
    testenv::Result run(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) const {
        return testenv::run_in(dir.path(), args, env);
    }
    // A run on a.P22 holding `a` and b.P22 holding `b`, which must build
    // the library of `expected` without a word.
    testenv::Result joined(const std::vector<Module>& a, const std::vector<Module>& b,
                           const std::vector<Module>& expected) const {
        put("a.P22", a);
        put("b.P22", b);
        testenv::Result r = run({"a", "b"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(e2e::buildtext(r.out), "");
        EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library(expected));
        return r;
    }
    // The same with faults injected into the file services.
    testenv::Result run_with(const std::vector<std::string>& args,
                             std::vector<host::Fault> faults) const {
        host::Config config;
        config.args = args;
        config.faults = std::move(faults);
        return testenv::run_in(dir.path(), std::move(config));
    }

    testenv::TempDir dir;
};

// ---------------------------------------------------------------------------
// The help request and the "lib-" rule

std::string help_text() {
    return "Help information for ZORBJOIN :\n"
           "The program combines files into a VQ3700 object library.\n"
           "Module name ( 12 characters) and parameterlist are used for comparison.\n"
           "\n"
           "Call syntax:\n"
           "ZORBJOIN       =<newlib>-<workdirectory> <objectlist> \n"
           "ZORBJOIN /DATE =<newlib>-<workdirectory> <objectlist> \n"
           "         -<workdirectory>    is only needed if not current directory\n"
           "         <newlib>               name of destination library file\n"
           "         <objectlist>           list of names of files with objectcode\n"
           "         PARAMIN-<filepath>     name of file with parameters\n"
           "         SOURCEPATH-<dirpath>   directory path for parameter reading\n"
           "         /DATE                  latest compiled object is used\n"
           "  \n" +
           std::string(17, ' ') + "Default extension is  \".P22\"  \n" +
           "  \n"
           "\n"
           "! Specify parameters\n";
}

TEST_F(Catalogue, HelpTextForNoWordOrHelpFirstCreatesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"  "}, {"HELP"}, {"HELP", "foo", "=x-w"}, {"HELP a"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        testenv::Result r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, kBanner + help_text());
        EXPECT_EQ(dir.list(), std::vector<std::string>{});
    }
}

TEST_F(Catalogue, HelpInOtherCaseOrLaterIsAnObjectWord) {
    put("a.P22", {named("A")});
    const std::vector<std::vector<std::string>> cases = {{"help"}, {"Help"}, {"a", "HELP"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        testenv::Result r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, kBanner + kNotFound + "help" + kTerminated);
    }
}

TEST_F(Catalogue, LibPrefixedObjectWordStopsBeforeAnythingIsOpened) {
    // The object files named first do not exist: the rule comes before any
    // opening, and before the work files are made.
    const std::vector<std::vector<std::string>> cases = {
        {"lib-x"}, {"missing", "LIB-X"}, {"=out-work", "missing", "Lib-x.p22"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        testenv::Result r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, kBanner + "! \"LIB-\"   write source filenames without \"lib-\"\n");
        EXPECT_EQ(dir.list(), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// The library's name and the object files' names

TEST_F(Catalogue, LibraryNameGetsTheFirstExtensionOnlyWhenItHasNone) {
    const Module m = named("A", "code");
    put("a.P22", {m});
    fs::create_directory(dir.at("out"));
    struct Case {
        std::vector<std::string> args;
        std::string library;
    };
    const std::vector<Case> cases = {
        {{"a"}, "NEWLIB.P22"},
        {{"=mylib", "a"}, "mylib.P22"},
        {{"=MYLIB.LIB", "a"}, "mylib.lib"},
        {{"=out/verylongname", "a"}, "out/verylong.P22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        testenv::Result r = run(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("\n--   ZORBJOIN " + std::string(19, ' ') + "newlib file: " +
                             e2e::fullname(dir, c.library) + "\n"),
                  std::string::npos)
            << r.out;
        ASSERT_TRUE(dir.exists(c.library));
        EXPECT_EQ(dir.read(c.library), e2e::library({m}));
    }
}

TEST_F(Catalogue, ObjectWordIsResolvedFirstExtensionSecondExtensionBareName) {
    fs::create_directory(dir.at("sub"));
    fs::create_directories(dir.at("src/v1.0"));
    struct Case {
        std::vector<std::string> files;  // each file holds a module named after it
        std::string word;
        std::string opened;
        std::string read;  // the file on disk whose module reaches the library
    };
    const std::vector<Case> cases = {
        {{"foo.P22", "foo.T22", "foo"}, "foo", "foo.P22", "foo.P22"},
        {{"foo.T22", "foo"}, "foo", "foo.T22", "foo.T22"},
        {{"foo"}, "foo", "foo", "foo"},
        // An extension of its own: no search, even when foo.P22 is there.
        {{"foo.obj", "foo.P22"}, "foo.obj", "foo.obj", "foo.obj"},
        // On disk in another case; the word is folded to lower case.
        {{"FOO.P22"}, "foo", "foo.P22", "FOO.P22"},
        {{"foo.t22"}, "FOO", "foo.T22", "foo.t22"},
        {{"sub/foo.T22"}, "sub/foo", "sub/foo.T22", "sub/foo.T22"},
        // A point in the directory part is no extension.
        {{"src/v1.0/foo.P22"}, "src/v1.0/foo", "src/v1.0/foo.P22", "src/v1.0/foo.P22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word + " -> " + c.opened);
        for (const std::string& f : c.files) put(f, {named(f)});
        testenv::Result r = run({c.word});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(fromfiles(r.out), std::vector<std::string>{c.opened});
        EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({named(c.read)}));
        for (const std::string& f : c.files) fs::remove(dir.at(f));
    }
}

// A name of 79 characters, as long as a name may be, is carried whole from
// the object word through the catalogue record to the library writer, which
// opens the file again by it.
TEST_F(Catalogue, ObjectFileNameOf79CharactersReachesTheWriterWhole) {
    // 67 characters of directory, the most that an added extension keeps,
    // and 71 for a name that brings its own extension.
    const std::string kept = std::string(30, 'd') + "/" + std::string(35, 'e') + "/";
    const std::string longer = kept + "fff/";
    struct Case {
        std::string word;
        std::string opened;
    };
    const std::vector<Case> cases = {
        {kept + "longname", kept + "longname.P22"},
        {longer + "name.lib", longer + "name.lib"},
    };
    fs::create_directories(dir.at(longer));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opened);
        ASSERT_EQ(c.opened.size(), 79u);
        const Module m = named("LONG", c.opened);
        put(c.opened, {m});
        testenv::Result r = run({c.word});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(fromfiles(r.out), std::vector<std::string>{c.opened});
        ASSERT_TRUE(dir.exists("NEWLIB.P22"));
        EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({m}));
        fs::remove(dir.at("NEWLIB.P22"));
    }
}

// A candidate that is there but cannot be opened is a failed file operation
// of its own; a directory of a candidate's name is passed over.
TEST_F(Catalogue, CandidateThatCannotBeOpenedIsReportedUnderItsOwnName) {
    put("alpha.P22", {named("A")});
    put("beta.T22", {named("B")});
    fs::create_directory(dir.at("beta.P22"));
    const struct {
        int error;
        std::string report;
    } cases[] = {
        {EACCES, "5   File access denied\n"},
        {EMFILE, "4   Too many open files\n"},
        {EIO, "30   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        testenv::Result r =
            run_with({"alpha"}, {host::Fault{host::Op::open, "alpha.P22", 1, 1, c.error}});
        EXPECT_EQ(r.code, std::stoi(c.report));
        EXPECT_EQ(r.out, kBanner + "\n**  File I/O Error " + c.report + " File alpha.P22" +
                             kTerminated);
    }
    testenv::Result r = run({"beta"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(fromfiles(r.out), std::vector<std::string>{"beta.T22"});
}

#ifndef _WIN32
// POSIX only: overrides a call of the POSIX system-call table (host/posix/syscalls.h).
// A status that cannot be read after the open is the open's failure, with
// the code of its error.
int g_fstat_error = 0;
int failing_fstat(int, struct stat*) {
    errno = g_fstat_error;
    return -1;
}

TEST_F(Catalogue, CandidateWhoseStatusCannotBeReadIsReportedWithItsCode) {
    put("alpha.P22", {named("A")});
    const struct {
        int error;
        std::string report;
    } cases[] = {
        {EIO, "30   "},
        {EMFILE, "4   Too many open files\n"},
        {EACCES, "5   File access denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        g_fstat_error = c.error;
        host::sys::calls.fstat = failing_fstat;
        testenv::Result r = run({"alpha"});
        host::sys::calls = host::sys::system_calls();
        EXPECT_EQ(r.code, std::stoi(c.report));
        EXPECT_EQ(r.out, kBanner + "\n**  File I/O Error " + c.report + " File alpha.P22" +
                             kTerminated);
    }
}
#endif  // _WIN32

#ifndef _WIN32
// POSIX only: a FIFO, a pipe seen through /proc and symlinks.
// The modules of an object file are read again where the catalogue found
// them, which only a regular file allows: a FIFO, a pipe or a device is
// refused as a file that cannot be read, and the older library stays.
TEST_F(Catalogue, ObjectFileThatIsNotARegularFileIsRefused) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "\x01\x02", 2), 2);
    ASSERT_EQ(::mkfifo(dir.at("fifo.P22").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir.at("null.P22"));
    fs::create_symlink("/proc/self/fd/" + std::to_string(ends[0]), dir.at("pipe.P22"));
    put("a.P22", {named("A")});
    dir.write("NEWLIB.P22", "an older library");
    for (const std::string name : {"fifo", "null", "pipe"}) {
        SCOPED_TRACE(name);
        testenv::Result r = run({"a", name});
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.out, kBanner + "\n**  File I/O Error 5   File access denied\n File " + name +
                             ".P22" + kTerminated);
        EXPECT_EQ(dir.read("NEWLIB.P22"), "an older library");
    }
    ::close(ends[0]);
    ::close(ends[1]);
}
#endif  // _WIN32

// A candidate is passed over when its file is missing, or a directory of
// its path, or when a plain file stands where a directory should; the bare
// word is opened then, and its failure is reported under it.
TEST_F(Catalogue, MissingObjectFileIsReportedUnderItsBareName) {
    put("foo.P23", {named("FOO")});
    dir.write("afile", "a plain file");
    struct Case {
        std::string word;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"foo", "2   File not found"},
        {"nodir/x", "3   Path not found"},
        {"afile/x", "3   Path not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        testenv::Result r = run({c.word});
        EXPECT_EQ(r.code, std::stoi(c.report));
        EXPECT_EQ(r.out, kBanner + "\n**  File I/O Error " + c.report + "\n File " + c.word +
                             kTerminated);
    }
}

// ---------------------------------------------------------------------------
// What stops the build and what it only warns about

struct Outcome {
    const char* what;
    std::string file;  // the object file a.P22
    int code;
    std::string text;  // printed between the banner and the library writer
};

std::vector<Outcome> outcomes() {
    std::vector<Outcome> cases;
    auto add = [&](const char* what, Module m, int code, std::string text) {
        cases.push_back({what, modules::objectfile({m}), code, std::move(text)});
    };
    Module params = named("PARAMS");
    params.params.resize(30, {1, 2});
    add("30 parameter pairs", params, 0, "");
    params.params.resize(31, {1, 2});
    add("31 parameter pairs", params, 2, "too many parameters (31 in PARAMS\n");

    Module prog = named("PROG");
    prog.kind = 1;
    prog.date = dateword(1989, 11, 4);
    prog.time = timeword(9, 14, 5);
    add("kind 1, version 9", prog, 2,
        "! compile time  $4B85   1989.11.04  14.05\n*** wrong compiler version 9 in PROG\n");
    Module fn = named("FN");
    fn.kind = 5;
    fn.time = timeword(0, 0, 3);
    add("kind 5, version 0 and a time word below 256", fn, 2,
        "! compile time  $03   1900.00.00  00.03\n*** wrong compiler version 0 in FN\n");
    Module proc = named("PROC");
    proc.kind = 4;
    proc.date = dateword(2027, 12, 31);
    proc.time = timeword(11, 23, 59);
    add("kind 4, version 11", proc, 2,
        "! compile time  $5DFB   2027.12.31  23.59\n*** wrong compiler version 11 in PROC\n");
    Module data = named("DATA");
    data.kind = 6;
    data.time = timeword(9, 14, 5);
    add("kind 6, version 9", data, 0, "");

    Module past = named("PAST", "short");
    past.lastlen = 1000;
    add("a code block past the end", past, 100, "");

    Module many = named("MANY");
    many.externals.resize(12001, {"EXT", {}, {}});
    add("12001 externals", many, 0, "*** too many externals  : 12001\n");
    many.externals.resize(12000);
    add("12000 externals", many, 0, "");
    Module links = named("LINKS");
    links.links = 12001;
    add("12001 links", links, 0, "*** too many links : 12001\n");
    links.links = 12000;
    add("12000 links", links, 0, "");

    std::string cut = modules::module(named("CUT"));
    cut.resize(cut.size() - 3);  // one byte of the externals count left
    cases.push_back({"a file that ends inside the externals count", cut, 100,
                     "**  Called from ZORBJOIN:   \n"
                     "*** Runtime error ( 100): Read past end of file,  called from 0002:0210\n"
                     " Program terminated.\n"});
    return cases;
}

TEST_F(Catalogue, EveryStopAndWarningOfTheBuild) {
    for (const Outcome& c : outcomes()) {
        SCOPED_TRACE(c.what);
        dir.write("a.P22", c.file);
        testenv::Result r = run({"a"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(e2e::buildtext(r.out), c.text);
        // A module the build let through reaches the library unchanged.
        if (c.code == 0) {
            EXPECT_EQ(dir.read("NEWLIB.P22"), c.file);
        }
        fs::remove(dir.at("NEWLIB.P22"));
    }
}

TEST_F(Catalogue, FailedWorkFileWriteIsTheStoresReport) {
    put("a.P22", {named("ONE"), named("TWO")});
    // The first write is the header of the new file, then one record per module.
    for (unsigned record : {1u, 2u}) {
        SCOPED_TRACE(record);
        testenv::Result r =
            run_with({"a"}, {host::Fault{host::Op::write, "ZRBJWRK.DAT", record + 1, 1, ENOSPC}});
        EXPECT_EQ(r.code, 101);
        EXPECT_EQ(r.out, kBanner + "\n** KestaFile I/O Error 101   Disk full\nFile ZRBJWRK.DAT\n"
                                   " Record " +
                             std::to_string(record) + kTerminated);
    }
}

// ---------------------------------------------------------------------------
// Which copy of a module the catalogue keeps

TEST_F(Catalogue, LaterCopyTakesTheEarlierOnesPlace) {
    const Module z1 = named("Z1"), a1 = named("A1", "from a"), a1b = named("A1", "from b");
    put("a.P22", {z1, a1});
    put("b.P22", {a1b});
    testenv::Result r = run({"a", "b"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(e2e::buildtext(r.out), "");
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({z1, a1b}));
    EXPECT_EQ(fromfiles(r.out), (std::vector<std::string>{"a.P22", "b.P22"}));
}

TEST_F(Catalogue, UnderDateTheLaterStampWinsAndEqualStampsTakeTheLaterCopy) {
    struct Case {
        const char* what;
        bool bydate;
        uint16_t date1, time1, date2, time2;
        bool second;  // the second copy reaches the library
    };
    const uint16_t jan1 = dateword(1990, 1, 1), jan2 = dateword(1990, 1, 2);
    const std::vector<Case> cases = {
        {"later date, earlier hour", true, jan1, timeword(10, 23, 59), jan2, timeword(10, 0, 0),
         true},
        {"earlier date, later hour", true, jan2, timeword(10, 0, 0), jan1, timeword(10, 23, 59),
         false},
        {"same date, later minute", true, jan1, timeword(10, 8, 0), jan1, timeword(10, 8, 1), true},
        {"same date, earlier minute", true, jan1, timeword(10, 8, 1), jan1, timeword(10, 8, 0),
         false},
        {"higher compiler version, earlier hour", true, jan1, timeword(10, 23, 59), jan1,
         timeword(11, 1, 0), true},
        {"lower compiler version, later hour", true, jan1, timeword(10, 0, 0), jan1,
         timeword(9, 23, 59), false},
        {"dates compared unsigned", true, dateword(1900, 1, 1), 0, dateword(2027, 12, 31), 0,
         true},
        {"equal stamps", true, jan1, timeword(10, 8, 0), jan1, timeword(10, 8, 0), true},
        {"no /DATE: an older copy still replaces", false, jan2, timeword(10, 0, 0), jan1,
         timeword(10, 0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Data modules: their compiler version is not checked.
        Module first = named("STAMPED", "first"), second = named("STAMPED", "second");
        first.kind = second.kind = 6;
        first.date = c.date1;
        first.time = c.time1;
        second.date = c.date2;
        second.time = c.time2;
        put("a.P22", {first});
        put("b.P22", {second});
        std::vector<std::string> args = {"a", "b"};
        if (c.bydate) args.insert(args.begin(), "/DATE");
        testenv::Result r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(e2e::buildtext(r.out),
                  c.second ? "" : kPutrec + "STAMPED" + std::string(5, ' ') + "\n");
        EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({c.second ? second : first}));
    }
}

TEST_F(Catalogue, KeyIsTheNameBeforeHashPaddedToTwelve) {
    Module newer = named("ABC#NEWER   "), older = named("ABC#OLDER   ");
    newer.date = dateword(1993, 2, 16);
    older.date = dateword(1993, 2, 15);
    put("a.P22", {newer});
    put("b.P22", {older});
    testenv::Result r = run({"/DATE", "a", "b"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(e2e::buildtext(r.out), kPutrec + "ABC" + std::string(9, ' ') + "\n");
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({newer}));
}

TEST_F(Catalogue, IdentityIsKeyAndParameterList) {
    auto with = [](Module m, uint16_t kind, std::vector<modules::Pair> params) {
        m.kind = kind;
        m.params = std::move(params);
        return m;
    };
    const Module x = named("X"), p1 = with(named("P", "one"), 2, {{1, 2}}),
                 p2 = with(named("P", "two"), 2, {{1, 3}}), p0 = with(named("P", "none"), 2, {}),
                 pz = with(named("P", "zero pair"), 2, {{0, 0}}),
                 k2 = with(named("K", "kind 2"), 2, {{7, 7}}),
                 k3 = with(named("K", "kind 3"), 3, {{7, 7}}),
                 h1 = named("H#ONE       ", "h1"), h2 = named("H#TWO       ", "h2"),
                 l1 = named("ABCDEFGHIJKL"), l2 = named("ABCDEFGHIJKM");
    struct Case {
        const char* what;
        std::vector<Module> file;
        std::vector<Module> library;
    };
    const std::vector<Case> cases = {
        {"different pairs", {p1, x, p2}, {p1, x, p2}},
        {"no pair and one zero pair", {p0, pz}, {p0, pz}},
        {"kind 2 then kind 3, equal name and pairs", {k2, x, k3}, {k3, x}},
        {"names equal before '#'", {h1, x, h2}, {h2, x}},
        {"twelve characters without '#'", {l1, l2}, {l1, l2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("a.P22", c.file);
        testenv::Result r = run({"a"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(e2e::buildtext(r.out), "");
        EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library(c.library));
    }
}

TEST_F(Catalogue, ModulesAreToldApartAcrossManyIndexPages) {
    // 38 modules under one key among 152 of other names: their index items
    // spread over several pages, and each must still be found by its pairs.
    std::vector<Module> a;
    for (uint16_t i = 0; i < 190; ++i) {
        Module m = named(i % 5 == 0 ? "SAME" : "N" + std::to_string(i), "a" + std::to_string(i));
        m.params = {{i, 0}};
        a.push_back(m);
    }
    std::vector<Module> b, expected = a;
    for (size_t i : {185, 0, 95, 3, 150}) {
        Module m = a[i];
        m.code = "b" + std::to_string(i);
        b.push_back(m);
        expected[i] = m;
    }
    Module fresh = named("SAME", "fresh");
    fresh.params = {{1000, 0}};
    b.push_back(fresh);
    expected.push_back(fresh);
    joined(a, b, expected);
}

TEST_F(Catalogue, ModulesOfOneNameAreFoundAmongHundredsOfVariants) {
    // 700 variants of one name fill some fifty leaves of the index, so that
    // a search passes through most of them; the second file replaces the
    // first, a middle and the last variant, adds new ones between them, and
    // under /DATE an older copy is dropped.
    std::vector<Module> a;
    for (uint16_t i = 0; i < 700; ++i) {
        Module m = named("VARIANT", "a" + std::to_string(i));
        m.params = {{i, static_cast<uint16_t>(i * 7)}};
        m.date = dateword(1993, 2, 10);
        a.push_back(m);
    }
    std::vector<Module> b, added, expected = a;
    for (size_t i : {0, 350, 699}) {
        Module m = a[i];
        m.code = "b" + std::to_string(i);
        m.date = dateword(1993, 2, 11);
        b.push_back(m);
        expected[i] = m;
        Module fresh = named("VARIANT", "fresh" + std::to_string(i));
        fresh.params = {{static_cast<uint16_t>(i), 1}};
        b.push_back(fresh);
        added.push_back(fresh);
    }
    expected.insert(expected.end(), added.begin(), added.end());
    Module older = a[500];
    older.code = "older";
    older.date = dateword(1993, 2, 9);
    b.push_back(older);
    put("a.P22", a);
    put("b.P22", b);
    testenv::Result r = run({"/DATE", "a", "b"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(e2e::buildtext(r.out), kPutrec + "VARIANT     \n");
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library(expected));
}

TEST_F(Catalogue, TwelveCharacterNamesAlikeInTheirFirstEightAreTwoModules) {
    // The same 300 parameter lists under two names that differ only in
    // their 11th character, the name later in key order met first, so that
    // only the whole name tells a module of one from its twin of the other.
    // The time of day tells the variant apart in the listing.
    auto variant = [](const std::string& name, uint16_t i, const std::string& code, int day) {
        Module m = named(name, code + std::to_string(i));
        m.params = {{i, static_cast<uint16_t>(i * 7)}};
        m.date = dateword(1993, 2, day);
        m.time = timeword(10, i / 60, i % 60);
        return m;
    };
    std::vector<Module> a, b;
    for (const std::string name : {"PROCEDUREXB1", "PROCEDUREXA1"})
        for (uint16_t i = 0; i < 300; ++i) a.push_back(variant(name, i, name.substr(9) + "a", 16));
    // The last 50 of the second name again, with other code, last first:
    // each takes its place in the first file's order.
    std::vector<Module> expected = a;
    for (uint16_t i = 299; i >= 250; --i) {
        b.push_back(variant("PROCEDUREXA1", i, "b", 17));
        expected[300u + i] = b.back();
    }
    const testenv::Result r = joined(a, b, expected);

    // One line a module, in the first file's order, each name and stamp
    // once, the replaced ones from the second file.
    const std::vector<std::string> got = listed(r.out);
    ASSERT_EQ(got.size(), 600u);
    std::set<std::string> identities;
    for (const std::string& line : got) identities.insert(line.substr(line.find("PROCEDURE ")));
    EXPECT_EQ(identities.size(), 600u);
    for (size_t i = 0; i < 600; ++i) {
        const bool replaced = i >= 550;
        const unsigned v = i % 300;
        char line[128];
        std::snprintf(line, sizeof line, "%s: %8zu  PROCEDURE %s  1993.02.%d:%02u.%02u   1.0  ",
                      replaced ? "b.P22" : "a.P22", i + 1, expected[i].name.c_str(), replaced ? 17 : 16,
                      v / 60, v % 60);
        EXPECT_EQ(got[i], line);
    }
}

TEST_F(Catalogue, KindZeroAndKindSevenAreWalkedOverNotCatalogued) {
    Module sum;
    sum.kind = 0;
    sum.code = modules::filler(600, 1);  // three pages
    sum.externals = {{"EXT1", {{1, 2}, {3, 4}}, {{5, 6}}}};
    sum.links = 3;
    Module seven = named("SEVEN", "seven");
    seven.kind = 7;
    seven.time = timeword(9, 0, 0);  // not checked either
    seven.params = {{1, 1}};
    seven.externals = {{"EXT2", {}, {{9, 9}}}};
    const Module real = named("REAL", "real");
    put("a.P22", {sum, seven, real, sum});
    testenv::Result r = run({"a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(e2e::buildtext(r.out), "");
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({real}));
}

TEST_F(Catalogue, SameObjectFileNamedTwiceGivesEachModuleOnce) {
    const Module x = named("X", "x"), y = named("Y", "y");
    put("a.P22", {x, y});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases = {
        {{"a", "a"}, {"a.P22"}},
        {{"/DATE", "a", "a"}, {"a.P22"}},
        // Two spellings of one file: the second replaces under its own name.
        {{"a", "A.P22"}, {"a.p22"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        testenv::Result r = run(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(e2e::buildtext(r.out), "");
        EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({x, y}));
        EXPECT_EQ(fromfiles(r.out), c.opened);
    }
}

// ---------------------------------------------------------------------------
// The work files

TEST_F(Catalogue, WorkFilesStayClosedAndConsistentAfterAStopAndGoAfterANormalEnd) {
    Module sum;
    sum.kind = 0;
    sum.code = "sum";
    const size_t at = modules::module(sum).size();
    Module good = named("GOOD", "good");
    good.params = {{0x1234, 0x5678}};
    good.date = dateword(1992, 7, 9);
    good.time = timeword(10, 13, 45);
    Module bad = named("BAD");
    bad.kind = 1;
    bad.time = timeword(9, 0, 0);
    fs::create_directory(dir.at("work"));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string work;  // where the work files go
        std::string library;
    };
    const std::vector<Case> cases = {
        {{"a"}, {}, "", "NEWLIB.P22"},
        {{"=lib-work", "a"}, {"ZORBWORK=elsewhere"}, "work/", "lib.P22"},
        {{"a"}, {"ZORBWORK=work"}, "work/", "NEWLIB.P22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work);
        put("a.P22", {sum, good, bad});
        testenv::Result r = run(c.args, c.env);
        EXPECT_EQ(r.code, 2);
        EXPECT_FALSE(dir.exists(c.library));
        ASSERT_TRUE(dir.exists(c.work + "ZRBJWRK.DAT"));
        ASSERT_TRUE(dir.exists(c.work + "ZRBJWRK.INX"));
        if (!c.work.empty()) {
            EXPECT_FALSE(dir.exists("ZRBJWRK.DAT"));
        }

        // The header record and the one record of GOOD, little-endian.
        const std::string data = dir.read(c.work + "ZRBJWRK.DAT");
        ASSERT_EQ(data.size(), 2u * 212);
        EXPECT_EQ(data.substr(0, 8), testenv::bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
        const std::string rec = data.substr(212);
        EXPECT_EQ(testenv::word16le(rec, 0), 0);
        EXPECT_EQ(rec.substr(2, 6), "\x05" "a.P22");
        EXPECT_EQ(testenv::word16le(rec, 82), at);
        EXPECT_EQ(testenv::word16le(rec, 84), 0);
        EXPECT_EQ(testenv::word16le(rec, 86), good.date);
        EXPECT_EQ(testenv::word16le(rec, 88), good.time);
        EXPECT_EQ(testenv::word16le(rec, 90), 1);
        EXPECT_EQ(testenv::word16le(rec, 92), 0x1234);
        EXPECT_EQ(testenv::word16le(rec, 94), 0x5678);
        // The index's root page, written when the index was closed.
        const std::string index = dir.read(c.work + "ZRBJWRK.INX");
        ASSERT_GE(index.size(), 6u);
        EXPECT_NE(testenv::word16le(index, 4), 0);

        put("a.P22", {sum, good});
        r = run(c.args, c.env);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(dir.read(c.library), e2e::library({good}));
        EXPECT_FALSE(dir.exists(c.work + "ZRBJWRK.DAT"));
        EXPECT_FALSE(dir.exists(c.work + "ZRBJWRK.INX"));
        fs::remove(dir.at(c.library));
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "work"}));
    }
}

TEST_F(Catalogue, StopDuringTheBuildClosesTheObjectFile) {
    Module bad = named("BAD");
    bad.kind = 3;
    bad.time = 0;
    put("a.P22", {named("GOOD"), bad});
    testenv::Result r = run({"a"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(driver::runstate().srcname, "a.P22");
    EXPECT_FALSE(driver::runstate().source.is_open());
    EXPECT_FALSE(driver::runstate().data.file.is_open());
    EXPECT_FALSE(driver::runstate().index.file.is_open());
}

TEST_F(Catalogue, RefusedWorkFileCreationIsTheStoresReportForCode5) {
    fs::create_directory(dir.at("work"));
    put("a.P22", {named("A")});
    struct Case {
        std::vector<std::string> args;
        std::string file;  // the file refused, as the report names it
    };
    const std::vector<Case> cases = {
        {{"a"}, "ZRBJWRK.DAT"},
        {{"a"}, "ZRBJWRK.INX"},
        {{"=-work", "a"}, std::string("work") + host::kSeparator + "ZRBJWRK.DAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string base = c.file.substr(host::name_start(c.file));
        testenv::Result r = run_with(c.args, {host::Fault{host::Op::create, base, 1, 1, EACCES}});
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.out, kBanner + "\n** KestaFile I/O Error 5   File access denied\nFile " +
                             c.file + "\n Record 0" + kTerminated);
        // Stopped right there: the index is not made after a refused data file.
        if (base == "ZRBJWRK.DAT") {
            EXPECT_FALSE(dir.exists("ZRBJWRK.INX"));
        }
        EXPECT_FALSE(dir.exists("NEWLIB.P22"));
    }
}

#ifndef _WIN32
// POSIX only: the test holds the lock with flock on the directory.
// A lock held shared keeps a run waiting as well: whoever holds it may
// still be using the work files.
TEST_F(Catalogue, SecondRunWaitsUntilTheWorkDirectoryIsFree) {
    const Module m = named("M", "m");
    fs::create_directory(dir.at("work"));
    struct Case {
        std::vector<std::string> args;
        std::string work;  // the directory locked
        std::string library;
        int held;  // how the test holds the lock
    };
    const std::vector<Case> cases = {
        {{"=lib-work", "a"}, "work", "lib.P22", LOCK_EX},
        {{"a"}, ".", "NEWLIB.P22", LOCK_EX},
        {{"=lib-work", "a"}, "work", "lib.P22", LOCK_SH},
        {{"a"}, ".", "NEWLIB.P22", LOCK_SH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work + (c.held == LOCK_SH ? " held shared" : " held exclusively"));
        put("a.P22", {m});
        const int lock = ::open(dir.at(c.work).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, c.held), 0);

        testenv::Running second(c.args, dir.path());
        EXPECT_FALSE(second.wait_for(300ms));
        EXPECT_FALSE(dir.exists(c.work + "/ZRBJWRK.DAT"));
        EXPECT_FALSE(dir.exists(c.work + "/ZRBJWRK.INX"));

        ::flock(lock, LOCK_UN);
        ASSERT_TRUE(second.wait_for(10s));
        EXPECT_EQ(second.code(), 0);
        EXPECT_EQ(dir.read(c.library), e2e::library({m}));
        // The lock went with the process, and left no file of its own.
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        ::close(lock);
        fs::remove(dir.at(c.library));
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "work"}));
        EXPECT_TRUE(fs::is_empty(dir.at("work")));
    }
}
#endif  // _WIN32

// A library named as one of the run's work files would be renamed onto it
// when complete, and the end of the run would then delete it.
TEST_F(Catalogue, LibraryNamedAsAWorkFileStopsBeforeAnythingIsCreated) {
    fs::create_directory(dir.at("work"));
    put("a.P22", {named("A")});
    dir.write("zrbjwrk.dat", "an older file");
    struct Case {
        std::vector<std::string> args;
        std::string libname, workfile;
    };
    const std::vector<Case> cases = {
        {{"=zrbjwrk.dat", "a"}, "zrbjwrk.dat", "ZRBJWRK.DAT"},
        {{"=ZRBJWRK.INX", "a"}, "zrbjwrk.inx", "ZRBJWRK.INX"},
        {{"=./zrbjwrk.dat", "a"}, "./zrbjwrk.dat", "ZRBJWRK.DAT"},
        {{"=work/../zrbjwrk.dat", "a"}, "work/../zrbjwrk.dat", "ZRBJWRK.DAT"},
        {{"=work/zrbjwrk.inx-work", "a"}, "work/zrbjwrk.inx", std::string("work") + host::kSeparator + "ZRBJWRK.INX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.libname);
        testenv::Result r = run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, kBanner + "!  newlib file " + c.libname + " is the work file " +
                             c.workfile + "\n");
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "work", "zrbjwrk.dat"}));
        EXPECT_EQ(dir.read("zrbjwrk.dat"), "an older file");
        EXPECT_TRUE(fs::is_empty(dir.at("work")));
    }
    // The same name in another directory than the work files is a library
    // like any other.
    testenv::Result r = run({"=zrbjwrk.dat-work", "a"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(dir.read("zrbjwrk.dat"), e2e::library({named("A")}));
}

// Work-file names longer than a name may be are cut, and cut names can come
// out equal, so that records and index pages share one file.
TEST_F(Catalogue, WorkDirectoryTooLongForWholeWorkFileNamesStopsTheRun) {
    put("a.P22", {named("A")});
    const std::string fits(67, 'd'), over(68, 'e'), whole(79, 'f');
    for (const std::string& d : {fits, over, whole}) fs::create_directory(dir.at(d));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string shown;  // the work directory, as the message names it; empty: it fits
    };
    const std::vector<Case> cases = {
        {{"=-" + fits, "a"}, {}, ""},
        {{"=-" + over, "a"}, {}, over + host::kSeparator},
        {{"a"}, {"ZORBWORK=" + over}, over + host::kSeparator},
        // 79 characters leave no room for the "/" either.
        {{"a"}, {"ZORBWORK=" + whole}, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        testenv::Result r = run(c.args, c.env);
        if (c.shown.empty()) {
            EXPECT_EQ(r.code, 0) << r.out;
            fs::remove(dir.at("NEWLIB.P22"));
        } else {
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.out,
                      kBanner + "!  work directory too long for the work file names: " + c.shown + "\n");
        }
        for (const std::string& d : {fits, over, whole}) EXPECT_TRUE(fs::is_empty(dir.at(d))) << d;
        EXPECT_FALSE(dir.exists("NEWLIB.P22"));
    }
}

// Without the lock two runs could share the work files unnoticed.
TEST_F(Catalogue, WorkDirectoryThatCannotBeLockedStopsTheRun) {
    fs::create_directory(dir.at("work"));
    put("a.P22", {named("A")});
    struct Case {
        std::vector<std::string> args;
        int error;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{"a"}, ENOLCK, host::full_path(dir.path()) + " cannot be locked: No locks available"},
        {{"=-work", "a"}, EIO, host::full_path(dir.at("work")) + " cannot be locked: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        testenv::Result r = run_with(c.args, {host::Fault{host::Op::lock, "", 1, 1, c.error}});
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.out, kBanner + "!  work directory " + c.shown + "\n");
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "work"}));
        EXPECT_TRUE(fs::is_empty(dir.at("work")));
    }
}

#ifndef _WIN32
// POSIX only: the sparse file is made with open and pwrite.
// A module whose descriptor ends beyond the last 32-bit file position: the
// file is sparse, 2 GiB and a few bytes long.
TEST_F(Catalogue, DescriptorEndingBeyond32BitPositionsIsOutOfRange) {
    constexpr int64_t kFar = (int64_t{1} << 31) - 20;
    Module big = named("BIG");
    // 48 head bytes, a code block that reaches kFar - 4, then E = K = 0.
    big.pagelen = 65535;
    big.pages = 32769;
    big.lastlen = static_cast<uint16_t>(kFar - 4 - 48 - int64_t{32768} * 65535);
    Module far = named("FAR");
    far.desclen = 100;
    const std::string head = modules::module(big).substr(0, 48);
    const std::string tail = modules::module(far);
    const int fd = ::open(dir.at("a.P22").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kFar), static_cast<ssize_t>(tail.size()));
    ::close(fd);

    std::string notes;
    host::Config config;
    config.args = {"a"};
    config.notes = &notes;
    testenv::Result r = testenv::run_in(dir.path(), std::move(config));
    EXPECT_EQ(r.code, 201);
    EXPECT_EQ(r.out, kBanner + "**  Called from ZORBJOIN:   \n*** Runtime error ( 201): Out of range,"
                               "  called from 0004:0140\n Program terminated.\n");
    // The report names no file; standard error does.
    EXPECT_EQ(notes, "zorbjoin: in `a.P22`, the module FAR at byte " + std::to_string(kFar) +
                         ": the run-time error above came while reading it; `zorbdump --check a.P22` "
                         "shows its modules\n");
}
#endif  // _WIN32

// ---------------------------------------------------------------------------
// Malformed modules

TEST_F(Catalogue, MalformedModuleEndsTheRunWithOneLine) {
    // FIRST ends with the words E = 0 and K = 0.  A module right behind it
    // whose code block is 4 bytes longer backwards than the module itself
    // would read those words again and come back to its own start.
    const Module first = named("FIRST");
    const size_t at = modules::module(first).size();
    Module sum;
    sum.kind = 0;
    sum.pages = 0;
    sum.pagelen = 14;
    sum.lastlen = 0;
    Module looper = named("LOOPER");
    looper.pages = 0;
    looper.pagelen = 52;
    looper.lastlen = 0;
    Module seven = looper;
    seven.kind = 7;
    seven.name = "SEVEN";
    Module shortdesc = named("SHORT");
    shortdesc.desclen = 47;
    Module shortpairs = named("PAIRS");
    shortpairs.kind = 6;
    shortpairs.params = {{1, 2}, {3, 4}};
    shortpairs.desclen = 55;

    const std::string in = "!  malformed module in a.P22 at byte ";
    struct Case {
        const char* what;
        std::vector<Module> file;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"kind 0, negative code block", {first, sum},
         in + std::to_string(at) + ": code block of negative size (pages 0, pagelen 14, lastlen 0)"},
        {"kind 2, negative code block", {first, looper},
         in + std::to_string(at) +
             " (LOOPER): code block of negative size (pages 0, pagelen 52, lastlen 0)"},
        {"kind 7, negative code block", {first, seven},
         in + std::to_string(at) +
             " (SEVEN): code block of negative size (pages 0, pagelen 52, lastlen 0)"},
        {"kind 2, descriptor shorter than the stamp", {shortdesc},
         in + "0 (SHORT): descriptor length 47 too short for 0 parameter pairs (at least 48)"},
        {"kind 6, descriptor shorter than the pairs and the stamp", {first, shortpairs},
         in + std::to_string(at) +
             " (PAIRS): descriptor length 55 too short for 2 parameter pairs (at least 56)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("a.P22", c.file);
        // The built binary, so that a walk that never ends is cut off.
        testenv::Running run({"a"}, dir.path());
        ASSERT_TRUE(run.wait_for(10s)) << "the walk does not end";
        EXPECT_EQ(run.code(), 2);
        EXPECT_EQ(testenv::lf_lines(run.out()), kBanner + c.line + "\n");
    }
}

// ---------------------------------------------------------------------------
// The catalogue record

// The source file's name has 79 character positions in a record: a name of
// up to 79 characters comes back whole, a longer one as its first 79, and
// the fields behind the name come back as they were.
TEST(CatalogueEntry, SourceFileNameUpTo79CharactersComesBackWhole) {
    const size_t lengths[] = {0, 78, 79, 80};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        driver::CatalogueEntry entry;
        // Characters that differ from their neighbours, so that a shift shows.
        for (size_t i = 0; i < length; ++i) entry.srcfile += static_cast<char>('0' + i % 75);
        entry.modpos = 0x7F6E5D4C;
        entry.date = 0xB364;
        entry.time = 0x5385;
        entry.params.count = 1;
        entry.params.pairs[0][0] = 0x1234;
        entry.params.pairs[0][1] = 0x5678;
        unsigned char record[driver::kEntrySize];
        driver::encode(entry, record);
        EXPECT_EQ(size_t{record[2]}, std::min<size_t>(length, 79));

        driver::CatalogueEntry back;
        driver::decode(record, back);
        EXPECT_EQ(back.srcfile, entry.srcfile.substr(0, 79));
        EXPECT_EQ(back.modpos, entry.modpos);
        EXPECT_EQ(back.date, entry.date);
        EXPECT_EQ(back.time, entry.time);
        EXPECT_TRUE(driver::sameparams(back.params, entry.params));
    }
}

// ---------------------------------------------------------------------------
// The identity hash and the table of records by it

driver::ParamList paramlist(std::vector<std::pair<uint16_t, uint16_t>> pairs, uint16_t count) {
    driver::ParamList p;
    p.count = count;
    for (size_t i = 0; i < pairs.size(); ++i) {
        p.pairs[i][0] = pairs[i].first;
        p.pairs[i][1] = pairs[i].second;
    }
    return p;
}

TEST(IdentityHash, FollowsTheIdentityRule) {
    const std::string key = "VARIANT     ";
    const driver::ParamList one = paramlist({{1, 2}}, 1);
    // Pairs past the count are no part of the identity.
    EXPECT_EQ(driver::identity_hash(key, one), driver::identity_hash(key, paramlist({{1, 2}, {3, 4}}, 1)));
    struct Case {
        const char* what;
        std::string key;
        driver::ParamList params;
    };
    const std::vector<Case> others = {
        {"another key", "VARIANTS    ", one},
        {"no pair", key, paramlist({}, 0)},
        {"a zero pair", key, paramlist({{0, 0}}, 1)},
        {"the words swapped", key, paramlist({{2, 1}}, 1)},
        {"another second word", key, paramlist({{1, 3}}, 1)},
        {"one more pair", key, paramlist({{1, 2}, {0, 0}}, 2)},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(driver::identity_hash(c.key, c.params), driver::identity_hash(key, one));
    }
}

TEST(IdentityTable, GivesEveryRecordOfAHash) {
    // 3000 records under hashes 0 to 2499 in the top bits: an odd record up
    // to 500 shares its whole hash with the one 2500 above it, an even one
    // only the top bits, so that records meet in one slot; and the table
    // grows past its first size.
    driver::IdentityTable table;
    std::multimap<uint64_t, uint16_t> added;
    for (uint16_t r = 1; r <= 3000; ++r) {
        const uint64_t h = (uint64_t{r} % 2500) << 20 | (r % 2 == 0 && r <= 2500 ? 0x5 : 0);
        table.add(h, r);
        added.insert({h, r});
    }
    std::vector<uint16_t> got;
    for (uint64_t h = 0; h < 2600; ++h) {
        for (uint64_t low : {uint64_t{0}, uint64_t{5}}) {
            const uint64_t hash = h << 20 | low;
            table.find(hash, got);
            std::multiset<uint16_t> want, seen(got.begin(), got.end());
            auto [from, to] = added.equal_range(hash);
            for (auto it = from; it != to; ++it) want.insert(it->second);
            // Every record of the hash, and only records whose hash shares
            // its top bits.
            for (uint16_t r : want) EXPECT_EQ(seen.count(r), 1u) << "hash " << hash << " record " << r;
            for (uint16_t r : got) EXPECT_EQ((uint64_t{r} % 2500) << 20 >> 16, hash >> 16) << "record " << r;
        }
    }
    table.find(uint64_t{2700} << 20, got);
    EXPECT_TRUE(got.empty());
}

}  // namespace
