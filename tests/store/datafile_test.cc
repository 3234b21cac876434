// Data files: the header record, appending and replacing records, closing,
// and the failures that end the program through the store's report.
#include "store/datafile.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "host/sites.h"
#include "host/stop.h"
#include "store/store.h"
#include "support/testenv.h"

namespace {

// The record length of most tests here. The header fields take the first eight bytes of record 0,
// and the other 204 are padding.
constexpr uint16_t R = 212;

// Record 0 of a new file: four 16-bit words, low byte first, with firstfree at 0xFFFF and the
// other three at 0, then zeros up to the full record length.
const std::string kEmptyHeader =
    testenv::bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0}) + std::string(R - 8, '\0');

std::string record(char fill) { return std::string(R, fill); }

// The store's report for `code` ("100   Read past end of file") on record
// `recno` of the file created as `name`.
std::string report(const std::string& code, int recno, const std::string& name = "D.DAT") {
    // The code argument carries its own padding and message text, since the whole report is
    // compared character by character.
    return "\n** KestaFile I/O Error " + code + "\nFile " + name + "\n Record " +
           std::to_string(recno) + "\n Program terminated.\n";
}

class DataFile : public ::testing::Test {
  protected:
    // Not done in SetUp because the faults differ by test and must be in the configuration before
    // the session is built from it. Each test calls this before it touches the store.
    void start(std::vector<host::Fault> faults = {}) {
        host::Config config;
        config.output = &out;
        config.faults = std::move(faults);
        session.emplace(std::move(config));
        store::reset_store();
        store::storeconfig(212, 12, 26, 28, 6);
        ASSERT_TRUE(store::storeok);
    }
    // Runs before the members are destroyed, so f and the session still exist while the store is
    // reset.
    void TearDown() override { store::reset_store(); }

    // What the file holds on disk; its size() writes out its buffer first.
    std::string disk(store::StoreFile& f, const std::string& name) {
        if (f.file.is_open()) f.file.size();
        return dir.read(name);
    }
    // Slots are numbered from 1 and the array from 0, so slot i lands at index i - 1.
    std::array<store::StoreFile*, 8> slots() {
        std::array<store::StoreFile*, 8> s{};
        for (int i = 1; i <= 8; ++i) s[static_cast<size_t>(i - 1)] = store::open_slots(i);
        return s;
    }
    // The new record's number comes back through n. The store gets only a pointer, so this fits
    // files made with record length R and no longer one.
    void putnew(store::StoreFile& f, uint16_t& n, char fill) {
        std::string rec = record(fill);
        store::putnew(f, n, rec.data());
    }

    // Members are destroyed in reverse order, so their order here matters: f goes before the
    // session, the session before the string it writes its output to, and the directory last.
    testenv::TempDir dir;
    testenv::InDir in{dir.path()};
    std::string out;
    std::optional<host::Session> session;
    store::StoreFile f;
};

TEST_F(DataFile, MakedataWritesTheHeaderRecord) {
    start();
    store::makedata(f, "D.DAT", R);
    EXPECT_TRUE(store::storeok);
    EXPECT_TRUE(f.file.is_open());
    EXPECT_EQ(store::open_slots(1), &f);
    // The record count includes the header record and the used count leaves it out, so a new file
    // has 1 and 0.
    EXPECT_EQ(store::reccount(f), 1);
    EXPECT_EQ(store::usedrecs(f), 0);
    EXPECT_EQ(disk(f, "D.DAT"), kEmptyHeader);
}

TEST_F(DataFile, MakedataReplacesAnOlderFile) {
    start();
    // Far longer than one record, so any old bytes left behind would show in the comparison.
    dir.write("D.DAT", std::string(5000, 'x'));
    store::makedata(f, "D.DAT", R);
    EXPECT_EQ(disk(f, "D.DAT"), kEmptyHeader);
}

TEST_F(DataFile, PutnewAppendsAndPutrecReplaces) {
    start();
    store::makedata(f, "D.DAT", R);
    uint16_t n1 = 0, n2 = 0, n3 = 0;
    putnew(f, n1, 'a');
    putnew(f, n2, 'b');
    putnew(f, n3, 'c');
    // Numbering starts at 1 because record 0 is the header.
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(n2, 2);
    EXPECT_EQ(n3, 3);
    EXPECT_EQ(store::reccount(f), 4);
    EXPECT_EQ(store::usedrecs(f), 3);

    std::string rec = record('B');
    store::putrec(f, 2, rec.data());
    EXPECT_EQ(store::reccount(f), 4);
    // Record 2 starts at byte 2 * 212 = 424, and only its bytes change. The header is still the
    // one from creation, as appending at the end does not alter it.
    EXPECT_EQ(disk(f, "D.DAT"), kEmptyHeader + record('a') + record('B') + record('c'));

    std::string back(R, '\0');
    store::readrec(f, 2, back.data());
    EXPECT_EQ(back, record('B'));
    EXPECT_EQ(store::storecode, 0);
    EXPECT_EQ(out, "");
}

TEST_F(DataFile, ClosedataWritesTheHeaderAsItIsInMemory) {
    start();
    store::makedata(f, "D.DAT", R);
    uint16_t n = 0;
    putnew(f, n, 'a');
    // The fields are set directly, with a different value in each, so that a swapped word or byte
    // order shows: 0x0102 must reach the disk as 02 01.
    f.header.firstfree = 0x0102;
    f.header.freecount = 0x0304;
    f.header.word3 = 0xABCD;
    f.header.word4 = 0x0005;
    store::closedata(f);
    EXPECT_FALSE(f.file.is_open());
    EXPECT_EQ(store::open_slots(1), nullptr);
    EXPECT_EQ(dir.read("D.DAT"), testenv::bytes({0x02, 0x01, 0x04, 0x03, 0xCD, 0xAB, 0x05, 0x00}) +
                                     std::string(R - 8, '\0') + record('a'));
    EXPECT_EQ(out, "");
}

TEST_F(DataFile, FilesTakeTheFirstEmptySlotAndGiveItBack) {
    start();
    store::StoreFile a, b;
    store::makedata(a, "A.DAT", 10);
    store::makedata(f, "F.DAT", 10);
    store::makedata(b, "B.DAT", 10);
    // Frees the middle of three slots. The next file must go there and not into slot 4, and the
    // files around it keep their places.
    store::closedata(f);
    EXPECT_EQ(store::open_slots(2), nullptr);
    store::StoreFile c;
    store::makedata(c, "C.DAT", 10);
    EXPECT_EQ(slots(), (std::array<store::StoreFile*, 8>{&a, &c, &b}));
}

TEST_F(DataFile, ReadingAtTheRecordCountIsReadPastEnd) {
    start();
    store::makedata(f, "D.DAT", R);
    uint16_t n = 0;
    for (int i = 0; i < 3; ++i) putnew(f, n, 'a');
    std::string buf(R, '\0');
    // With three records the count is 4 and the last valid number is 3, so reading at the count
    // finds no bytes at all.
    int code = host::run_program([&] { store::readrec(f, store::reccount(f), buf.data()); });
    EXPECT_EQ(code, 100);
    EXPECT_EQ(out, report("100   Read past end of file", 4));
    // The test never closes the file; the end of the run does.
    EXPECT_FALSE(f.file.is_open());
}

TEST_F(DataFile, AccessDeniedAtCreationReturnsWithoutAReport) {
    start({host::Fault{host::Op::create, "D.DAT", 1, 1, EACCES}});
    // An open file in slot 1 makes the comparison of slots meaningful: the failed creation must
    // neither take a slot nor disturb this one.
    store::StoreFile a;
    store::makedata(a, "A.DAT", R);
    auto before = slots();
    store::makedata(f, "D.DAT", R);
    EXPECT_FALSE(store::storeok);
    // EACCES reaches the caller as code 5. This failure is left to the caller, while a missing
    // directory ends the program.
    EXPECT_EQ(store::storecode, 5);
    EXPECT_FALSE(f.file.is_open());
    EXPECT_EQ(slots(), before);
    EXPECT_EQ(out, "");
}

// On a file that is not open no record moves, so each transfer reports a
// short count.
struct NotOpenCase {
    const char* what;
    std::function<void(store::StoreFile&)> operation;
    int code;
    std::string report;
};

class NotOpen : public DataFile, public ::testing::WithParamInterface<NotOpenCase> {};

TEST_P(NotOpen, EndsWithAShortTransfer) {
    const NotOpenCase& c = GetParam();
    // Denied creation is a simple way to get a file that has a name for the report but is not
    // open.
    start({host::Fault{host::Op::create, "D.DAT", 1, 1, EACCES}});
    store::makedata(f, "D.DAT", R);
    ASSERT_FALSE(store::storeok);
    int code = host::run_program([&] { c.operation(f); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.report);
}

// A short read is reported as 100 and a short write as 101. Closing fails on record 0 because the
// header is what it writes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotOpen,
    ::testing::Values(
        NotOpenCase{"readrec",
                    [](store::StoreFile& f) {
                        std::string buf(R, '\0');
                        store::readrec(f, 1, buf.data());
                    },
                    100, report("100   Read past end of file", 1)},
        NotOpenCase{"putrec",
                    [](store::StoreFile& f) {
                        std::string rec = record('a');
                        store::putrec(f, 1, rec.data());
                    },
                    101, report("101   Disk full", 1)},
        NotOpenCase{"closedata", [](store::StoreFile& f) { store::closedata(f); }, 101,
                    report("101   Disk full", 0)}),
    [](const ::testing::TestParamInfo<NotOpenCase>& info) { return std::string(info.param.what); });

// Part of a record is no record: a transfer cut short at 100 of 212 bytes.
struct PartialCase {
    const char* what;
    host::Fault fault;
    int code;
    std::string report;
};

class Partial : public DataFile, public ::testing::WithParamInterface<PartialCase> {};

// One body serves both cases. With the write fault it ends inside putnew, and with the read fault
// putnew succeeds and readrec ends it.
TEST_P(Partial, TransferOfPartOfARecordEndsTheProgram) {
    const PartialCase& c = GetParam();
    start({c.fault});
    int code = host::run_program([&] {
        store::makedata(f, "D.DAT", R);
        uint16_t n = 0;
        putnew(f, n, 'a');
        std::string buf(R, '\0');
        store::readrec(f, n, buf.data());
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.report);
}

// An error number of 0 with a count of 100 makes a transfer that raises no system error and just
// moves too little, so the store has to notice by comparing lengths.
INSTANTIATE_TEST_SUITE_P(
    Cases, Partial,
    ::testing::Values(
        // Write 1 is the header record, write 2 record 1.
        PartialCase{"write", host::Fault{host::Op::write, "D.DAT", 2, 1, 0, 100}, 101,
                    report("101   Disk full", 1)},
        PartialCase{"read", host::Fault{host::Op::read, "D.DAT", 1, 1, 0, 100}, 100,
                    report("100   Read past end of file", 1)}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return std::string(info.param.what); });

TEST_F(DataFile, CreationInAMissingDirectoryIsPathNotFound) {
    start();
    int code = host::run_program([&] { store::makedata(f, "nodir/D.DAT", R); });
    EXPECT_EQ(code, 3);
    // The report gives record 0, since the failure comes before any record is in play.
    EXPECT_EQ(out, report("3   Path not found", 0, "nodir/D.DAT"));
    EXPECT_FALSE(dir.exists("nodir"));
}

TEST_F(DataFile, ReportNamesTheFileAsCreatedCutTo79Characters) {
    start();
    // The cut drops only the final X. The file on disk must bear the same shortened name as the
    // report.
    std::string name = std::string(75, 'n') + ".DATX";  // 80 characters
    int code = host::run_program([&] {
        store::makedata(f, name, R);
        std::string buf(R, '\0');
        // The file holds just its header, so record 1 is already past the end and brings up the
        // report.
        store::readrec(f, 1, buf.data());
    });
    EXPECT_EQ(code, 100);
    EXPECT_EQ(out, report("100   Read past end of file", 1, name.substr(0, 79)));
    EXPECT_TRUE(dir.exists(name.substr(0, 79)));
}

// Record numbers are 16-bit and 65535 would wrap onto the header.
TEST_F(DataFile, NoRecordPast65534) {
    start();
    store::makedata(f, "D.DAT", R);
    // Set by hand to reach the limit without writing tens of thousands of records. takerec hands
    // out the current count as the number and then raises the count.
    f.reccount = 65534;
    uint16_t n = 0;
    store::takerec(f, n);
    EXPECT_EQ(n, 65534);
    EXPECT_EQ(store::reccount(f), 65535);
    // There is no run_program around this call, so the RunError arrives here and its location can
    // be checked.
    try {
        store::takerec(f, n);
        FAIL() << "takerec gave record " << n;
    } catch (const host::RunError& e) {
        EXPECT_EQ(e.code, 201);
        EXPECT_EQ(e.where, host::sites::kRecordNumber);
    }
    // The refusal comes before the count is raised; one more step would have turned 65535 into 0.
    EXPECT_EQ(store::reccount(f), 65535);
}

// Record 0 is written from the record buffer, so a longer record would
// read past its end.
TEST_F(DataFile, RecordLongerThanTheRecordBufferIsOutOfRange) {
    start();
    try {
        store::makedata(f, "D.DAT", 921);
        FAIL() << "makedata took a record longer than the record buffer";
    } catch (const host::RunError& e) {
        EXPECT_EQ(e.code, 201);
        EXPECT_EQ(e.where, host::sites::kRecordSize);
    }
    // 920 is the longest length accepted, and the refused attempt leaves f fit for a new creation.
    store::makedata(f, "D.DAT", 920);
    EXPECT_TRUE(store::storeok);
}

}  // namespace
