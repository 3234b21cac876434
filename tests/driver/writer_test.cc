// The library writer in whole runs: what it prints, the library it leaves and
// the files around it, at a normal end and at every way its phase can fail.
#include "driver/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/program.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/services.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/forwarding.h"
#include "support/testenv.h"
#ifndef _WIN32
#include "support/disks.h"
#endif

namespace {

namespace fs = std::filesystem;
using modules::Module;

using e2e::fullname;
using e2e::kBanner;
using e2e::kEndOfJob;
using e2e::opening;
const std::string kStop = testenv::bytes({0, 0});
const std::vector<std::string> kWorkFiles = {"ZRBJWRK.DAT", "ZRBJWRK.INX"};

std::string from(const std::string& name) { return "--  from file:  " + name + "\n"; }

// A procedure with the stamp 1993.02.16 10.30 and version 1.0, its code
// made from `seed` so that equal modules of different files differ in bytes.
Module proc(const std::string& name, unsigned seed = 0, size_t code = 100) {
    Module m;
    m.kind = 2;
    m.name = name;
    m.date = modules::dateword(1993, 2, 16);
    m.time = modules::timeword(10, 10, 30);
    m.code = modules::filler(code, seed);
    return m;
}

// The listing line of a module made by proc() (names of up to 4 characters,
// numbers below 10).
std::string procline(int number, const std::string& name) {
    return std::string(7, ' ') + std::to_string(number) + "  PROCEDURE " + name +
           "  1993.02.16:10.30   1.0  \n";
}

std::vector<std::string> with_work_files(std::vector<std::string> names) {
    names.insert(names.end(), kWorkFiles.begin(), kWorkFiles.end());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the whole program in this process, in the current directory.
testenv::Result run(const std::vector<std::string>& args,
                    const driver::Phases& phases = driver::standard_phases(),
                    const std::vector<host::Fault>& faults = {},
                    std::optional<uint64_t> memory = {}) {
    testenv::Result r;
    host::Config config;
    config.args = args;
    config.input = "";
    config.output = &r.out;
    config.faults = faults;
    config.memory = memory;
    r.code = driver::zorbjoin(std::move(config), phases);
    return r;
}

// The standard phases with `change` done to the object files between the
// catalogue build and the writer.
driver::Phases changed_between(std::function<void()> change) {
    driver::Phases p = driver::standard_phases();
    p.build = [build = p.build, change] {
        build();
        change();
    };
    return p;
}

// What a run with `args` has taken from its memory budget when the writer
// starts: the store's buffers and the object-list entries.  The probe run
// writes no library; the work files it leaves are made anew by the next run.
uint64_t taken_before_writer(const std::vector<std::string>& args) {
    constexpr uint64_t kBudget = uint64_t{1} << 24;
    uint64_t left = 0;
    driver::Phases phases = driver::standard_phases();
    phases.write = [&left] { left = host::largest_free(); };
    EXPECT_EQ(run(args, phases, {}, kBudget).code, 0);
    return kBudget - left;
}

// Failure messages name a table row by its `what`.
template <typename Case>
    requires requires(const Case& c) { c.what; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// ---------------------------------------------------------------------------
// Normal runs through the built program.

TEST(WriterRun, ListsAndCopiesTheKeptModulesInRecordOrder) {
    testenv::TempDir dir;
    Module z1;
    z1.kind = 1;
    z1.name = "Z1";
    z1.date = modules::dateword(1993, 2, 16);
    z1.time = modules::timeword(10, 10, 30);
    z1.rest = "RST";
    z1.code = modules::filler(300, 1);  // two pages of 256
    z1.externals = {{"SIN", {{1, 2}}, {{3, 4}, {5, 6}}}};
    z1.links = 2;
    Module a1;
    a1.kind = 3;
    a1.name = "A1";
    a1.params = {{7, 8}};
    a1.date = modules::dateword(1993, 2, 10);
    a1.time = modules::timeword(10, 9, 0);
    a1.version = 0x0203;
    a1.code = modules::filler(20, 2);
    Module sum;
    sum.kind = 0;
    sum.code = modules::filler(30, 3);
    // The same module as a1 (equal name and parameters), met later: it is
    // kept, in a1's place.
    Module a1b = a1;
    a1b.date = modules::dateword(1993, 3, 1);
    a1b.time = modules::timeword(10, 8, 5);
    a1b.version = 0x0204;
    a1b.code = modules::filler(40, 4);
    a1b.externals = {{"COS", {}, {{9, 9}}}};
    dir.write("a.p22", modules::objectfile({z1, sum, a1}));
    dir.write("b.p22", modules::objectfile({a1b}));

    testenv::Result r = testenv::run_in(dir.path(), {"a", "b"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "NEWLIB.P22")) + from("a.P22") +
                         "       1  PROGRAM   Z1  1993.02.16:10.30   1.0  \n" + from("b.P22") +
                         "       2  FUNCTION  A1  1993.03.01:08.05   2.4  \n" + kEndOfJob);
    EXPECT_EQ(dir.read("NEWLIB.P22"), modules::module(z1) + modules::module(a1b) + kStop);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"NEWLIB.P22", "a.p22", "b.p22"}));
}

TEST(WriterRun, DateOptionShowsInTheFirstLine) {
    testenv::TempDir dir;
    dir.write("a.p22", modules::objectfile({proc("P")}));

    testenv::Result r = testenv::run_in(dir.path(), {"/DATE", "=lib", "a"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22"), true) + from("a.P22") +
                         procline(1, "P") + kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), modules::module(proc("P")) + kStop);
}

struct EmptyCase {
    const char* what;
    std::string objectfile;
};

class WriterEmptyCatalogue : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(WriterEmptyCatalogue, GivesTheHeaderBlockAndALibraryOfTheStopMarkAlone) {
    testenv::TempDir dir;
    dir.write("a.p22", GetParam().objectfile);

    testenv::Result r = testenv::run_in(dir.path(), {"=lib", "a"});

    EXPECT_EQ(r.code, 0);
    // No record, so no file is opened and announced either.
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), kStop);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.p22", "lib.P22"}));
}

Module summodule(unsigned seed) {
    Module m;
    m.kind = 0;
    m.code = modules::filler(50, seed);
    m.links = 1;
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterEmptyCatalogue,
    ::testing::Values(EmptyCase{"OnlySumModules",
                                modules::objectfile({summodule(1), summodule(2)})},
                      EmptyCase{"EmptyObjectFile", ""}),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.what); });

TEST(WriterRun, AnnouncesEveryChangeOfSourceFileInRecordOrder) {
    testenv::TempDir dir;
    // Records by first appearance: P Q R S T.  After the replacements P and R
    // live in b, S in c, Q and T in a, so the writer goes b a b c a.
    dir.write("a.p22", modules::objectfile({proc("P", 1), proc("Q", 2), proc("R", 3),
                                            proc("S", 4), proc("T", 5)}));
    dir.write("b.p22", modules::objectfile({proc("P", 11), proc("R", 13)}));
    dir.write("c.p22", modules::objectfile({proc("S", 24)}));

    testenv::Result r = testenv::run_in(dir.path(), {"=lib", "a", "b", "c"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("b.P22") +
                         procline(1, "P") + from("a.P22") + procline(2, "Q") + from("b.P22") +
                         procline(3, "R") + from("c.P22") + procline(4, "S") + from("a.P22") +
                         procline(5, "T") + kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), modules::module(proc("P", 11)) + modules::module(proc("Q", 2)) +
                                       modules::module(proc("R", 13)) +
                                       modules::module(proc("S", 24)) +
                                       modules::module(proc("T", 5)) + kStop);
}

TEST(WriterRun, LibraryNamedAmongItsObjectFilesIsRebuiltFromItsOldContents) {
    testenv::TempDir dir;
    dir.write("a.p22", modules::objectfile({proc("X", 1)}));
    dir.write("b.p22", modules::objectfile({proc("Y", 2)}));
    dir.write("c.p22", modules::objectfile({proc("Y", 3), proc("Z", 4)}));
    ASSERT_EQ(testenv::run_in(dir.path(), {"=lib", "a", "b"}).code, 0);
    ASSERT_EQ(dir.read("lib.P22"),
              modules::module(proc("X", 1)) + modules::module(proc("Y", 2)) + kStop);

    testenv::Result r = testenv::run_in(dir.path(), {"=lib", "lib", "c"});

    EXPECT_EQ(r.code, 0);
    // The library is read under its own name while its new contents go to a
    // file of another name.
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("lib.P22") +
                         procline(1, "X") + from("c.P22") + procline(2, "Y") + procline(3, "Z") +
                         kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), modules::module(proc("X", 1)) + modules::module(proc("Y", 3)) +
                                       modules::module(proc("Z", 4)) + kStop);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.p22", "b.p22", "c.p22", "lib.P22"}));
}

TEST(WriterRun, ExistingLibraryOfAnotherCaseIsReplacedNotDuplicated) {
    testenv::TempDir dir;
    dir.write("a.p22", modules::objectfile({proc("X")}));
    dir.write("lib.p22", "an older library");

    testenv::Result r = testenv::run_in(dir.path(), {"=lib", "a"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("lib.p22"), modules::module(proc("X")) + kStop);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.p22", "lib.p22"}));
}

TEST(WriterRun, LibraryThatCannotBeCreatedEndsTheOpenLineWithTheReport) {
    testenv::TempDir dir;
    dir.write("a.p22", modules::objectfile({proc("X")}));

    testenv::Result r = testenv::run_in(dir.path(), {"=nodir/lib", "a"});

    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, kBanner + "\n--   ZORBJOIN \n**  File I/O Error 3   Path not found\n"
                               " File nodir/lib.P22\n Program terminated.\n");
    EXPECT_EQ(dir.list(), with_work_files({"a.p22"}));
}

// ---------------------------------------------------------------------------
// The copy buffer.

TEST(CopyBuffer, TakesWhatFreeMemoryAllowsBetween2048And16384) {
    const struct {
        uint64_t free;
        uint32_t size;
    } cases[] = {{uint64_t{1} << 40, 16384}, {16384, 16384}, {16383, 15360}, {5000, 4096},
                 {3072, 3072},             {2048, 2048},   {2047, 2048},   {0, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(driver::copybuffer_size(c.free), c.size) << "free memory " << c.free;
}

struct BudgetCase {
    const char* what;
    uint64_t left;   ///< free memory when the writer starts
    int code;
    uint32_t buffer;  ///< what the writer took, for a normal end
};

class WriterBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(WriterBudget, SizesTheCopyBufferOrEndsWithHeapOverflow) {
    const BudgetCase& c = GetParam();
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("a.p22", modules::objectfile({proc("X")}));
    const std::vector<std::string> args = {"=lib", "a"};
    uint64_t taken = 0;
    driver::Phases phases = driver::standard_phases();
    phases.write = [write = phases.write, &taken] {
        uint64_t before = host::largest_free();
        write();
        taken = before - host::largest_free();
    };

    testenv::Result r = run(args, phases, {}, taken_before_writer(args) + c.left);

    EXPECT_EQ(r.code, c.code);
    if (c.code == 0) {
        EXPECT_EQ(taken, c.buffer);
        EXPECT_EQ(dir.read("lib.P22"), modules::module(proc("X")) + kStop);
    } else {
        // The buffer is taken before anything is printed or created.
        EXPECT_EQ(r.out, kBanner +
                             "**  Called from ZORBJOIN:   \n"
                             "*** Runtime error ( 203): Heap overflow,  called from 0004:0120\n"
                             " Program terminated.\n");
        EXPECT_EQ(dir.list(), with_work_files({"a.p22"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterBudget,
    ::testing::Values(BudgetCase{"LessThan2048", 2047, 203, 0},
                      BudgetCase{"Exactly2048", 2048, 0, 2048},
                      BudgetCase{"Room5000", 5000, 0, 4096},
                      BudgetCase{"Plenty", 1 << 20, 0, 16384}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.what); });

struct ChunkCase {
    const char* what;
    std::optional<uint64_t> left;    ///< free memory when the writer starts; none: unlimited
    std::vector<uint32_t> chunks;    ///< how the code block must be cut
};

class WriterChunks : public ::testing::TestWithParam<ChunkCase> {};

// A procedure whose 40000-byte code block follows 48 bytes of head and
// stamp; the only writes to the library that move more than the 44-byte head
// are the chunks of the code block.
const Module kBig = proc("BIG", 5, 40000);

std::vector<uint32_t> copied(const std::vector<host::Traced>& trace) {
    std::vector<uint32_t> sizes;
    for (const host::Traced& t : trace)
        if (t.op == host::Op::write && t.name == "lib.P22" && t.count > 44) sizes.push_back(t.count);
    return sizes;
}

TEST_P(WriterChunks, CopiesA40000ByteCodeBlockInChunksOfTheBufferSize) {
    const ChunkCase& c = GetParam();
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("big.p22", modules::objectfile({kBig}));
    const std::vector<std::string> args = {"=lib", "big"};
    std::vector<host::Traced> trace;
    testenv::Result r;
    host::Config config;
    config.args = args;
    config.input = "";
    config.output = &r.out;
    config.trace = &trace;
    if (c.left) config.memory = taken_before_writer(args) + *c.left;
    r.code = driver::zorbjoin(std::move(config));

    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(copied(trace), c.chunks);
    EXPECT_EQ(dir.read("lib.P22"), e2e::library({kBig}));
}

std::vector<uint32_t> chunks(uint32_t size, size_t whole, uint32_t rest) {
    std::vector<uint32_t> sizes(whole, size);
    sizes.push_back(rest);
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterChunks,
    ::testing::Values(ChunkCase{"Buffer16384", {}, chunks(16384, 2, 7232)},
                      ChunkCase{"Buffer4096", 5000, chunks(4096, 9, 3136)},
                      ChunkCase{"Buffer2048", 2048, chunks(2048, 19, 1088)}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.what); });

// A chunk that reaches the library only in part would leave it damaged: the
// short write is a run-time error and the older library stays.
TEST(WriterShortWrite, ChunkNotWrittenWholeIsRuntimeError101) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("big.p22", modules::objectfile({kBig}));
    dir.write("lib.p22", "an older library");
    std::vector<host::Traced> trace;
    host::Config clean;
    clean.args = {"=lib", "big"};
    clean.trace = &trace;
    ASSERT_EQ(testenv::run(std::move(clean)).code, 0);
    dir.write("lib.p22", "an older library");
    // The nth write to the library is the second chunk of the code block.
    unsigned nth = 0, chunks = 0;
    for (const host::Traced& t : trace) {
        if (t.op != host::Op::write || t.name != "lib.P22") continue;
        ++nth;
        if (t.count == 16384 && ++chunks == 2) break;
    }
    ASSERT_EQ(chunks, 2u);

    host::Config config;
    config.args = {"=lib", "big"};
    config.faults = {host::Fault{host::Op::write, "lib.P22", nth, 1, 0, 16383}};
    testenv::Result r = testenv::run(std::move(config));
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("big.P22") +
                         "**  Called from ZORBJOIN:   \n*** Runtime error ( 101): Disk full,  "
                         "called from 0004:0150\n Program terminated.\n");
    EXPECT_EQ(dir.read("lib.p22"), "an older library");
    EXPECT_EQ(dir.list(), with_work_files({"big.p22", "lib.p22"}));
}

// ---------------------------------------------------------------------------
// Descriptors the writer keeps between its visits to a source: POSIX's, as
// Windows keeps none (and has neither file modes nor descriptor limits).
#ifndef _WIN32

// Sets `file` to mode 0 when the writer opens `trigger`, after the writer's
// first visit to `file`.
class UnreadableMeanwhile : public testenv::Forwarding {
  public:
    UnreadableMeanwhile(std::string trigger, std::string file)
        : Forwarding(host::system_services()), trigger_(std::move(trigger)), file_(std::move(file)) {}
    bool writing = false;
    void open_read(host::ByteFile& f) override {
        if (writing && f.name() == trigger_) fs::permissions(file_, fs::perms::none);
        next_.open_read(f);
    }

  private:
    std::string trigger_, file_;
};

// A source made unreadable while the writer read another is opened afresh
// when the writer comes back to it, and fails as a fresh open does.
TEST(WriterKeptDescriptors, SourceMadeUnreadableMeanwhileFailsAsAFreshOpen) {
    testenv::TempDir dir, output;
    for (const std::string& d : {dir.path(), output.path()}) fs::permissions(d, fs::perms::all);
    const Module m1 = proc("M1", 1), m2 = proc("M2", 2), m3 = proc("M3", 3), m2b = proc("M2", 4);
    // The writer reads a, b, then a again.
    dir.write("a.p22", modules::objectfile({m1, m2, m3}));
    dir.write("b.p22", modules::objectfile({m2b}));
    dir.write("lib.P22", "an older library");
    fs::permissions(dir.at("lib.P22"), fs::perms::all);
    testenv::give_to_plain_user(dir.at("a.p22"));
    const int code = testenv::as_plain_user([&] {
        UnreadableMeanwhile services("b.P22", dir.at("a.p22"));
        host::use_services(&services);
        driver::Phases phases = driver::standard_phases();
        phases.write = [&, write = phases.write] {
            services.writing = true;
            write();
        };
        testenv::Result r = testenv::run_in(dir.path(), {"=lib", "a", "b"}, phases);
        host::use_services(nullptr);
        output.write("out", r.out);
        return r.code;
    });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(output.read("out"), kBanner + opening(fullname(dir, "lib.P22")) + from("a.P22") +
                                      procline(1, "M1") + from("b.P22") + procline(2, "M2") +
                                      "\n**  File I/O Error 5   File access denied\n"
                                      " File a.P22\n Program terminated.\n");
    EXPECT_EQ(dir.read("lib.P22"), "an older library");
}

// The descriptors kept never make an open fail, the reading of a directory
// included: 70 sources in directories found ignoring case, with room for 40
// descriptors.
TEST(WriterKeptDescriptors, NeverMakeAnOpenFailAtTheLimitOfOpenFiles) {
    testenv::TempDir dir;
    std::vector<Module> ms;
    std::vector<std::string> args = {"=lib"};
    for (int i = 0; i < 70; ++i) {
        const std::string sub = "D" + std::to_string(10 + i);
        fs::create_directory(dir.at(sub));
        ms.push_back(proc("M" + std::to_string(i), static_cast<unsigned>(i)));
        dir.write(sub + "/m.p22", modules::objectfile({ms.back()}));
        args.push_back("sourcepath-" + sub);
        args.push_back("m");
    }
    testenv::Running run(args, dir.path(), testenv::Start{.files = 40});
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(run.code(), 0) << run.out();
    EXPECT_EQ(dir.read("lib.P22"), e2e::library(ms));
}

#endif  // !_WIN32

// ---------------------------------------------------------------------------
// Object files that changed after the catalogue build.

TEST(WriterChangedSource, RecordAtAStopMarkIsReportedAndGetsNoNumber) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    const Module m1 = proc("M1", 1), m2 = proc("M2", 2), m3 = proc("M3", 3), m4 = proc("M4", 4);
    const size_t size = modules::module(m1).size();
    ASSERT_EQ(size, 152u);  // the positions below are 0, 152, 304, 456
    dir.write("a.p22", modules::objectfile({m1, m2, m3, m4}));
    // M1 and M3 have become zero words: stop marks where their heads were.
    const std::string zeros(size, '\0');
    driver::Phases phases = changed_between([&] {
        dir.write("a.p22", zeros + modules::module(m2) + zeros + modules::module(m4));
    });

    testenv::Result r = run({"=lib", "a"}, phases);

    EXPECT_EQ(r.code, 0);
    // The name shown is what the head record holds: nothing read yet at the
    // first stop mark, M2's name at the second.
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("a.P22") +
                         "!  stopmark met:  (drn,file,pos,module):    1a.P22       0   "
                         "            \n" +
                         procline(1, "M2") +
                         "!  stopmark met:  (drn,file,pos,module):    3a.P22     304   "
                         "M2#         \n" +
                         procline(2, "M4") + kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), modules::module(m2) + modules::module(m4) + kStop);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.p22", "lib.P22"}));
}

// A source renamed to another spelling between the phases, where its
// directory's time does not show it, is found under its new spelling: on
// POSIX, whose lookups read the directory (Windows finds any spelling).
#ifndef _WIN32

class WriterUnseenRename : public ::testing::TestWithParam<testenv::Unmoved> {};

TEST_P(WriterUnseenRename, FindsTheSourceUnderItsNewSpelling) {
    testenv::TempDir top;
    testenv::UnmovedDir src(GetParam(), top.path());
    if (!src.ready()) GTEST_SKIP() << src.why();
    const std::vector<Module> ms = {proc("M1", 1), proc("M2", 2)};
    for (int attempt = 0; attempt < 5; ++attempt) {
        src.begin();
        const std::string rel = src.path().substr(top.path().size() + 1);
        testenv::put_file(src.path() + "/A.P22", modules::objectfile(ms));
        src.settle();
        bool unseen = false;
        driver::Phases phases = changed_between([&] {
            unseen = src.change([&] { fs::rename(src.path() + "/A.P22", src.path() + "/A.p22"); });
        });
        testenv::Result r = testenv::run_in(top.path(), {"=lib", "sourcepath-" + rel, "a"}, phases);
        if (!unseen) continue;
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, kBanner + opening(fullname(top, "lib.P22")) + from(rel + "/a.P22") +
                             procline(1, "M1") + procline(2, "M2") + kEndOfJob);
        EXPECT_EQ(top.read("lib.P22"), e2e::library(ms));
        return;
    }
    FAIL() << "the rename never fell within the second of the directory's time";
}

INSTANTIATE_TEST_SUITE_P(WriterChangedSource, WriterUnseenRename,
                         ::testing::Values(testenv::Unmoved::whole_seconds,
                                           testenv::Unmoved::put_back),
                         [](const auto& info) { return testenv::unmoved_name(info.param); });

#endif  // !_WIN32

TEST(WriterChangedSource, ShortenedFileIsReadPastEndAndLeavesTheOldLibrary) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    const Module m1 = proc("M1", 1), m2 = proc("M2", 2);
    dir.write("a.p22", modules::objectfile({m1, m2}));
    dir.write("lib.p22", "an older library");
    // M2 now ends 12 bytes into its 100-byte code block.
    driver::Phases phases = changed_between(
        [&] { dir.write("a.p22", modules::module(m1) + modules::module(m2).substr(0, 60)); });

    testenv::Result r = run({"=lib", "a"}, phases);

    EXPECT_EQ(r.code, 100);
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("a.P22") +
                         procline(1, "M1") +
                         "**  Called from ZORBJOIN:   \n"
                         "*** Runtime error ( 100): Read past end of file,  called from 0004:0130\n"
                         " Program terminated.\n");
    EXPECT_EQ(dir.read("lib.p22"), "an older library");
    EXPECT_EQ(dir.list(), with_work_files({"a.p22", "lib.p22"}));
    EXPECT_FALSE(driver::runstate().data.file.is_open());
    EXPECT_FALSE(driver::runstate().index.file.is_open());
}

TEST(WriterChangedSource, ModuleThatBecameMalformedStopsTheRunAndLeavesTheOldLibrary) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    const Module m1 = proc("M1", 1), m2 = proc("M2", 2);
    dir.write("a.p22", modules::objectfile({m1, m2}));
    dir.write("lib.p22", "an older library");
    // M2's place now holds a kind-7 module whose descriptor is shorter than
    // the 44-byte head the writer would copy behind.
    Module odd = proc("ODD", 3);
    odd.kind = 7;
    odd.desclen = 20;
    const std::string first = modules::module(m1);
    driver::Phases phases =
        changed_between([&] { dir.write("a.p22", first + modules::module(odd)); });

    testenv::Result r = run({"=lib", "a"}, phases);

    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("a.P22") +
                         procline(1, "M1") + "!  malformed module in a.P22 at byte " +
                         std::to_string(first.size()) +
                         " (ODD): descriptor length 20 shorter than its head\n");
    EXPECT_EQ(dir.read("lib.p22"), "an older library");
    EXPECT_EQ(dir.list(), with_work_files({"a.p22", "lib.p22"}));
}

// ---------------------------------------------------------------------------
// Failures of the library itself.

struct FailureCase {
    const char* what;
    host::Fault fault;
    int code;
    std::string listed;  ///< the module lines before the report
    std::string report;
};

class WriterLibraryFault : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriterLibraryFault, LeavesAnExistingLibraryAsItWasAndNoTemporaryFile) {
    const FailureCase& c = GetParam();
    if (c.fault.op == host::Op::link && !testenv::kLinuxExtras)
        GTEST_SKIP() << "a library created under its temporary name is never linked";
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("a.p22", modules::objectfile({proc("X")}));
    dir.write("lib.p22", "an older library");

    testenv::Result r = run({"=lib", "a"}, driver::standard_phases(), {c.fault});

    EXPECT_EQ(r.code, c.code);
    // The report names the library by its own name, not the temporary one.
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("a.P22") + c.listed +
                         "\n**  File I/O Error " + c.report + " File lib.P22\n"
                         " Program terminated.\n");
    EXPECT_EQ(dir.read("lib.p22"), "an older library");
    EXPECT_EQ(dir.list(), with_work_files({"a.p22", "lib.p22"}));
    EXPECT_FALSE(driver::runstate().data.file.is_open());
    EXPECT_FALSE(driver::runstate().index.file.is_open());
}

// The first operation `op` on the library fails with `error`.
host::Fault on_library(host::Op op, int error) {
    host::Fault f;
    f.op = op;
    f.name = "lib.P22";
    f.error = error;
    return f;
}

const FailureCase kFailureCases[] = {
    {"FirstWriteFindsTheDiskFull", on_library(host::Op::write, ENOSPC), 101, "",
     "101   Disk full\n"},
    {"RenameRefused", on_library(host::Op::rename, EACCES), 5, procline(1, "X"),
     "5   File access denied\n"},
    // The library gets its temporary name only just before the rename.
    {"NamingRefused", on_library(host::Op::link, ENOSPC), 101, procline(1, "X"),
     "101   Disk full\n"},
    // A rename changes the directory: its input/output error is a write's.
    {"RenameInputOutputError", on_library(host::Op::rename, EIO), 29, procline(1, "X"), "29   "},
    // The library that could not be put on the disk never replaces the old one.
    {"SyncInputOutputError", on_library(host::Op::sync, EIO), 29, procline(1, "X"), "29   "},
    {"SyncFindsTheDiskFull", on_library(host::Op::sync, ENOSPC), 101, procline(1, "X"),
     "101   Disk full\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriterLibraryFault, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.what);
                         });

// ---------------------------------------------------------------------------
// Names of the library and the object files.

// "#" is what the writer holds while no source file is open yet; a file of
// that name is still a file like any other.
TEST(WriterNames, ObjectFileNamedHashIsCopied) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    const Module x = proc("X", 1);
    dir.write("#", modules::objectfile({x}));
    testenv::Result r = run({"=lib", "#"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, kBanner + opening(fullname(dir, "lib.P22")) + from("#") + procline(1, "X") +
                         kEndOfJob);
    EXPECT_EQ(dir.read("lib.P22"), e2e::library({x}));
}

// A library that could not be written over fails its creation, where the
// half-written first line stands, not at the end of the run.
TEST(WriterNames, LibraryThatCannotBeWrittenOverFailsItsCreation) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("a.p22", modules::objectfile({proc("X")}));
    fs::create_directories(dir.at("out/sub.lib"));
    dir.write("ro.p22", "an older library");
    fs::permissions(dir.at("ro.p22"), fs::perms::owner_read);
    struct Case {
        std::string word, shown;
        bool root_bypasses;  // root may write any file
    };
    const Case cases[] = {
        {"=.", ".", false},
        {"=out/sub.lib", "out/sub.lib", false},
        {"=OUT", "out.P22", false},
        {"=ro", "ro.P22", true},
    };
    fs::create_directory(dir.at("out.P22"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        if (c.root_bypasses && testenv::writes_past_modes()) continue;
        testenv::Result r = run({c.word, "a"});
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.out, kBanner + "\n--   ZORBJOIN \n**  File I/O Error 5   File access denied\n"
                                   " File " + c.shown + "\n Program terminated.\n");
        EXPECT_EQ(dir.list(), with_work_files({"a.p22", "out", "out.P22", "ro.p22"}));
        EXPECT_TRUE(fs::is_directory(dir.at("out/sub.lib")));
        EXPECT_EQ(dir.read("ro.p22"), "an older library");
    }
}

// The old library is found ignoring case; when its directory cannot be
// read, the lookup has failed and nothing may be created beside it under
// another spelling.  Windows reads no directory to find a name.
#ifndef _WIN32
TEST(WriterNames, FailedLookupOfTheLibraryIsReportedWithItsCode) {
    const struct {
        int error;
        std::string report;
    } cases[] = {
        {EMFILE, "4   Too many open files\n"},
        {EACCES, "5   File access denied\n"},
        {EIO, "30   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        testenv::TempDir dir;
        testenv::InDir in(dir.path());
        dir.write("a.p22", modules::objectfile({proc("X")}));
        dir.write("LIB.P22", "an older library");
        testenv::Result r =
            run({"=lib", "a"}, driver::standard_phases(), {{host::Op::list, "lib.P22", 1, 0, c.error, 0}});
        EXPECT_EQ(r.code, std::stoi(c.report));
        EXPECT_EQ(r.out, kBanner + "\n--   ZORBJOIN \n**  File I/O Error " + c.report +
                             " File lib.P22\n Program terminated.\n");
        EXPECT_EQ(dir.list(), with_work_files({"LIB.P22", "a.p22"}));
        EXPECT_EQ(dir.read("LIB.P22"), "an older library");
    }
}
#endif  // !_WIN32

// Every lookup of the library's name that fails for another reason than its
// absence fails the run with its code, and the older library found ignoring
// case stays the only one; an interrupted lookup is asked again.
TEST(WriterNames, LibraryNameThatCouldNotBeLookedUpIsNeverWrittenBeside) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("a.p22", modules::objectfile({proc("X")}));
    dir.write("LIB.P22", "an older library");
    std::vector<host::Traced> trace;
    host::Config clean;
    clean.args = {"=lib", "a"};
    clean.trace = &trace;
    ASSERT_EQ(testenv::run(std::move(clean)).code, 0);
    const unsigned lookups = static_cast<unsigned>(std::count_if(
        trace.begin(), trace.end(), [](const host::Traced& t) {
            return t.op == host::Op::stat && host::same_ignoring_case(t.name, "lib.P22");
        }));
    ASSERT_GE(lookups, 2u);

    const struct {
        int error;
        std::string report;
    } cases[] = {
        {EIO, "30   "},
        {EACCES, "5   File access denied\n"},
        {EMFILE, "4   Too many open files\n"},
        {EINTR, ""},
    };
    for (const auto& c : cases) {
        for (unsigned nth = 1; nth <= lookups; ++nth) {
            SCOPED_TRACE(c.report + " at lookup " + std::to_string(nth));
            dir.write("LIB.P22", "an older library");
            testenv::Result r =
                run({"=lib", "a"}, driver::standard_phases(), {{host::Op::stat, "lib.P22", nth, 1, c.error, 0}});
            std::vector<std::string> names = dir.list();
            std::erase_if(names, [](const std::string& n) { return n.starts_with("ZRBJWRK."); });
            EXPECT_EQ(names, (std::vector<std::string>{"LIB.P22", "a.p22"}));
            if (c.report.empty()) {
                EXPECT_EQ(r.code, 0) << r.out;
                EXPECT_NE(dir.read("LIB.P22"), "an older library");
                continue;
            }
            EXPECT_EQ(r.code, std::stoi(c.report));
            EXPECT_TRUE(r.out.ends_with("**  File I/O Error " + c.report + " File lib.P22\n Program terminated.\n"))
                << r.out;
            EXPECT_EQ(dir.read("LIB.P22"), "an older library");
        }
    }
}

// A call cut short by a signal that is not an interrupt is made again: the
// run is the clean run, whichever call it was.
TEST(WriterInterruptedCalls, AreMadeAgain) {
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    dir.write("a.p22", modules::objectfile({proc("X"), proc("Y", 2)}));
    dir.write("LIB.P22", "an older library");
    const testenv::Result clean = run({"=lib", "a"});
    ASSERT_EQ(clean.code, 0);
    const std::string library = dir.read("LIB.P22");
    // Windows cuts short only the calls its interrupt cancels: transfers,
    // opens, flushes, deletes and moves.
    const struct {
        host::Op op;
        std::string name;
        bool windows;
    } cases[] = {
        {host::Op::open, "a.P22", true},         {host::Op::read, "a.P22", true},
        {host::Op::close, "a.P22", false},       {host::Op::create, "lib.P22", true},
        {host::Op::close, "lib.P22", false},     {host::Op::reserve, "lib.P22", true},
        {host::Op::link, "lib.P22", false},      {host::Op::rename, "lib.P22", true},
        {host::Op::stat, "lib.P22", false},      {host::Op::list, "lib.P22", false},
        {host::Op::write, "ZRBJWRK.DAT", true},  {host::Op::remove, "ZRBJWRK.INX", true},
        {host::Op::lock, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " op " + std::to_string(static_cast<int>(c.op)));
        // A library created under its temporary name is never linked.
        if (c.op == host::Op::link && !testenv::kLinuxExtras) continue;
#ifdef _WIN32
        if (!c.windows) continue;
#endif
        dir.write("LIB.P22", "an older library");
        unsigned failed = 0;
        host::Config config;
        config.args = {"=lib", "a"};
        config.faults = {host::Fault{c.op, c.name, 1, 1, EINTR, 0}};
        config.calls_failed = &failed;
        const testenv::Result r = testenv::run(std::move(config));
        EXPECT_GT(failed, 0u) << "no call was cut short";
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(dir.read("LIB.P22"), library);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"LIB.P22", "a.p22"}));
    }
}

}  // namespace
