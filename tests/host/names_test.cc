// Case-insensitive name resolution, the DOS result codes of opens and
// creates, full paths, and deleting and renaming by name.
#include "host/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "host/files.h"
#include "host/platform.h"
#include "support/testenv.h"
#ifndef _WIN32
#include "support/disks.h"
#endif

namespace fs = std::filesystem;

namespace {

struct ResolveCase {
    std::vector<std::string> on_disk;  // files; a trailing "/" makes a directory
    std::string asked;
    std::string found;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, FindsTheEntryTheWayDosSeesIt) {
    const ResolveCase& c = GetParam();
    testenv::TempDir dir;
    for (const std::string& entry : c.on_disk) {
        if (entry.back() == '/')
            fs::create_directories(dir.at(entry));
        else
            dir.write(entry, entry);
    }
    // Windows finds a name whatever its case: it takes the name as written.
#ifdef _WIN32
    const std::string& found = c.asked;
#else
    const std::string& found = c.found;
#endif
    int error = -1;
    EXPECT_EQ(host::resolve(dir.at(c.asked), error), dir.at(found));
    EXPECT_EQ(error, 0);
    // A relative name resolves the same way from inside the directory.
    testenv::InDir in(dir.path());
    EXPECT_EQ(host::resolve(c.asked, error), found);
    EXPECT_EQ(error, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Resolve,
    ::testing::Values(
        ResolveCase{{"FOO.P22"}, "foo.p22", "FOO.P22"},
        ResolveCase{{"FOO.P22"}, "FOO.p22", "FOO.P22"},
        ResolveCase{{"FOO.P22"}, "FOO.P22", "FOO.P22"},
        // Several entries equal ignoring case: the first by byte value.
        ResolveCase{{"foo.P22", "Foo.p22", "FOO.P22"}, "foo.p22", "FOO.P22"},
        ResolveCase{{"foo.P22", "Foo.p22", "fOO.p22"}, "FOO.P22", "Foo.p22"},
        // An exact entry wins over one that sorts before it.
        ResolveCase{{"FOO.P22", "foo.p22"}, "foo.p22", "foo.p22"},
        // Nothing matches: the name as written.
        ResolveCase{{"FOO.P22"}, "foo.t22", "foo.t22"},
        ResolveCase{{"FOO.P22"}, "fo.p22", "fo.p22"},
        // Every component of the path is resolved.
        ResolveCase{{"Sub/Deeper/", "Sub/Deeper/Obj.P22"}, "sub/DEEPER/obj.p22",
                    "Sub/Deeper/Obj.P22"},
        ResolveCase{{"Sub/"}, "SUB/new.p22", "Sub/new.p22"},
        ResolveCase{{"Sub/"}, "sub/./x/../obj", "Sub/./x/../obj"},
        ResolveCase{{"lib/", "LIB.p22"}, "Lib.P22", "LIB.p22"}));

TEST(Names, CreateUsesTheSpellingOfAnExistingFileOrTheNameAsWritten) {
    testenv::TempDir dir;
    fs::create_directory(dir.at("Out"));
    dir.write("Out/OLD.P22", "old contents");
    testenv::InDir in(dir.path());
    for (const char* name : {"out/old.p22", "OUT/NeW.T22"}) {
        host::ByteFile f;
        f.assign(name);
        f.create();
        EXPECT_EQ(host::take_ioresult(), 0) << name;
        f.close();
    }
    EXPECT_EQ(dir.read("Out/OLD.P22"), "");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.at("Out")))
        entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"NeW.T22", "OLD.P22"}));
}

struct CodeCase {
    const char* what;
    const char* name;
    bool create;
    uint16_t code;
};

class OpenCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(OpenCode, GivesTheDosResultCode) {
    const CodeCase& c = GetParam();
    testenv::TempDir dir;
    dir.write("plain", "x");
    fs::create_directory(dir.at("adir"));
    testenv::InDir in(dir.path());
    host::ByteFile f;
    f.assign(c.name);
    c.create ? f.create() : f.open_read();
    EXPECT_EQ(host::take_ioresult(), c.code);
    EXPECT_FALSE(f.is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenCode,
    ::testing::Values(CodeCase{"missing_file", "nofile", false, 2},
                      CodeCase{"missing_file_in_a_subdirectory", "adir/nofile", false, 2},
                      CodeCase{"missing_directory", "nodir/x", false, 3},
                      CodeCase{"path_through_a_regular_file", "plain/x", false, 3},
                      CodeCase{"a_directory", "adir", false, 5},
                      CodeCase{"a_directory_trailing_slash", "adir/", false, 5},
                      CodeCase{"create_in_a_missing_directory", "nodir/x", true, 3},
                      CodeCase{"create_through_a_regular_file", "plain/x", true, 3},
                      CodeCase{"create_over_a_directory", "ADIR", true, 5}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Names, NameTooLongIsPathNotFound) {
    host::ByteFile f;
    f.assign(std::string(300, 'n'));
    f.open_read();
    EXPECT_EQ(host::take_ioresult(), 3);
}

// File modes, root's rights and symbolic links are POSIX's; so are the
// listings that a case-blind lookup reads (Windows reads none).
#ifndef _WIN32

TEST(Names, NoPermissionIsAccessDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, which bypasses file permissions";
    testenv::TempDir dir;
    dir.write("locked", "x");
    fs::create_directory(dir.at("ro"));
    ::chmod(dir.at("locked").c_str(), 0);
    ::chmod(dir.at("ro").c_str(), 0555);
    host::ByteFile f;
    f.assign(dir.at("locked"));
    f.open_read();
    EXPECT_EQ(host::take_ioresult(), 5);
    f.assign(dir.at("ro/new"));
    f.create();
    EXPECT_EQ(host::take_ioresult(), 5);
}

#endif  // !_WIN32

TEST(Names, DosCodeOfEachHostError) {
    struct Row {
        int error;
        bool writing;
        uint16_t code;
    };
    const Row rows[] = {
        {0, false, 0},          {ENOENT, false, 2},       {ENOTDIR, false, 3},
        {ENAMETOOLONG, false, 3}, {EMFILE, false, 4},     {ENFILE, false, 4},
        {EACCES, false, 5},     {EPERM, false, 5},        {EROFS, true, 5},
        {EISDIR, false, 5},     {EBADF, false, 6},        {EBADF, true, 6},
        {ENOSPC, true, 101},    {EIO, false, 30},
        {EIO, true, 29},        {EINVAL, false, 5},       {EFBIG, true, 5},
#ifdef EDQUOT
        {EDQUOT, true, 101},
#endif
    };
    for (const Row& r : rows)
        EXPECT_EQ(host::dos_code(r.error, r.writing), r.code)
            << "errno " << r.error << (r.writing ? " writing" : " reading");
}

#ifndef _WIN32

TEST(Names, FullPathResolvesDotsLexically) {
    testenv::TempDir dir;
    fs::create_directories(dir.at("real/inner"));
    fs::create_directory_symlink(dir.at("real/inner"), dir.at("link"));
    testenv::InDir in(dir.path());
    const std::string cwd = fs::current_path().string();
    const std::string parent = fs::current_path().parent_path().string();
    struct Row {
        std::string name, full;
    };
    const Row rows[] = {
        {"new.lib", cwd + "/new.lib"},
        {"./a/./b/../new.lib", cwd + "/a/new.lib"},
        {"../new.lib", parent + "/new.lib"},
        // The link is not followed: its ".." is the directory holding the link.
        {"link/../new.lib", cwd + "/new.lib"},
        {"/x/y/../../../z", "/z"},
        {"/x//y/", "/x/y"},
        {"/", "/"},
    };
    for (const Row& r : rows) EXPECT_EQ(host::full_path(r.name), r.full) << r.name;
}

#endif  // !_WIN32

TEST(Names, EraseAndRenameResolveNamesAndGiveDosCodes) {
    testenv::TempDir dir;
    dir.write("OLD.LIB", "old");
    dir.write("Tmp.Lib", "new");
    fs::create_directory(dir.at("adir"));
    testenv::InDir in(dir.path());

    // The rename replaces the older file under that file's own spelling, and
    // puts the directory that holds it on the disk, only when it succeeds.
    const uint64_t synced = host::io_stats().dirsyncs;
    EXPECT_EQ(host::rename_file("tmp.lib", "old.lib"), 0);
    EXPECT_EQ(host::io_stats().dirsyncs, synced + 1);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"OLD.LIB", "adir"}));
    EXPECT_EQ(dir.read("OLD.LIB"), "new");
    dir.write("Other", "o");
    EXPECT_EQ(host::rename_file("other", "nodir/x"), 3);
    EXPECT_EQ(host::rename_file("missing", "x"), 2);
    EXPECT_EQ(host::rename_file("nodir/missing", "x"), 3);
    EXPECT_EQ(host::io_stats().dirsyncs, synced + 1);

    EXPECT_EQ(host::erase("old.lib"), 0);
    EXPECT_EQ(host::erase("old.lib"), 2);
    EXPECT_EQ(host::erase("nodir/x"), 3);
    EXPECT_EQ(host::erase("ADIR"), 5);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Other", "adir"}));
}

#ifndef _WIN32

// A directory that must be read to find a name ignoring case, and cannot
// be, fails the lookup instead of leaving the name as written.
TEST(Names, LookupThatCannotReadTheDirectoryFails) {
    testenv::TempDir dir;
    dir.write("OLD.LIB", "old");
    testenv::InDir in(dir.path());
    host::Config config;
    config.faults = {{host::Op::list, "old.lib", 1, 0, EMFILE, 0}};
    host::Session session(config);
    int error = 0;
    host::resolve("old.lib", error);
    EXPECT_EQ(error, EMFILE);
    // An exact name needs no listing.
    EXPECT_EQ(host::resolve("OLD.LIB", error), "OLD.LIB");
    EXPECT_EQ(error, 0);
    // Nor does a name in a directory that does not exist.
    EXPECT_EQ(host::resolve("nodir/old.lib", error), "nodir/old.lib");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(host::erase("old.lib"), 4);
    EXPECT_EQ(host::rename_file("OLD.LIB", "old.lib"), 4);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"OLD.LIB"});
}

// What a lookup remembers of a directory never hides a change to it: one
// made by another process (which moves the directory's time on), or one
// made by this program at once after the lookup.
TEST(Names, LookupsSeeEveryChangeOfTheDirectory) {
    testenv::TempDir dir;
    dir.write("Foo.P22", "x");
    testenv::InDir in(dir.path());
    int error = 0;
    // Past the clock tick of the change, so that the listing is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(host::resolve("foo.p22", error), "Foo.P22");
    EXPECT_EQ(host::resolve("FOO.p22", error), "Foo.P22");

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::rename("Foo.P22", "FOO.P22"), 0);  // another process's change
    EXPECT_EQ(host::resolve("foo.p22", error), "FOO.P22");

    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(host::resolve("foo.p22", error), "FOO.P22");
    // This program's own changes, at once: a new entry that sorts first, a
    // rename, a removal.
    host::ByteFile f;
    f.assign("Bar.P22", "BAR.P22");
    f.create();
    f.close();
    EXPECT_EQ(host::resolve("bar.p22", error), "BAR.P22");
    EXPECT_EQ(host::rename_file("bar.p22", "Baz.P22"), 0);
    EXPECT_EQ(host::resolve("baz.p22", error), "Baz.P22");
    EXPECT_EQ(host::resolve("bar.p22", error), "bar.p22");
    EXPECT_EQ(host::erase("FOO.P22"), 0);
    EXPECT_EQ(host::resolve("foo.p22", error), "foo.p22");
    EXPECT_EQ(error, 0);
}

// What a lookup remembers of a directory never hides a change that another
// process made to it, also when the directory's time does not show the
// change.  Each case looks a name up (which keeps the directory's listing),
// changes the directory behind the program's back, and looks up again.
struct HiddenChangeCase {
    const char* what;
    std::vector<std::string> before;  // the files of the directory
    std::string first, firstfound;    // the lookup that keeps the listing
    std::string from, to;             // the change: `to` renamed from `from`, or made
    std::string asked, found;         // the lookup after the change
};

const HiddenChangeCase kHiddenChanges[] = {
    // The name as written is there now, beside the spelling found before.
    {"AddedAsWrittenBesideAnotherSpelling", {"X.P22"}, "x.P22", "X.P22", "", "x.P22", "x.P22",
     "x.P22"},
    // A name the listing did not have.
    {"AddedInAnotherSpelling", {"Foo.P22"}, "foo.p22", "Foo.P22", "", "Y.P22", "y.P22", "Y.P22"},
    // The entry the listing gave is gone under another spelling.
    {"FoundEntryRenamed", {"X.P22"}, "x.P22", "X.P22", "X.P22", "X.p22", "x.P22", "X.p22"},
};

void PrintTo(const HiddenChangeCase& c, std::ostream* os) { *os << c.what; }

class HiddenChange
    : public ::testing::TestWithParam<std::tuple<testenv::Unmoved, HiddenChangeCase>> {};

TEST_P(HiddenChange, IsSeenByTheNextLookup) {
    const auto& [how, c] = GetParam();
    testenv::TempDir top;
    testenv::UnmovedDir dir(how, top.path());
    if (!dir.ready()) GTEST_SKIP() << dir.why();
    host::forget_listings();
    for (int attempt = 0; attempt < 5; ++attempt) {
        dir.begin();
        const std::string at = dir.path() + "/";
        for (const std::string& f : c.before) testenv::put_file(at + f, f);
        dir.settle();
        int error = -1;
        ASSERT_EQ(host::resolve(at + c.first, error), at + c.firstfound);
        ASSERT_EQ(error, 0);
        const bool unseen = dir.change([&] {
            if (c.from.empty())
                testenv::put_file(at + c.to, "new");
            else
                fs::rename(at + c.from, at + c.to);
        });
        if (!unseen) continue;
        EXPECT_EQ(host::resolve(at + c.asked, error), at + c.found);
        EXPECT_EQ(error, 0);
        return;
    }
    FAIL() << "the change never fell within the second of the directory's time";
}

INSTANTIATE_TEST_SUITE_P(
    Names, HiddenChange,
    ::testing::Combine(::testing::Values(testenv::Unmoved::whole_seconds, testenv::Unmoved::put_back),
                       ::testing::ValuesIn(kHiddenChanges)),
    [](const auto& info) {
        return std::string(testenv::unmoved_name(std::get<0>(info.param))) +
               std::get<1>(info.param).what;
    });

#endif  // !_WIN32

}  // namespace
