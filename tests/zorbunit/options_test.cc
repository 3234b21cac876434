/*
 * Checks how the options unit turns command-line words, environment entries and parameter files
 * into object words, library name, work directory, slash option and source path. Most tests fill a
 * host::Config, pass it to readoptions and compare the Outcome copied from the unit's globals; a
 * few run the whole program through testenv instead. Since the unit keeps its results in globals,
 * readoptions resets them before a run and the fixture resets them after a test. Tests with
 * parameter files write them to a temporary directory and make it the current one, so the words
 * can name them relatively.
 */
#include "zorbunit/options.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/platform.h"
#include "host/stop.h"
#include "support/testenv.h"
#include "zorbunit/diagnostics.h"

namespace {

using Words = std::vector<std::string>;

// What the options unit left after its start-up.
struct Outcome {
    // No test expects -1, so an Outcome whose code was not filled in cannot pass for a clean end.
    int code = -1;
    std::string out;
    Words objects;
    std::string newlib, workdirectory, slashoption, sourcepath;
    bool paraminopen = false;
    uint16_t lasterror = 0;
};

// Runs the options unit's start-up alone, as one program, and collects its
// results through the unit's own interface.
// Reads the options of `config`; standard input is empty unless the config
// gives one, or, with `real_stdin`, this process's own.
Outcome readoptions(host::Config config, bool real_stdin = false) {
    // The config holds a pointer to this string, so it is declared before the session and
    // therefore outlives it.
    std::string out;
    config.output = &out;
    // An empty string gives "paramin-" an immediate end of input. Left unset, the input is the
    // process's own, which could block a test run; only `real_stdin` asks for that.
    if (!config.input && !real_stdin) config.input = std::string();
    host::Session session(std::move(config));
    // The unit's results are globals that an earlier run may have filled, so both resets must come
    // before the program runs.
    zorbunit::reset_diagnostics();
    zorbunit::reset_options();
    Outcome r;
    r.code = host::run_program(zorbunit::readparameters);
    // The counter is wider than the 16-bit argument of objectword on purpose: with 65535 objects,
    // a uint16_t would wrap to 0 after the last one and the loop would not end.
    for (unsigned n = 1; n <= zorbunit::objectcount(); ++n)
        r.objects.push_back(zorbunit::objectword(static_cast<uint16_t>(n)));
    r.newlib = zorbunit::newlib;
    r.workdirectory = zorbunit::workdirectory;
    r.slashoption = zorbunit::slashoption;
    r.sourcepath = zorbunit::sourcepath;
    r.paraminopen = zorbunit::paraminopen;
    r.lasterror = zorbunit::lasterror;
    r.out = out;
    return r;
}

// Shorthand for runs that need just words and environment entries. Tests that set input, faults or
// a memory budget build the config themselves and use the overload above.
Outcome readoptions(const Words& args, const Words& env = {}) {
    host::Config config;
    config.args = args;
    config.environment = env;
    return readoptions(std::move(config));
}

// Matches the report of a run-time error raised while the options are read.
void expect_unit_report(const std::string& out, int code, const std::string& message) {
    // The report up to the segment is fixed text; the four-digit offset after "0002:" is left
    // open, so the check does not depend on where in the unit the error was raised.
    std::string head = "!  error  in zorbunit. \n*** Runtime error ( " + std::to_string(code) +
                       "): " + message + ",  called from 0002:";
    // This must be an ASSERT: if the output were shorter than the head, the substr below would
    // throw instead of reporting a failed test.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    std::string rest = out.substr(head.size());
    // The first character that is not an upper-case hexadecimal digit must stand at index 4, which
    // means the offset has exactly four digits.
    EXPECT_EQ(rest.find_first_not_of("0123456789ABCDEF"), 4u) << out;
    // The min keeps substr within range when fewer than four characters are left, so a short
    // report fails the comparison and does not throw.
    EXPECT_EQ(rest.substr(std::min<size_t>(4, rest.size())), "\n Program terminated.\n");
}

// The separator the options put between a directory and a name.
#ifdef _WIN32
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

// Clears the unit's globals after a test as well, because some tests call the unit directly and do
// not go through the resets in readoptions.
class OptionsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        zorbunit::reset_options();
        zorbunit::reset_diagnostics();
    }
};

// One command line and the complete result expected from it. The four strings at the end of a row
// are easy to mix up: library, work directory, slash option, source path, in that order.
struct WordCase {
    Words args;
    Words objects;
    std::string newlib, workdirectory, slashoption, sourcepath;
};

// Words are folded to lower case, ASCII letters only, and split at the first "-": "=L-W//" gives
// library "l" and work directory "w" with one separator. A source path goes in after the first "-"
// of an object word, so "a-b-c" with path "src" becomes "a-src/b-c", but words starting with
// "print-", "map-", "start-" or "version-" stay as they are. A later "=lib2" replaces the library
// and keeps the work directory set before it.
TEST_F(OptionsTest, OptionWords) {
    // Longer than the 79 characters a word may have, so the cut shows.
    const std::string w100(100, 'w');
    // Chosen so that the inserted path causes the cut: "x-" takes 2 characters, the path 60 and
    // its separator 1, which leaves 16 of the 30 w's within 79.
    const std::string s60(60, 's');
    const WordCase cases[] = {
        {{"/DATE"}, {}, "", "", "date", ""},
        {{"/date-x"}, {}, "", "", "date", ""},
        {{"/Date"}, {}, "", "", "date", ""},
        {{"/date", "/x-y-z"}, {}, "", "", "x", ""},
        {{"=-w", "/x-y"}, {}, "", "w" + kSep, "x", ""},
        {{"=lib"}, {}, "lib", "", "", ""},
        {{"=-work"}, {}, "", "work" + kSep, "", ""},
        {{"=a-b-c"}, {}, "a", "b" + kSep, "", ""},
        {{"=lib1-w1", "x", "=lib2"}, {"x"}, "lib2", "w1" + kSep, "", ""},
        {{"=L-W//"}, {}, "l", "w" + kSep, "", ""},
        {{"foo", "sourcepath-src", "foo", "x-foo", "print-foo", "map-foo", "start-foo",
          "version-foo", "a-b-c"},
         {"foo", "src" + kSep + "foo", "x-src" + kSep + "foo", "print-foo", "map-foo", "start-foo", "version-foo",
          "a-src" + kSep + "b-c"},
         "", "", "", "src" + kSep},
        {{"sourcepath-src", "sourcepath-.", "foo"}, {"foo"}, "", "", "", ""},
        {{"sourcepath-src", "sourcepath-", "foo"}, {"foo"}, "", "", "", ""},
        {{"sourcepath-c:/dir//"}, {}, "", "", "", "c:/dir" + kSep},
        {{"sourcepath-/"}, {}, "", "", "", ""},
        {{"sourcepath-c:"}, {}, "", "", "", "c:" + kSep},
        {{"SOURCEPATH-Src", "FOO.P22"}, {"src" + kSep + "foo.p22"}, "", "", "", "src" + kSep},
        {{"FOO.P22"}, {"foo.p22"}, "", "", "", ""},
        {{"\xC9T\xC9"}, {"\xC9t\xC9"}, "", "", "", ""},
        {{w100}, {w100.substr(0, 79)}, "", "", "", ""},
        // The inserted path pushes the end of the word past 79 characters.
        {{"sourcepath-" + s60, "x-" + w100.substr(0, 30)},
         {"x-" + s60 + kSep + w100.substr(0, 16)},
         "",
         "",
         "",
         s60 + kSep},
        {{"a", "a"}, {"a", "a"}, "", "", "", ""},
    };
    for (const WordCase& c : cases) {
        // The rows share one loop body, so the trace is what tells which command line failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome r = readoptions(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.objects, c.objects);
        EXPECT_EQ(r.newlib, c.newlib);
        EXPECT_EQ(r.workdirectory, c.workdirectory);
        EXPECT_EQ(r.slashoption, c.slashoption);
        EXPECT_EQ(r.sourcepath, c.sourcepath);
    }
}

// Trailing separators are stripped first and one is added back if it fits: 78 characters plus the
// separator make 79, while 79 characters stay bare. A path of nothing but separators becomes
// empty, and separators inside the path are kept.
TEST_F(OptionsTest, SetpathendKeepsOneSeparatorWithinTheLimit) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"a", "a" + kSep},
        {"a/b///", "a/b" + kSep},
        {std::string(78, 'd'), std::string(78, 'd') + kSep},
        // A full text has no room left for the separator.
        {std::string(79, 'd'), std::string(79, 'd')},
        {std::string(79, 'd') + "/", std::string(79, 'd')},
    };
    for (const auto& c : cases) {
        // setpathend edits its argument in place, so it gets a copy and the table row stays intact
        // for the failure message.
        std::string path = c.in;
        zorbunit::setpathend(path);
        EXPECT_EQ(path, c.out) << "from '" << c.in << "'";
    }
}

// The environment is given as raw "NAME=value" entries, so rows can also hold malformed ones, such
// as an entry without "=".
struct EnvCase {
    Words args;
    Words env;
    std::string workdirectory;
};

// Underscores in a variable's name are ignored but case is not, and the values of matching entries
// are joined in order: "a" and "b" give "ab". Two values of 50 characters are cut to 50 + 29 = 79.
// The environment counts only if the command line leaves the work directory empty: "=lib" after
// "=-w" keeps "w", but "=lib-" clears it, so ZORBWORK applies again.
TEST_F(OptionsTest, WorkDirectoryFromTheEnvironment) {
    const std::string a50(50, 'a'), b50(50, 'b');
    const EnvCase cases[] = {
        {{}, {"ZORBWORK=/tmp"}, "/tmp" + kSep},
        {{}, {"zorbwork=/tmp"}, ""},
        {{}, {"ZorbWork=/tmp"}, ""},
        {{}, {"ZORB_WORK=/tmp"}, "/tmp" + kSep},
        {{}, {"HOME=/h", "ZORBWORK=a", "PATH=/bin", "ZORB_WORK=b"}, "ab" + kSep},
        {{}, {"ZORBWORKS=x", "XZORBWORK=y", "ZORBWORK"}, ""},
        {{}, {"ZORBWORK=a=b"}, "a=b" + kSep},
        {{}, {"ZORBWORK="}, ""},
        // The first character is always part of the name, even an "=".
        {{}, {"=ZORBWORK=x"}, "x" + kSep},
        // The values are cut at 79 characters, so no separator fits.
        {{}, {"ZORBWORK=" + a50, "ZORB_WORK=" + b50}, a50 + b50.substr(0, 29)},
        {{"=lib-w"}, {"ZORBWORK=e"}, "w" + kSep},
        {{"=-w", "=lib"}, {"ZORBWORK=e"}, "w" + kSep},
        {{"=-w", "=lib-"}, {"ZORBWORK=e"}, "e" + kSep},
        {{"=lib"}, {}, ""},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
        Outcome r = readoptions(c.args, c.env);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.workdirectory, c.workdirectory);
    }
}

// "P_ATH" counts as PATH, so its value is appended to the first one, while lower-case "path" is a
// different name. An unset variable gives an empty text.
TEST_F(OptionsTest, FindsetReadsAnyVariable) {
    host::Config config;
    config.environment = {"PATH=/bin", "P_ATH=/usr/bin", "path=/x"};
    // findset is called without running the unit; the open session is what supplies the
    // environment it searches.
    host::Session session(std::move(config));
    EXPECT_EQ(zorbunit::findset("PATH"), "/bin/usr/bin");
    EXPECT_EQ(zorbunit::findset("HOME"), "");
}

// `name` is just a label for the failure trace; `bytes` is the file's raw content, control
// characters included.
struct FileCase {
    std::string name;
    std::string bytes;
    Words objects;
};

// Blanks and control bytes separate words, even bytes 0 and 1, and a run of them yields no empty
// word. Byte 26 ends the list at once: "ab", 26, "cd" gives "ab" and drops "cd". The 79-character
// cut and the folding to lower case apply as on the command line, and the rest of an overlong word
// is skipped, not taken as a second word.
TEST_F(OptionsTest, ParameterFileWords) {
    const std::string w100(100, 'w');
    const FileCase cases[] = {
        {"lines", "a  b\nc", {"a", "b", "c"}},
        {"empty", "", {}},
        {"blank", " \r\n\t \n", {}},
        {"ctrlz", "a b" + testenv::bytes({26}) + " c\nd", {"a", "b"}},
        {"ctrlz-in-word", "ab" + testenv::bytes({26}) + "cd", {"ab"}},
        {"controls", "a\tb\r\nc" + testenv::bytes({1}) + "d" + testenv::bytes({0}) + "e",
         {"a", "b", "c", "d", "e"}},
        {"long", w100 + " y\n", {w100.substr(0, 79), "y"}},
        {"high", "\xE9T\xFF x", {"\xE9t\xFF", "x"}},
        {"upper", "FOO.P22 Bar", {"foo.p22", "bar"}},
        {"kinds", "=lib-w /date sourcepath-s foo", {"s" + kSep + "foo"}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // `dir` is declared before `in`, so the current-directory guard is destroyed before the
        // directory it refers to.
        testenv::TempDir dir;
        dir.write("p.txt", c.bytes);
        testenv::InDir in(dir.path());
        Outcome r = readoptions(Words{"paramin-p.txt"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.objects, c.objects);
        // Reading to the end must also leave the parameter file closed and no input error pending.
        EXPECT_FALSE(r.paraminopen);
        EXPECT_EQ(r.lasterror, 0);
    }
}

// Options in the file take effect where the file is named: "bar" comes before it and gets no
// source path, while "foo" inside it and "baz" after it do. The work directory from the file wins
// over ZORBWORK, so the environment must be looked at after the files are read. The name is
// matched although the word is folded to lower case and the file on disk is P.TXT.
TEST_F(OptionsTest, ParameterFileOptionsActLikeCommandLineOnes) {
    testenv::TempDir dir;
    dir.write("P.TXT", "=lib-w /date sourcepath-s foo");
    testenv::InDir in(dir.path());
    Outcome r = readoptions(Words{"bar", "PARAMIN-P.TXT", "baz"}, {"ZORBWORK=e"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.objects, (Words{"bar", "s" + kSep + "foo", "s" + kSep + "baz"}));
    EXPECT_EQ(r.newlib, "lib");
    EXPECT_EQ(r.workdirectory, "w" + kSep);
    EXPECT_EQ(r.slashoption, "date");
}

// A nested "paramin-" replaces the current file instead of returning to it: "a" is taken, then "d"
// from b, and "c" is lost. The command line itself does go on, which gives "e".
TEST_F(OptionsTest, NestedParameterFileAbandonsTheRestOfTheFirst) {
    testenv::TempDir dir;
    dir.write("a.txt", "a paramin-b c");
    dir.write("b", "d");
    testenv::InDir in(dir.path());
    Outcome r = readoptions(Words{"paramin-a.txt", "e"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.objects, (Words{"a", "d", "e"}));
    EXPECT_FALSE(r.paraminopen);
}

// The bytes count from 1, so "ab" and the blank are read and the "c" fails. "ab" is kept, the
// failure is neither reported nor reflected in the exit code, and the command line continues with
// "z". Reading on would have added "d" and "ef".
TEST_F(OptionsTest, FailedReadEndsTheFile) {
    testenv::TempDir dir;
    dir.write("p.txt", "ab cd ef");
    testenv::InDir in(dir.path());
    host::Config config;
    config.args = {"paramin-p.txt", "z"};
    // Only the fourth byte fails; the file must not be read on after it.
    config.faults = {host::Fault{host::Op::read, "p.txt", 4, 1, EIO, 0}};
    Outcome r = readoptions(std::move(config));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.objects, (Words{"ab", "z"}));
}

// A directory counts as not found, just like a missing name or a missing parent. When the name
// stands inside a.txt, the message gives the inner name, and the outer file must not stay open.
TEST_F(OptionsTest, MissingParameterFileEndsWithCode2) {
    testenv::TempDir dir;
    dir.write("a.txt", "a paramin-nope c");
    std::filesystem::create_directory(dir.at("sub"));
    testenv::InDir in(dir.path());
    const struct {
        Words args;
        std::string name;
    } cases[] = {
        {{"x", "paramin-missing", "y"}, "missing"},
        {{"paramin-a.txt"}, "nope"},
        {{"paramin-sub"}, "sub"},
        {{"paramin-no/such/dir"}, "no/such/dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = readoptions(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "!!  Paramin file " + c.name + "  not found.\n");
        EXPECT_FALSE(r.paraminopen);
    }
}

// Runs the complete program and compares its entire output, so anything printed ahead of the
// message would fail the test. The name is reported in lower case, as the word was folded.
TEST_F(OptionsTest, MissingParameterFileEndsTheRunBeforeTheBanner) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    testenv::Result r = testenv::run_args({"PARAMIN-X.TXT", "foo"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "!!  Paramin file x.txt  not found.\n");
}

// "paramin-" with no name after it reads standard input. The end of input or a Ctrl-Z ends that
// list only, and the command line goes on with "z".
TEST_F(OptionsTest, ParameterWordsFromStandardInput) {
    const struct {
        std::string input;
        Words objects;
    } cases[] = {
        {"a  b\nc", {"a", "b", "c", "z"}},
        {"", {"z"}},
        {testenv::bytes({'a', 26, 'b'}), {"a", "z"}},
    };
    for (const auto& c : cases) {
        host::Config config;
        config.args = {"paramin-", "z"};
        config.input = c.input;
        Outcome r = readoptions(std::move(config));
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.objects, c.objects) << "input '" << c.input << "'";
    }
}

// A Ctrl-Z that ends a list read from standard input stays unread, so a
// second "paramin-" finds standard input at its end straight away.
TEST_F(OptionsTest, CtrlZEndingStandardInputStaysUnread) {
    host::Config config;
    config.args = {"paramin-", "paramin-", "z"};
    // If the first list consumed the Ctrl-Z, the second "paramin-" would read on and add "b" to
    // the objects.
    config.input = testenv::bytes({'a', 26, ' ', 'b'});
    Outcome r = readoptions(std::move(config));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.objects, (Words{"a", "z"}));
}

// Words typed at a terminal are asked for on standard error, once, when it
// is a terminal too; standard output and the words are as from a pipe.
TEST_F(OptionsTest, WordsFromATerminalAreAskedForOnStandardError) {
#ifdef _WIN32
    GTEST_SKIP() << "pseudo-terminals are POSIX's";
#else
    const std::string note = "reading words from the terminal; end with Ctrl-Z or Ctrl-D";
    // Runs once with standard error on a terminal and once without; the object words and standard
    // output must be the same both times.
    for (bool terminal_err : {true, false}) {
        SCOPED_TRACE(terminal_err);
        testenv::Terminal in(STDIN_FILENO);
        if (!in.ready()) GTEST_SKIP() << "no pseudo-terminal on this host";
        std::optional<testenv::Terminal> err;
        if (terminal_err) err.emplace(STDERR_FILENO);
        // Typed before the read begins: a line, then the end of input.
        ASSERT_EQ(::write(in.master(), "a b\n\x04", 5), 5);
        host::Config config;
        config.args = {"paramin-", "z"};
        // `true` leaves the config's input unset, so the words come from descriptor 0, which the
        // Terminal above stands in for.
        Outcome r = readoptions(std::move(config), true);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.objects, (Words{"a", "b", "z"}));
        EXPECT_EQ(r.out, "");
        if (err) {
            // The terminal turns "\n" into "\r\n" on output. Comparing the whole text also proves
            // that the note was written just once.
            EXPECT_EQ(err->written(), note + "\r\n");
        }
    }
#endif
}

// Parameter files that are not regular files have no size to go by: they
// are read until reading delivers nothing more.
TEST_F(OptionsTest, ParameterFilesThatAreNotRegularFilesAreReadToTheirEnd) {
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs, /dev/fd and /proc are POSIX's";
#else
    testenv::TempDir dir;
    testenv::InDir in(dir.path());

    // A FIFO whose writer comes only after the open.
    ASSERT_EQ(::mkfifo("list", 0600), 0);
    // Opening a FIFO for writing waits for a reader and the other way round, so the writer needs a
    // thread of its own; on one thread the two opens would block each other.
    std::thread writer([] {
        int fd = ::open("list", O_WRONLY);
        if (fd < 0) return;
        const std::string words = "f1 f2\nf3";
        ASSERT_EQ(::write(fd, words.data(), words.size()), static_cast<ssize_t>(words.size()));
        ::close(fd);
    });
    Outcome fifo = readoptions(Words{"paramin-list", "z"});
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // ends the process.
    writer.join();
    EXPECT_EQ(fifo.code, 0) << fifo.out;
    EXPECT_EQ(fifo.objects, (Words{"f1", "f2", "f3", "z"}));

    // A pipe, as a process substitution hands it over.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string words = "p1 p2 p3";
    // These few bytes fit in the pipe's buffer, so the write returns although nobody reads yet.
    // The write end has to be closed before the run, or reading would wait for more data and not
    // reach an end.
    ASSERT_EQ(::write(ends[1], words.data(), words.size()), static_cast<ssize_t>(words.size()));
    ::close(ends[1]);
    Outcome pipe = readoptions(Words{"paramin-/dev/fd/" + std::to_string(ends[0]), "z"});
    ::close(ends[0]);
    EXPECT_EQ(pipe.code, 0) << pipe.out;
    EXPECT_EQ(pipe.objects, (Words{"p1", "p2", "p3", "z"}));

    // A /proc file, whose size is 0 while it holds text.
    Outcome proc = readoptions(Words{"paramin-/proc/sys/kernel/ostype"});
    EXPECT_EQ(proc.code, 0) << proc.out;
    // The word is folded to lower case like the others, and the newline in the file only ends it.
    EXPECT_EQ(proc.objects, (Words{"linux"}));
#endif
}

// Memory that cannot be had while the options are read is the options
// unit's run-time error.
TEST_F(OptionsTest, AllocationFailureIsTheOptionsUnitsHeapOverflow) {
    host::Config config;
    config.args = {"=lib", "foo"};
    // Makes the first allocation fail. The run-time error's number, 203, becomes the exit code.
    config.faults = {host::Fault{host::Op::alloc, "", 1, 1, 0, 0}};
    Outcome r = readoptions(std::move(config));
    EXPECT_EQ(r.code, 203);
    // Unlike expect_unit_report, this compares the offset as well, so a heap overflow must be
    // reported from this exact address.
    EXPECT_EQ(r.out, "!  error  in zorbunit. \n*** Runtime error ( 203): Heap overflow,  called "
                     "from 0002:00F0\n Program terminated.\n");
}

TEST_F(OptionsTest, NestingIsLimitedTo1000ParameterFiles) {
    // Every "paramin-" word read from standard input reads on from it, one
    // level deeper; the command-line word is the first level.
    std::string deepest;
    // Adds 999 nested words, which with the one on the command line make 1000 levels, the deepest
    // allowed. "a" is read at that depth.
    for (int i = 1; i < 1000; ++i) deepest += "paramin- ";
    host::Config ok;
    ok.args = {"paramin-"};
    ok.input = deepest + "a";
    Outcome r = readoptions(std::move(ok));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.objects, Words{"a"});

    host::Config over;
    over.args = {"paramin-"};
    // One word more asks for level 1001, so the run stops there and "a" is not reached.
    over.input = deepest + "paramin- a";
    r = readoptions(std::move(over));
    EXPECT_EQ(r.code, 202);
    EXPECT_TRUE(r.objects.empty());
    EXPECT_FALSE(r.paraminopen);
    expect_unit_report(r.out, 202, "Stack overflow");
}

// The file opens itself again after its first word, so what ends the run is the nesting limit. The
// second word is in upper case to show that it still finds the same file.
TEST_F(OptionsTest, SelfNamingParameterFileIsAStackOverflow) {
    testenv::TempDir dir;
    dir.write("self", "a paramin-SELF");
    testenv::InDir in(dir.path());
    testenv::Result r = testenv::run_args({"paramin-self"});
    EXPECT_EQ(r.code, 202);
    expect_unit_report(r.out, 202, "Stack overflow");
}

TEST_F(OptionsTest, ObjectListEntriesAreChargedToTheMemoryBudget) {
    host::Config none;
    none.args = {"=lib", "foo"};
    // With no budget at all, the whole program ends during option reading, before it prints
    // anything else.
    none.memory = 0;
    testenv::Result whole = testenv::run(std::move(none));
    EXPECT_EQ(whole.code, 203);
    expect_unit_report(whole.out, 203, "Heap overflow");

    // Words are taken until the budget runs out.
    testenv::TempDir dir;
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "w ";
    dir.write("many", many);
    testenv::InDir in(dir.path());
    host::Config some;
    some.args = {"paramin-many"};
    // Enough for some of the 1000 words but not for the lot. The bounds below are loose so that
    // the test does not fix what one entry costs; the words taken before the failure must stay
    // readable.
    some.memory = 4096;
    Outcome r = readoptions(std::move(some));
    EXPECT_EQ(r.code, 203);
    EXPECT_GT(r.objects.size(), 0u);
    EXPECT_LT(r.objects.size(), 1000u);
    EXPECT_FALSE(r.paraminopen);
}

// The count is a 16-bit number: the list takes 65535 words and the next one raises error 201,
// where wrapping to 0 would make the list look empty.
TEST_F(OptionsTest, ObjectCountDoesNotWrap) {
    testenv::TempDir dir;
    std::string words;
    for (int i = 0; i < 65536; ++i) words += "a\n";
    dir.write("many", words);
    testenv::InDir in(dir.path());
    Outcome r = readoptions(Words{"paramin-many"});
    EXPECT_EQ(r.code, 201);
    EXPECT_EQ(r.objects.size(), 65535u);
    expect_unit_report(r.out, 201, "Out of range");
}

TEST_F(OptionsTest, ObjectwordWalksFromTheRememberedPosition) {
    Outcome r = readoptions(Words{"a", "b", "c"});
    ASSERT_EQ(r.code, 0);
    // The order of these calls is the test, since objectword keeps a position between them: they
    // step forward, repeat a word, go back, run past the end and return. A number past the end
    // gives an empty text, and 0 gives the first word.
    const struct {
        uint16_t n;
        std::string word;
    } calls[] = {
        {1, "a"}, {2, "b"}, {3, "c"}, {3, "c"}, {1, "a"}, {3, "c"}, {4, ""},
        {4, ""},  {6, ""},  {2, "b"}, {5, ""},  {3, "c"}, {0, "a"},
    };
    for (const auto& c : calls) EXPECT_EQ(zorbunit::objectword(c.n), c.word) << "n = " << c.n;

    // With an empty list there is no first word to fall back on, so any number asked for here
    // gives an empty text.
    r = readoptions(Words{"=lib"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(zorbunit::objectcount(), 0);
    EXPECT_EQ(zorbunit::objectword(1), "");
    EXPECT_EQ(zorbunit::objectword(2), "");
}

TEST_F(OptionsTest, ResetClearsEverything) {
    // One word, so that a remembered position left over would be taken as
    // the position of the first word of the next run.
    Outcome first = readoptions(Words{"sourcepath-s", "=l-w", "/date", "a"});
    ASSERT_EQ(first.objects, Words{"s" + kSep + "a"});
    // The resets inside readoptions are what is tested here: "c" without the "s" path in front
    // shows that the source path is gone too.
    Outcome second = readoptions(Words{"c"});
    EXPECT_EQ(second.objects, Words{"c"});
    EXPECT_EQ(second.newlib, "");
    EXPECT_EQ(second.workdirectory, "");
    EXPECT_EQ(second.slashoption, "");
    EXPECT_EQ(second.sourcepath, "");
}

}  // namespace
