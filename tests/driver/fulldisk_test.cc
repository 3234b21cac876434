// Full disks and failing closes: what a run reports when a work file or the
// library cannot be written, on a real small file system and with injected
// faults, and that a run that fails never replaces an older library.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "driver/program.h"
#include "host/platform.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using e2e::kBanner;
using e2e::kEndOfJob;
using e2e::kHeader;
using modules::Module;

const std::string kOldLibrary = "an older library";
const std::string kData = "ZRBJWRK.DAT";
const std::string kIndex = "ZRBJWRK.INX";

// Record sizes of the two work files: a catalogue entry, and an index page
// of 26 items of a 12-character key.
constexpr int64_t kDataRecord = driver::kRecordSize;
constexpr int64_t kIndexRecord = (driver::kKeyLength + 5) * driver::kPageSize + 3;

// A procedure with the stamp 1993.02.16 10.30 and version 1.0.
Module proc(const std::string& name, size_t code = 0) {
    Module m;
    m.kind = 2;
    m.name = name;
    m.date = modules::dateword(1993, 2, 16);
    m.time = modules::timeword(10, 10, 30);
    m.code = modules::filler(code, static_cast<unsigned>(name.size() + code));
    return m;
}

// `count` procedures M000, M001, ... met in the order of their names, so
// that every one is new to the catalogue and the index grows page by page.
std::vector<Module> ascending(unsigned count) {
    std::vector<Module> ms;
    for (unsigned i = 0; i < count; ++i) {
        std::string digits = std::to_string(i);
        ms.push_back(proc("M" + std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits));
    }
    return ms;
}

// The listing lines of modules made by proc(), numbered from 1, with the
// column header again before every 60th line.
std::string listing(const std::vector<Module>& ms) {
    std::string text;
    for (size_t i = 0; i < ms.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        if ((i + 1) % 60 == 0) text += "\n" + kHeader + "\n\n";
        text += std::string(8 - number.size(), ' ') + number + "  PROCEDURE " + ms[i].name +
                "  1993.02.16:10.30   1.0  \n";
    }
    return text;
}

// The number of listing lines in a run's output.
size_t listed(const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("  PROCEDURE "); at != std::string::npos;
         at = out.find("  PROCEDURE ", at + 1))
        ++n;
    return n;
}

// What the writer prints before its listing, for a library `lib` in `dir`
// whose modules all come from a.P22.
std::string opening(const testenv::TempDir& dir, const std::string& lib) {
    return e2e::opening(e2e::fullname(dir, lib)) + "--  from file:  a.P22\n";
}

// The message of a code and its line end; codes outside the message table
// have none, and the next text follows on the same line.
std::string message(int code) { return code == 101 ? "Disk full\n" : ""; }

std::string storereport(int code, const std::string& file, int64_t record) {
    return "\n** KestaFile I/O Error " + std::to_string(code) + "   " + message(code) + "File " +
           file + "\n Record " + std::to_string(record) + "\n Program terminated.\n";
}

std::string filereport(int code, const std::string& file) {
    return "\n**  File I/O Error " + std::to_string(code) + "   " + message(code) + " File " +
           file + "\n Program terminated.\n";
}

// The record number a store report names; -1 without one.
int64_t reported_record(const std::string& out) {
    const std::string mark = "\n Record ";
    size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + mark.size()));
}

// The entries of a directory, sorted.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct Stored {
    int64_t size = 0;       // bytes in the file
    int64_t allocated = 0;  // bytes the file system gave it
};

Stored stored(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {-1, -1};
    return {st.st_size, int64_t{st.st_blocks} * 512};
}

// Failure messages name a table row by its `what`.
template <typename Case>
    requires requires(const Case& c) { c.what; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

template <typename Case>
std::string casename(const ::testing::TestParamInfo<Case>& info) {
    return info.param.what;
}

// ---------------------------------------------------------------------------
// A real small file system.

// A tmpfs of `pages` memory pages mounted on the fresh directory `dir` while
// it lives.  Mounting needs root; without it, or when the mount is refused,
// mounted() is false and why() says so.
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, unsigned pages) : dir_(dir) {
        fs::create_directory(dir_);
        if (::sysconf(_SC_PAGESIZE) != 4096) {
            why_ = "the cases are sized for 4096-byte pages";
            return;
        }
        if (::geteuid() != 0) {
            why_ = "mounting a small file system needs root";
            return;
        }
        const std::string options = "size=" + std::to_string(pages * 4096u);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // The bytes still free.
    int64_t room() const {
        struct statvfs s {};
        if (::statvfs(dir_.c_str(), &s) != 0) return -1;
        return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
    }

  private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

// The work files on a small file system.  With 600 names met in order the
// data file needs a new page every 19 or 20 records, while the index writes
// pages back during the build only once all its 28 buffers are in use, and
// the 28 pages it still holds when it is closed after the listing.  The
// sizes below run out in the data file, in a write-back during the build and
// in the close of the index.
struct WorkDiskCase {
    const char* what;
    unsigned pages;      // size of the work file system
    bool byenv;          // work directory from ZORBWORK, else from =lib-disk
    std::string fills;   // the work file that finds the disk full; empty: all fits
    bool afterlisting;   // the disk runs out after the whole listing
};

class WorkOnSmallDisk : public ::testing::TestWithParam<WorkDiskCase> {};

TEST_P(WorkOnSmallDisk, ReportsTheRecordThatDidNotFitAndKeepsTheOldLibrary) {
    const WorkDiskCase& c = GetParam();
    testenv::TempDir dir;
    const std::vector<Module> ms = ascending(600);
    dir.write("a.P22", modules::objectfile(ms));
    dir.write("lib.P22", kOldLibrary);
    SmallDisk disk(dir.at("disk"), c.pages);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();

    const std::vector<std::string> args =
        c.byenv ? std::vector<std::string>{"=lib", "a"} : std::vector<std::string>{"=lib-disk", "a"};
    const std::vector<std::string> env = c.byenv ? std::vector<std::string>{"ZORBWORK=disk"}
                                                 : std::vector<std::string>{};
    testenv::Result r = testenv::run_in(dir.path(), args, env);

    const std::string listingpart = opening(dir, "lib.P22") + listing(ms);
    if (c.fills.empty()) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, kBanner + listingpart + kEndOfJob);
        EXPECT_EQ(dir.read("lib.P22"), e2e::library(ms));
        EXPECT_EQ(entries(dir.at("disk")), std::vector<std::string>{});
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "disk", "lib.P22"}));
        return;
    }

    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(dir.read("lib.P22"), kOldLibrary);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "disk", "lib.P22"}));
    ASSERT_EQ(entries(dir.at("disk")), (std::vector<std::string>{kData, kIndex}));
    EXPECT_EQ(disk.room(), 0);

    const Stored data = stored(dir.at("disk/" + kData));
    const Stored index = stored(dir.at("disk/" + kIndex));
    const int64_t record = reported_record(r.out);
    // A record that fitted in part is taken back: both files hold whole
    // records only.
    EXPECT_EQ(data.size % kDataRecord, 0) << "data file of " << data.size << " bytes";
    EXPECT_EQ(index.size % kIndexRecord, 0) << "index file of " << index.size << " bytes";
    if (c.fills == kData) {
        // Records reach the data file one after the other: it holds the
        // records before the one that did not fit.
        EXPECT_EQ(record, data.size / kDataRecord) << "data file of " << data.size << " bytes";
    } else {
        EXPECT_EQ(data.size == (int64_t{600} + 1) * kDataRecord, c.afterlisting);
        // Index pages are written out of order, but every write inside the
        // pages the file was given fits: the page reported reaches beyond.
        EXPECT_GT((record + 1) * kIndexRecord, index.allocated)
            << "index file of " << index.size << " bytes in " << index.allocated;
        EXPECT_GE(record, 1);
    }
    EXPECT_EQ(r.out, kBanner + (c.afterlisting ? listingpart : "") +
                         storereport(101, "disk/" + c.fills, record));
}

INSTANTIATE_TEST_SUITE_P(
    FullDisk, WorkOnSmallDisk,
    ::testing::Values(WorkDiskCase{"DataFileInItsFirstPage", 2, false, kData, false},
                      WorkDiskCase{"DataFileHalfway", 14, true, kData, false},
                      WorkDiskCase{"DataFileNearItsEnd", 34, false, kData, false},
                      WorkDiskCase{"IndexPageEvictedInTheBuild", 25, false, kIndex, false},
                      WorkDiskCase{"IndexPageEvictedLateInTheBuild", 33, true, kIndex, false},
                      WorkDiskCase{"IndexClosedWithNoPageToSpare", 35, false, kIndex, true},
                      WorkDiskCase{"IndexClosedWithOnePageToSpare", 36, true, kIndex, true},
                      WorkDiskCase{"IndexClosedWithTwoPagesToSpare", 37, false, kIndex, true},
                      WorkDiskCase{"RoomForEverything", 38, false, "", true}),
    casename<WorkDiskCase>);

// The library on a small file system that already holds an older one, the
// work files elsewhere.  The modules are of different sizes, so that the
// disk runs out inside different ones; all of them fill seven pages but for
// one byte, which leaves no room for the stop mark.
const std::vector<size_t> kCodeSizes = {5000, 700, 3000, 9000, 1200, 2500, 4000, 2855};

struct LibDiskCase {
    const char* what;
    unsigned pages;     // size of the library's file system
    size_t failsin;     // the module in which the disk runs out; 0: none does
    bool stopmark;      // the disk runs out on the stop mark
};

class LibraryOnSmallDisk : public ::testing::TestWithParam<LibDiskCase> {};

TEST_P(LibraryOnSmallDisk, ListsOnlyTheModulesWrittenAndKeepsTheOldLibrary) {
    const LibDiskCase& c = GetParam();
    testenv::TempDir dir;
    std::vector<Module> ms;
    for (size_t i = 0; i < kCodeSizes.size(); ++i)
        ms.push_back(proc("L" + std::to_string(i + 1), kCodeSizes[i]));
    dir.write("a.P22", modules::objectfile(ms));
    SmallDisk disk(dir.at("disk"), c.pages);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    dir.write("disk/lib.P22", kOldLibrary);

    // Where the bytes of the library run out: module n fits when the
    // modules up to it do.
    const int64_t room = disk.room();
    std::vector<int64_t> ends;  // the library's size behind each module
    int64_t end = 0;
    for (const Module& m : ms) ends.push_back(end += static_cast<int64_t>(modules::module(m).size()));
    const size_t fitting = std::upper_bound(ends.begin(), ends.end(), room) - ends.begin();
    const bool stopmark = fitting == ms.size() && end + 2 > room;
    ASSERT_EQ(fitting, c.failsin ? c.failsin - 1 : ms.size()) << room << " bytes free";
    ASSERT_EQ(stopmark, c.stopmark) << room << " bytes free";

    testenv::Result r = testenv::run_in(dir.path(), {"=disk/lib", "a"});

    const std::vector<Module> written(ms.begin(), ms.begin() + static_cast<long>(fitting));
    const std::string listingpart = opening(dir, "disk/lib.P22") + listing(written);
    EXPECT_EQ(entries(dir.at("disk")), std::vector<std::string>{"lib.P22"});
    if (!c.failsin && !c.stopmark) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, kBanner + listingpart + kEndOfJob);
        EXPECT_EQ(dir.read("disk/lib.P22"), e2e::library(ms));
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "disk"}));
        return;
    }
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(listed(r.out), fitting) << room << " bytes free";
    EXPECT_EQ(r.out, kBanner + listingpart + filereport(101, "disk/lib.P22"));
    EXPECT_EQ(dir.read("disk/lib.P22"), kOldLibrary);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{kData, kIndex, "a.P22", "disk"}));
}

INSTANTIATE_TEST_SUITE_P(
    FullDisk, LibraryOnSmallDisk,
    ::testing::Values(LibDiskCase{"InTheFirstModule", 2, 1, false},
                      LibDiskCase{"InASmallModuleBehindALargeOne", 3, 3, false},
                      LibDiskCase{"InTheLargestModule", 5, 4, false},
                      LibDiskCase{"InTheSixthModule", 6, 6, false},
                      LibDiskCase{"InTheLastButOne", 7, 7, false},
                      LibDiskCase{"OnTheStopMark", 8, 0, true},
                      LibDiskCase{"RoomForEverything", 9, 0, false}),
    casename<LibDiskCase>);

// A library that fits under a file size limit far below the room the
// library's disk has: the space reserved ahead of the writes stays under the
// limit too (tmpfs refuses a reservation past it).
TEST(FileSizeLimit, LibraryThatFitsUnderTheLimitIsWritten) {
    testenv::TempDir dir;
    std::vector<Module> ms;
    for (int i = 1; i <= 5; ++i) ms.push_back(proc("L" + std::to_string(i), 13000));
    dir.write("a.P22", modules::objectfile(ms));
    SmallDisk disk(dir.at("disk"), 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    dir.write("disk/lib.P22", kOldLibrary);
    ASSERT_LT(e2e::library(ms).size(), 131072u);
    ASSERT_GT(e2e::library(ms).size(), 65000u);

    testenv::Running run({"=disk/lib", "a"}, dir.path(), testenv::Start{.filesize = 131072});
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(run.code(), 0) << run.out();
    EXPECT_EQ(run.out(), kBanner + opening(dir, "disk/lib.P22") + listing(ms) + kEndOfJob);
    EXPECT_EQ(dir.read("disk/lib.P22"), e2e::library(ms));
    EXPECT_EQ(entries(dir.at("disk")), std::vector<std::string>{"lib.P22"});
}

// ---------------------------------------------------------------------------
// Injected faults, in this process.

// How many records the work files have at the end of a whole run.
struct Layout {
    int64_t records = 0;  // data file, the header included
    int64_t pages = 0;    // index file, the header included
};

// A fault on the nth operation of a file; nth 0 and below count back from
// the last write of that file in a whole run (0: the last).  In a build of
// modules of different names each takes one new data record, and when no
// index page leaves the buffers each page is written once when the index is
// closed: the headers are written at the creation and again at the close,
// so a file is written its record count + 1 times.
struct FaultCase {
    const char* what;
    unsigned modules;
    host::Op op;
    std::string file;
    int nth;
    int error;
    uint32_t limit;  // the bytes the write moves before it fails
    int code;
    bool afterlisting;  // the fault comes after the whole listing
    int64_t record;     // the record reported; -1: the one the file ends in
};

class FullDiskRun : public ::testing::Test {
  protected:
    testenv::Result run(const std::vector<host::Fault>& faults) {
        testenv::InDir in(dir.path());
        host::Config config;
        config.args = {"=lib", "a"};
        config.faults = faults;
        return testenv::run(std::move(config));
    }
    // The work files of a whole run, as a run whose rename is refused leaves
    // them (after everything else was done).
    Layout layout() {
        testenv::Result r = run({host::Fault{host::Op::rename, "lib.P22", 1, 1, EACCES, 0}});
        EXPECT_EQ(r.code, 5) << r.out;
        Layout l{stored(dir.at(kData)).size / kDataRecord, stored(dir.at(kIndex)).size / kIndexRecord};
        fs::remove(dir.at(kData));
        fs::remove(dir.at(kIndex));
        return l;
    }

    testenv::TempDir dir;
};

class InjectedFault : public FullDiskRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFault, ReportsTheFailureAndLeavesTheOldLibrary) {
    const FaultCase& c = GetParam();
    const std::vector<Module> ms = ascending(c.modules);
    dir.write("a.P22", modules::objectfile(ms));
    dir.write("lib.P22", kOldLibrary);
    const bool work = c.file == kData || c.file == kIndex;
    unsigned nth = static_cast<unsigned>(c.nth);
    if (c.nth <= 0) {
        const Layout l = layout();
        ASSERT_EQ(l.records, int64_t{c.modules} + 1);
        ASSERT_LE(l.pages - 1, driver::kPageBuffers);
        nth = static_cast<unsigned>((c.file == kData ? l.records : l.pages) + 1 + c.nth);
    }

    testenv::Result r = run({host::Fault{c.op, c.file, nth, 1, c.error, c.limit}});

    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(dir.read("lib.P22"), kOldLibrary);
    // The work files made so far are left closed, and nothing else.
    std::vector<std::string> others = dir.list();
    std::erase_if(others, [](const std::string& n) { return n == kData || n == kIndex; });
    EXPECT_EQ(others, (std::vector<std::string>{"a.P22", "lib.P22"}));
    EXPECT_TRUE(dir.exists(kData));
    EXPECT_FALSE(driver::runstate().data.file.is_open());
    EXPECT_FALSE(driver::runstate().index.file.is_open());
    std::string report = filereport(c.code, c.file);
    if (work) {
        // A failed write leaves the records before it and nothing of itself,
        // even where it moved some of its bytes.
        const int64_t recsize = c.file == kData ? kDataRecord : kIndexRecord;
        const int64_t size = stored(dir.at(c.file)).size;
        EXPECT_EQ(size % recsize, 0) << c.file << " of " << size << " bytes";
        int64_t record = c.record;
        if (record < 0) record = size / recsize;
        report = storereport(c.code, c.file, record);
    }
    EXPECT_EQ(r.out, kBanner + (c.afterlisting ? opening(dir, "lib.P22") + listing(ms) : "") + report);
}

constexpr host::Op kWrite = host::Op::write;
constexpr host::Op kClose = host::Op::close;

INSTANTIATE_TEST_SUITE_P(
    FullDisk, InjectedFault,
    ::testing::Values(
        // During the build.
        FaultCase{"DataHeaderAtCreation", 40, kWrite, kData, 1, ENOSPC, 0, 101, false, 0},
        FaultCase{"DataRecordMidway", 40, kWrite, kData, 21, ENOSPC, 0, 101, false, -1},
        FaultCase{"DataRecordShortWrite", 40, kWrite, kData, 33, 0, 100, 101, false, -1},
        // A file size limit that falls inside a record: still a record not
        // written whole.
        FaultCase{"DataRecordAtTheFileSizeLimit", 40, kWrite, kData, 12, EFBIG, 30, 101, false, -1},
        // A write that stores no whole record is a full disk, whatever failed.
        FaultCase{"DataRecordInputOutputError", 40, kWrite, kData, 8, EIO, 0, 101, false, -1},
        FaultCase{"IndexHeaderAtCreation", 40, kWrite, kIndex, 1, ENOSPC, 0, 101, false, 0},
        FaultCase{"IndexFirstPageEvicted", 600, kWrite, kIndex, 2, ENOSPC, 0, 101, false, -1},
        FaultCase{"IndexPageEvictedShortWrite", 600, kWrite, kIndex, 5, 0, 1, 101, false, -1},
        // After the listing: each comes before the library takes its name.
        FaultCase{"DataHeaderAtTheClose", 40, kWrite, kData, 0, ENOSPC, 0, 101, true, 0},
        FaultCase{"DataFileClose", 40, kClose, kData, 1, EIO, 0, 29, true, 0},
        FaultCase{"IndexPageAtTheClose", 40, kWrite, kIndex, 3, ENOSPC, 0, 101, true, -1},
        FaultCase{"IndexLastPageShortWrite", 40, kWrite, kIndex, -1, 0, 200, 101, true, -1},
        FaultCase{"IndexHeaderAtTheClose", 40, kWrite, kIndex, 0, EIO, 0, 101, true, 0},
        FaultCase{"IndexFileClose", 40, kClose, kIndex, 1, EIO, 0, 29, true, 0},
        FaultCase{"LibraryClose", 40, kClose, "lib.P22", 1, EIO, 0, 29, true, 0},
        // The first close of the object file ends its walk in the build, the
        // second is the writer's.
        FaultCase{"ObjectFileCloseAfterTheListing", 40, kClose, "a.P22", 2, EIO, 0, 29, true,
                  0}),
    casename<FaultCase>);

TEST_F(FullDiskRun, NormalEndPutsTheNewLibraryInPlaceAndRemovesTheWorkFiles) {
    const std::vector<Module> ms = ascending(40);
    dir.write("a.P22", modules::objectfile(ms));
    dir.write("lib.P22", kOldLibrary);

    testenv::Result r = run({});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBanner + opening(dir, "lib.P22") + listing(ms) + kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), e2e::library(ms));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.P22", "lib.P22"}));
}

}  // namespace
