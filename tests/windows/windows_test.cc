// What Windows does by means of its own: a library another program holds
// open, the key wait answered by redirected input, the console's interrupt
// events, the lock of a work directory, and its names.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "host/names.h"
#include "host/platform.h"
#include "host/windows/syscalls.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

using modules::Module;
using namespace std::chrono_literals;

Module named(const std::string& name, size_t code = 16) {
    Module m;
    m.name = name;
    m.code = modules::filler(code);
    return m;
}

// Held open without sharing, the library cannot be replaced: the run ends
// with "File access denied" on the library and leaves the older one, and no
// temporary library, whichever way the program holding it opened it.
TEST(WindowsLibrary, HeldOpenByAnotherProgramIsAccessDeniedAndTheOlderOneStays) {
    for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE("shared as " + std::to_string(share));
        testenv::TempDir dir;
        testenv::InDir in(dir.path());
        dir.write("a.p22", modules::objectfile({named("X")}));
        dir.write("lib.P22", "an older library");
        const HANDLE held = ::CreateFileW(testenv::native(dir.at("lib.P22")).c_str(), GENERIC_READ, share, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const testenv::Result r = testenv::run_args({"=lib", "a"});
        ::CloseHandle(held);
        EXPECT_EQ(r.code, 5) << r.out;
        EXPECT_TRUE(r.out.ends_with("**  File I/O Error 5   File access denied\n File lib.P22\n"
                                    " Program terminated.\n"))
            << r.out;
        EXPECT_EQ(dir.read("lib.P22"), "an older library");
        EXPECT_TRUE(testenv::temporaries(dir).empty());
    }
}

// A module whose descriptor is 32001 bytes long makes the build and the
// writer warn and wait for a key; with standard input redirected, its bytes
// are the keys, and the run goes on to its end.
TEST(WindowsKeyWait, IsAnsweredByRedirectedInput) {
    testenv::TempDir dir;
    Module big = named("BIG");
    big.rest = modules::filler(32001 - 48);
    dir.write("a.P22", modules::objectfile({big, named("SMALL")}));
    testenv::Running run({"=lib", "a"}, dir.path(), testenv::Start{.input = "xy"});
    ASSERT_TRUE(run.wait_for(60s)) << "the run does not end";
    EXPECT_EQ(run.code(), 0);
    const std::string out = testenv::lf_lines(run.out());
    const std::string prompt = "!  descriptor length : 32001   BIG\npress any to continue ";
    // Once in the build, once in the writer.
    EXPECT_EQ(out.find(prompt), e2e::kBanner.size()) << out;
    EXPECT_NE(out.find(prompt, e2e::kBanner.size() + prompt.size()), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(e2e::kEndOfJob)) << out;
    EXPECT_EQ(dir.read("lib.P22"), e2e::library({big, named("SMALL")}));
}

// Ctrl-C, Ctrl-Break and the closing of the console window each end a run
// that waits for a key with 255, its exit handlers run and nothing more
// done; the system's other events are left to the next handler.
TEST(WindowsInterrupt, EachConsoleEventEndsAWaitForAKeyWith255) {
    for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
        SCOPED_TRACE("event " + std::to_string(event));
        // A pipe that stays open: the key wait waits until the event.
        HANDLE reader = nullptr, writer = nullptr;
        ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 0));
        const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
        ::SetStdHandle(STD_INPUT_HANDLE, reader);
        {
            host::Session session(host::Config{});
            host::install_signal_handlers();
            BOOL handled = FALSE;
            std::atomic<bool> ended{false};
            std::thread system([&] {
                std::this_thread::sleep_for(200ms);
                handled = host::sys::on_console_event(event);
                // A wait the event did not end is given its key, so that the
                // test fails rather than waits for ever.
                for (int i = 0; i < 30 && !ended; ++i) std::this_thread::sleep_for(100ms);
                DWORD put = 0;
                if (!ended) ::WriteFile(writer, "k", 1, &put, nullptr);
            });
            bool returned = false, handler_ran = false;
            const int code = host::run_program([&] {
                host::exitproc() = [&] { handler_ran = true; };
                host::readkey();
                returned = true;
            });
            ended = true;
            system.join();
            EXPECT_EQ(code, 255);
            EXPECT_TRUE(handled);
            EXPECT_TRUE(handler_ran);
            EXPECT_FALSE(returned);
        }
        ::SetStdHandle(STD_INPUT_HANDLE, saved);
        ::CloseHandle(writer);
        ::CloseHandle(reader);
    }
    for (DWORD event : {DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}})
        EXPECT_FALSE(host::sys::on_console_event(event)) << "event " << event;
}

// A run whose work directory another run holds waits until that run has
// let go of it, and creates no work file meanwhile; here this process is
// the other run.
TEST(WindowsLock, SecondRunWaitsUntilTheWorkDirectoryIsFree) {
    testenv::TempDir dir;
    dir.write("a.P22", modules::objectfile({named("M")}));
    std::optional<host::Session> holder(std::in_place, host::Config{});
    ASSERT_EQ(host::lock_directory(dir.path()), 0);
    testenv::Running second({"a"}, dir.path());
    // Long enough for the program to start under Wine and reach the lock.
    EXPECT_FALSE(second.wait_for(1500ms));
    EXPECT_FALSE(dir.exists("ZRBJWRK.DAT"));
    EXPECT_FALSE(dir.exists("ZRBJWRK.INX"));
    holder.reset();
    ASSERT_TRUE(second.wait_for(20s));
    EXPECT_EQ(second.code(), 0) << second.out();
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({named("M")}));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"NEWLIB.P22", "a.P22"}));
}

// A name's last part begins after its last separator, either of the two,
// or after the colon of a drive.
TEST(WindowsNames, LastPartBeginsAfterASeparatorOrTheDrive) {
    const struct {
        const char* name;
        size_t start;
    } cases[] = {
        {"a.P22", 0}, {"c:a.P22", 2}, {"c:\\dir\\a.P22", 7}, {"dir/sub\\a", 8}, {"c:", 2}, {"dir\\", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(host::name_start(c.name), c.start) << c.name;
}

// A full path is the system's, against the current drive and directory,
// with either separator taken as one and no separator at its end but the
// root's.
TEST(WindowsNames, FullPathIsTheSystemsWithoutATrailingSeparator) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    const std::string cwd = std::filesystem::current_path().string();
    const std::string parent = std::filesystem::current_path().parent_path().string();
    const std::string drive = cwd.substr(0, 2);
    const struct {
        std::string name, full;
    } rows[] = {
        {"new.lib", cwd + "\\new.lib"},
        {".\\a\\.\\b\\..\\new.lib", cwd + "\\a\\new.lib"},
        {"..\\new.lib", parent + "\\new.lib"},
        {"a/b/", cwd + "\\a\\b"},
        {drive + "\\x\\y\\..\\..\\..\\z", drive + "\\z"},
        {drive + "\\", drive + "\\"},
        {drive, cwd},
    };
    for (const auto& r : rows) EXPECT_EQ(host::full_path(r.name), r.full) << r.name;
}

// An object word with the drive of the current directory and no directory
// names the file in the current directory of that drive, as DOS reads it.
TEST(WindowsNames, DriveRelativeObjectWordIsFoundInTheDrivesCurrentDirectory) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("a.P22", modules::objectfile({named("X")}));
    const std::string drive = std::filesystem::current_path().string().substr(0, 2);
    ASSERT_EQ(drive[1], ':');
    const testenv::Result r = testenv::run_args({"=lib", drive + "a"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The word is folded to lower case, as every option word is.
    const std::string word = std::string(1, static_cast<char>(std::tolower(drive[0]))) + ":a.P22";
    EXPECT_NE(r.out.find("--  from file:  " + word + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("lib.P22"), e2e::library({named("X")}));
}

}  // namespace
