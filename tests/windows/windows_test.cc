// What Windows does by means of its own: a library another program holds
// open, and the key wait answered by redirected input.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include "host/names.h"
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

std::wstring wide(const std::string& text) {
    std::wstring w(text.size(), L'\0');
    w.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                       w.data(), static_cast<int>(w.size()))));
    return w;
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
        const HANDLE held = ::CreateFileW(wide(dir.at("lib.P22")).c_str(), GENERIC_READ, share, nullptr,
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
