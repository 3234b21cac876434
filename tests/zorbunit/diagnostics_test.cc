// The error reports, the table of messages, the options unit's exit handler
// and the key wait.
#include "zorbunit/diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "host/sites.h"
#include "host/stop.h"
#include "support/testenv.h"
#include "zorbunit/keywait.h"
#include "zorbunit/options.h"

namespace {

// Fixture whose tests write their files first and then call start(), because the session with its
// captured output and injected faults exists only from that call on.
class Diagnostics : public ::testing::Test {
  protected:
    // The session comes first and the resets after it, so a test begins with default options and
    // an empty table of open files. What the run prints is collected in `out`, which the tests
    // compare as a whole.
    void start(std::vector<host::Fault> faults = {}, std::optional<std::string> input = {}) {
        host::Config config;
        config.output = &out;
        config.faults = std::move(faults);
        config.input = std::move(input);
        session.emplace(std::move(config));
        zorbunit::reset_options();
        zorbunit::reset_diagnostics();
    }
    // The table must not keep the test's files after they are gone.
    void TearDown() override { zorbunit::reset_diagnostics(); }

    // Opens `f` under `name` in the temporary directory (created or read).
    void open(host::ByteFile& f, const std::string& name, bool create) {
        f.assign(name);
        create ? f.create() : f.open_read();
        // Taking the result also clears it, so the opening leaves nothing behind for a later
        // checkio to find. A failed ASSERT returns from this helper alone; the test that called it
        // goes on.
        ASSERT_EQ(host::take_ioresult(), 0) << name;
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // session goes while `out`, to which it holds a pointer, still exists, and the current
    // directory is left before the directory itself is removed.
    testenv::TempDir dir;
    testenv::InDir in{dir.path()};
    std::string out;
    std::optional<host::Session> session;
};

// One failing operation and what checkio makes of it. `what` becomes part of the test's name, so
// it may hold letters, digits and underscores only; `code` is expected both as the exit code and
// in lasterror; `report` is the complete output.
struct CheckioCase {
    const char* what;
    host::Fault fault;
    std::function<void(host::ByteFile&)> operation;
    int code;
    const char* report;
};

class Checkio : public Diagnostics, public ::testing::WithParamInterface<CheckioCase> {};

// The operation leaves its I/O result pending and checkio acts on it, ending the run instead of
// returning. No error location is set on this way out, so an exit handler that calls runtimereport
// afterwards has nothing to add to the report.
TEST_P(Checkio, ReportsTheFailedOperationAndEndsWithItsCode) {
    const CheckioCase& c = GetParam();
    dir.write("obj.p22", "module bytes");
    start({c.fault});
    host::ByteFile file;
    int code = host::run_program([&] {
        c.operation(file);
        zorbunit::checkio(file);
        ADD_FAILURE() << "checkio returned";
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(zorbunit::lasterror, c.code);
    EXPECT_FALSE(host::erroraddr());
    EXPECT_EQ(out, c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, Checkio,
    ::testing::Values(
        CheckioCase{"missing_file", {host::Op::read, "unused"},
                    [](host::ByteFile& f) {
                        // The fault of this case names a file that is never opened, so the code 2
                        // comes from the missing file itself and not from an injected error.
                        f.assign("nothere.p22");
                        f.open_read();
                    },
                    2,
                    "\n**  File I/O Error 2   File not found\n File nothere.p22\n"
                    " Program terminated.\n"},
        CheckioCase{"disk_full", {host::Op::write, "new.lib", 1, 1, ENOSPC, 0},
                    [](host::ByteFile& f) {
                        // The injected ENOSPC turns into code 101, which has a message; the
                        // message ends the line, and the file's name follows on the next.
                        f.assign("new.lib");
                        f.create();
                        f.write("xy", 2);
                    },
                    101,
                    "\n**  File I/O Error 101   Disk full\n File new.lib\n"
                    " Program terminated.\n"},
        CheckioCase{"read_error_outside_the_table", {host::Op::read, "OBJ.P22", 1, 1, EIO, 0},
                    [](host::ByteFile& f) {
                        // EIO on a read gives code 30, for which errortext has no message. The
                        // line is then not broken after the code, and " File obj.p22" follows on
                        // it. The fault is written with OBJ.P22 and still strikes obj.p22, as the
                        // case of a name does not count.
                        char buf[2];
                        f.assign("obj.p22");
                        f.open_read();
                        f.read(buf, 2);
                    },
                    30,
                    "\n**  File I/O Error 30    File obj.p22\n Program terminated.\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// The used slots are 1, 3 and 5, so the search for open files has to pass over the empty slots 2
// and 4 and over a handle that is already closed. A search that stopped at the first gap would
// leave `source` open.
TEST_F(Diagnostics, CheckioClosesEveryRegisteredOpenFile) {
    dir.write("a.p22", "abc");
    start({{host::Op::read, "a.p22", 1, 1, EIO, 0}});
    host::ByteFile lib, closed, source, unregistered;
    open(lib, "new.lib", true);
    open(closed, "a.p22", false);
    closed.close();
    // `closed` and `source` are two handles on the same file, and what happens to one does not
    // touch the other.
    open(source, "a.p22", false);
    open(unregistered, "other.lib", true);
    zorbunit::openfiles(1) = &lib;
    zorbunit::openfiles(3) = &closed;
    zorbunit::openfiles(5) = &source;
    lib.write("written", 7);
    // These four bytes stay in the handle's buffer. As checkio does not know the handle, other.lib
    // is still empty on disk afterwards, while the seven bytes of the registered library have
    // arrived.
    unregistered.write("kept", 4);

    int code = host::run_program([&] {
        char byte;
        source.read(&byte, 1);
        zorbunit::checkio(source);
    });
    EXPECT_EQ(code, 30);
    EXPECT_FALSE(lib.is_open());
    EXPECT_FALSE(source.is_open());
    EXPECT_TRUE(unregistered.is_open());
    // Closing wrote out what the library's buffer held.
    EXPECT_EQ(dir.read("new.lib"), "written");
    EXPECT_EQ(dir.read("other.lib"), "");
    // The slots stay as they were.
    EXPECT_EQ(zorbunit::openfiles(1), &lib);
    EXPECT_EQ(zorbunit::openfiles(3), &closed);
    EXPECT_EQ(zorbunit::openfiles(5), &source);
}

TEST_F(Diagnostics, CheckioAfterASuccessPrintsNothing) {
    dir.write("a.p22", "abc");
    start();
    host::ByteFile f;
    // A stale value, so that the 0 expected below must have been stored by checkio: a success
    // overwrites lasterror as well.
    zorbunit::lasterror = 77;
    f.assign("A.P22");
    f.open_read();
    zorbunit::checkio(f);
    EXPECT_EQ(zorbunit::lasterror, 0);
    EXPECT_EQ(host::peek_ioresult(), 0);
    EXPECT_EQ(out, "");
}

// `line` is only the middle line of the report; the test itself adds the caller's line before it
// and the closing line after it.
struct ReportCase {
    int code;
    host::Location where;
    const char* line;
};

class Runtimereport : public Diagnostics, public ::testing::WithParamInterface<ReportCase> {};

// The first call prints the error and clears its location but keeps the exit code. The second call
// finds no location and prints nothing, although another caller makes it; this is how several exit
// handlers can report in turn without repeating an error.
TEST_P(Runtimereport, PrintsThePendingErrorOnce) {
    const ReportCase& c = GetParam();
    start();
    host::exitcode() = c.code;
    host::erroraddr() = c.where;
    zorbunit::runtimereport(zorbunit::kMainCaller);
    EXPECT_EQ(out, std::string("**  Called from ZORBJOIN:   \n") + c.line + "\n Program terminated.\n");
    EXPECT_FALSE(host::erroraddr());
    EXPECT_EQ(host::exitcode(), c.code);
    out.clear();
    zorbunit::runtimereport(zorbunit::kUnitCaller);
    EXPECT_EQ(out, "");
}

// Segment and offset are printed as four hexadecimal digits each, so {4, 0x0010} reads 0004:0010.
// Code 30 has no message, and the report falls back to "Error code 30".
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, Runtimereport,
    ::testing::Values(
        ReportCase{201, {4, 0x0010}, "*** Runtime error ( 201): Out of range,  called from 0004:0010"},
        ReportCase{203, host::sites::kAllocFailure,
                   "*** Runtime error ( 203): Heap overflow,  called from 0004:00F0"},
        ReportCase{30, {0xABCD, 0x00EF},
                   "*** Runtime error ( 30): Error code 30,  called from ABCD:00EF"}));

// Files are listed in the order of their slots, not of their opening: new.lib was opened before
// a.p22 but stands in slot 4 behind slot 2. The closed handle in slot 1 is not listed, and the
// second handle on a.p22, which is in no slot, stays open.
TEST_F(Diagnostics, RuntimereportClosesAndListsTheRegisteredFilesStillOpen) {
    dir.write("a.p22", "abc");
    start();
    host::ByteFile gone, lib, source, unregistered;
    open(gone, "gone.p22", true);
    gone.close();
    open(lib, "new.lib", true);
    open(source, "a.p22", false);
    open(unregistered, "a.p22", false);
    zorbunit::openfiles(1) = &gone;
    zorbunit::openfiles(2) = &source;
    zorbunit::openfiles(4) = &lib;
    host::exitcode() = 100;
    host::erroraddr() = host::Location{2, 0x0020};
    zorbunit::runtimereport(zorbunit::kUnitCaller);
    EXPECT_EQ(out,
              "!  error  in zorbunit. \n"
              "*** Runtime error ( 100): Read past end of file,  called from 0002:0020\n"
              "  File closed: a.p22\n"
              "  File closed: new.lib\n"
              " Program terminated.\n");
    EXPECT_FALSE(source.is_open());
    EXPECT_FALSE(lib.is_open());
    EXPECT_TRUE(unregistered.is_open());
}

// A code without a location is an ordinary halt. The location alone decides whether there is an
// error to report, so the code 5 prints nothing.
TEST_F(Diagnostics, RuntimereportWithoutALocationPrintsNothing) {
    start();
    host::exitcode() = 5;
    host::erroraddr().reset();
    zorbunit::runtimereport(zorbunit::kMainCaller);
    EXPECT_EQ(out, "");
}

// Leading zeros are kept and higher digits are dropped, so 0x1A2B with a count of 3 gives A2B. A
// count of 1 still prints the two digits of the low byte, 2B.
TEST_F(Diagnostics, WritehexWritesTheLowDigits) {
    start();
    struct Row {
        uint16_t value;
        int count;
        const char* text;
    };
    const Row rows[] = {{0x1A2B, 4, "1A2B"}, {0x1A2B, 3, "A2B"}, {0x1A2B, 2, "2B"},
                        {0x1A2B, 1, "2B"},   {0x00F0, 4, "00F0"}, {0xFFFF, 4, "FFFF"}};
    for (const Row& r : rows) {
        out.clear();
        zorbunit::writehex(r.value, r.count);
        EXPECT_EQ(out, r.text) << r.count;
    }
}

// This test needs no session, as the table is plain data.
TEST(ErrorText, HoldsTheMessageOfEveryCodeAndNoneForOthers) {
    struct Row {
        unsigned code;
        const char* text;
    };
    const Row rows[] = {
        {2, "File not found"},          {3, "Path not found"},
        {4, "Too many open files"},     {5, "File access denied"},
        {6, "Invalid file handle"},     {12, "Invalid file access code"},
        {100, "Read past end of file"}, {101, "Disk full"},
        {102, "File not assigned"},     {103, "File not open"},
        {104, "File opened in bad mode"}, {105, "File opened in bad mode"},
        {106, "Invalid numeric format"}, {200, "Division by zero"},
        {201, "Out of range"},          {202, "Stack overflow"},
        {203, "Heap overflow"},         {204, "Invalid pointer operation"},
        {205, "Floating point error"},  {206, "Floating point error"},
        {207, "Floating point error"},  {250, "Break by operator."},
    };
    for (const Row& r : rows) {
        ASSERT_NE(zorbunit::errortext(r.code), nullptr) << r.code;
        EXPECT_STREQ(zorbunit::errortext(r.code), r.text) << r.code;
    }
    // A null pointer, not an empty text, marks a code without a message, so a caller has to test
    // for it before printing. Most of these codes lie directly beside the known ones.
    for (unsigned code : {0u, 1u, 7u, 18u, 29u, 30u, 107u, 208u, 255u})
        EXPECT_EQ(zorbunit::errortext(code), nullptr) << code;
}

// `main_reports_first` puts a second handler in front of the options unit's, and `end` is the way
// in which the program stops.
struct OptionsexitCase {
    const char* what;
    bool main_reports_first;
    std::function<void()> end;
    int code;
    const char* output;
};

class Optionsexit : public Diagnostics, public ::testing::WithParamInterface<OptionsexitCase> {};

// Exit handlers form a chain in which the one installed last runs first and then hands over to the
// one it replaced. The oldest handler must run in each case and must find no pending error, since
// a handler before it has reported and cleared it.
TEST_P(Optionsexit, ReportsAnErrorStillPendingAndHandsOver) {
    const OptionsexitCase& c = GetParam();
    start();
    bool older_ran = false, older_saw_error = false;
    int code = host::run_program([&] {
        host::exitproc() = [&] {
            older_ran = true;
            older_saw_error = host::erroraddr().has_value();
        };
        // Registered after the older handler is in place, because registering has to remember that
        // handler in order to hand over to it.
        zorbunit::register_optionsexit();
        if (c.main_reports_first) {
            // The handler keeps its predecessor by value, as this local variable is gone when the
            // handlers run. It reports first and then restores the predecessor, without which the
            // chain would end here.
            host::ExitProc previous = host::exitproc();
            host::exitproc() = [previous] {
                zorbunit::runtimereport(zorbunit::kMainCaller);
                host::exitproc() = previous;
            };
        }
        c.end();
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.output);
    EXPECT_TRUE(older_ran);
    EXPECT_FALSE(older_saw_error);
}

// With the main handler in front, only its heading appears, as the options unit's handler then
// finds the location cleared. halt(2) sets no location, so both handlers would stay silent and
// only the code 2 is left.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, Optionsexit,
    ::testing::Values(
        OptionsexitCase{"error_while_reading_options", false,
                        [] { host::runerror(202, {2, 0x0050}); }, 202,
                        "!  error  in zorbunit. \n"
                        "*** Runtime error ( 202): Stack overflow,  called from 0002:0050\n"
                        " Program terminated.\n"},
        OptionsexitCase{"error_reported_by_main", true, [] { host::runerror(201, {4, 0x0010}); },
                        201,
                        "**  Called from ZORBJOIN:   \n"
                        "*** Runtime error ( 201): Out of range,  called from 0004:0010\n"
                        " Program terminated.\n"},
        OptionsexitCase{"halt", false, [] { host::halt(2); }, 2, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// The byte 0xFF has to come back as 255 and not be taken for the end of the input. The end itself
// gives 0, again and again, so a wait with no input left does not hang.
TEST_F(Diagnostics, WaitkeyReturnsOneByteOfInputAndZeroAtItsEnd) {
    start({}, std::string("a\xFF"));
    EXPECT_EQ(zorbunit::waitkey(), 'a');
    EXPECT_EQ(zorbunit::waitkey(), 0xFF);
    EXPECT_EQ(zorbunit::waitkey(), 0);
    EXPECT_EQ(zorbunit::waitkey(), 0);
    EXPECT_EQ(out, "");
}

// The byte 3 is Ctrl-C; the escape ends before the z, which is no hexadecimal digit. The run ends
// inside waitkey with 255 and no error location, so nothing follows the prompt.
TEST_F(Diagnostics, WaitkeyOnCtrlCEndsWith255ThroughTheHandlers) {
    start({}, std::string("\x03z"));
    bool older_ran = false;
    int code = host::run_program([&] {
        host::exitproc() = [&] { older_ran = true; };
        zorbunit::keywait_startup();
        host::out("press a key");
        zorbunit::waitkey();
        ADD_FAILURE() << "waitkey returned";
    });
    EXPECT_EQ(code, 255);
    EXPECT_TRUE(older_ran);
    EXPECT_FALSE(host::erroraddr());
    EXPECT_EQ(out, "press a key");
}

}  // namespace
