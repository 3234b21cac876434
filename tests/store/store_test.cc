// The store's configuration and memory blocks, its I/O error report and its
// exit handler.
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "host/stop.h"
#include "store/datafile.h"
#include "store/index.h"
#include "support/testenv.h"

namespace {

// The program's own configuration: 28 page buffers of 920 bytes and a
// 920-byte record buffer.
constexpr uint64_t kArea = 25760;
constexpr uint64_t kRecord = 920;

class Store : public ::testing::Test {
  protected:
    void start(std::optional<uint64_t> memory = {}, std::vector<host::Fault> faults = {}) {
        host::Config config;
        config.output = &out;
        config.memory = memory;
        config.faults = std::move(faults);
        session.emplace(std::move(config));
        store::reset_store();
    }
    void configure() { store::storeconfig(212, 12, 26, 28, 6); }
    // The slots still refer to the test's files; forget them while the
    // session that owns the budget is still there.
    void TearDown() override { store::reset_store(); }

    testenv::TempDir dir;
    testenv::InDir in{dir.path()};
    std::string out;
    std::optional<host::Session> session;
};

struct ConfigCase {
    uint16_t recsize, keylen, pagesize, bufcount, maxheight;
    uint16_t want_recsize, want_pagesize, want_bufcount;
    uint64_t want_buffer_bytes, want_record_bytes;
};

class StoreConfig : public Store, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(StoreConfig, ClampsTheSettingsAndTakesBothBlocks) {
    const ConfigCase& c = GetParam();
    constexpr uint64_t kBudget = 1'000'000;
    start(kBudget);
    store::storeconfig(c.recsize, c.keylen, c.pagesize, c.bufcount, c.maxheight);

    ASSERT_TRUE(store::storeok);
    const store::Settings& s = store::settings();
    EXPECT_EQ(s.recsize, c.want_recsize);
    EXPECT_EQ(s.maxkeylen, 30);
    EXPECT_EQ(s.pagesize, c.want_pagesize);
    EXPECT_EQ(s.order, c.want_pagesize / 2);
    EXPECT_EQ(s.bufcount, c.want_bufcount);
    EXPECT_EQ(store::page_area().size(), c.want_bufcount);
    EXPECT_EQ(store::record_buffer_size(), c.want_record_bytes);
    const unsigned char* b = store::record_buffer();
    EXPECT_TRUE(std::all_of(b, b + store::record_buffer_size(), [](unsigned char x) { return !x; }));
    // What the budget lost is exactly the area and the record buffer.
    EXPECT_EQ(kBudget - host::largest_free(),
              c.want_bufcount * c.want_buffer_bytes + c.want_record_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreConfig,
    ::testing::Values(
        // The program's call: 26 * 35 + 10 = 920 bytes per buffer.
        ConfigCase{212, 12, 26, 28, 6, 212, 26, 28, 920, 920},
        // Neither the key length nor the height changes anything.
        ConfigCase{212, 50, 26, 28, 1, 212, 26, 28, 920, 920},
        ConfigCase{5, 12, 26, 28, 6, 8, 26, 28, 920, 920},
        // Records longer than a page buffer size the record buffer.
        ConfigCase{2000, 12, 26, 28, 6, 2000, 26, 28, 920, 2000},
        ConfigCase{212, 12, 27, 28, 6, 212, 26, 28, 920, 920},
        ConfigCase{212, 12, 100, 28, 6, 212, 64, 28, 35 * 64 + 10, 35 * 64 + 10},
        // Only the low eight bits count: 300 is 256 + 44.
        ConfigCase{212, 12, 300, 28, 6, 212, 44, 28, 35 * 44 + 10, 35 * 44 + 10},
        ConfigCase{212, 12, 26, 1, 6, 212, 26, 3, 920, 920},
        ConfigCase{212, 12, 26, 40, 6, 212, 26, 29, 920, 920}));

TEST_F(Store, AreaThatDoesNotFitTakesNothing) {
    start(kArea - 1);
    configure();
    EXPECT_FALSE(store::storeok);
    EXPECT_EQ(host::largest_free(), kArea - 1);
    EXPECT_TRUE(store::page_area().empty());
    EXPECT_EQ(store::record_buffer_size(), 0u);
    EXPECT_EQ(out, "");
}

TEST_F(Store, AreaKeptWhenTheRecordBufferDoesNotFitUntilStoreexit) {
    const uint64_t budget = kArea + kRecord - 1;
    start(budget);
    int code = host::run_program([&] {
        store::store_startup();
        configure();
        EXPECT_FALSE(store::storeok);
        EXPECT_EQ(store::page_area().size(), 28u);
        EXPECT_EQ(store::record_buffer_size(), 0u);
        EXPECT_EQ(host::largest_free(), kRecord - 1);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host::largest_free(), budget);
    EXPECT_TRUE(store::page_area().empty());
    EXPECT_EQ(out, "");
}

TEST_F(Store, BothBlocksFitExactly) {
    start(kArea + kRecord);
    configure();
    EXPECT_TRUE(store::storeok);
    EXPECT_EQ(host::largest_free(), 0u);
}

// The five-line report of a full disk on record 7 of the work data file.
TEST_F(Store, ReportOfAWriteThatFoundNoRoom) {
    // Write 1 is the header record that makedata puts; 2 to 7 are records 1 to 6.
    start({}, {host::Fault{host::Op::write, "ZRBJWRK.DAT", 8, 1, ENOSPC}});
    configure();
    store::StoreFile data, other;
    std::vector<unsigned char> rec(212, 0x5A);
    int code = host::run_program([&] {
        store::makedata(other, "OTHER.DAT", 100);
        store::makedata(data, "ZRBJWRK.DAT", 212);
        uint16_t n = 0;
        for (int i = 1; i <= 6; ++i) store::putnew(data, n, rec.data());
        ASSERT_EQ(n, 6);
        data.header.word4 = 0x1234;  // a header the report must not write back
        store::putnew(data, n, rec.data());
        ADD_FAILURE() << "putnew returned after a failed write";
    });
    EXPECT_EQ(code, 101);
    EXPECT_EQ(out,
              "\n"
              "** KestaFile I/O Error 101   Disk full\n"
              "File ZRBJWRK.DAT\n"
              " Record 7\n"
              " Program terminated.\n");
    EXPECT_FALSE(data.file.is_open());
    EXPECT_FALSE(other.file.is_open());
    // Records 1 to 6 were written before; record 0 is still the one of makedata.
    std::string disk = dir.read("ZRBJWRK.DAT");
    ASSERT_EQ(disk.size(), 7u * 212);
    EXPECT_EQ(disk.substr(0, 8), testenv::bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(disk.substr(6 * 212), std::string(212, 0x5A));
}

// A code without a message leaves the first line open for the file name.
TEST_F(Store, ReportOfACodeOutsideTheTableContinuesTheFirstLine) {
    start({}, {host::Fault{host::Op::close, "X.DAT", 1, 1, EIO}});
    configure();
    store::StoreFile f;
    int code = host::run_program([&] {
        store::makedata(f, "X.DAT", 16);
        store::closedata(f);
    });
    EXPECT_EQ(code, 29);
    EXPECT_EQ(out,
              "\n"
              "** KestaFile I/O Error 29   File X.DAT\n"
              " Record 0\n"
              " Program terminated.\n");
}

TEST_F(Store, StoreerrorDoesNothingWithoutACode) {
    start();
    store::StoreFile f;
    store::storecode = 0;
    store::storeerror(f, 5);
    EXPECT_EQ(out, "");
}

// The exit handler closes what is still open as it is, frees both blocks,
// and then hands over to the handler registered before it.
TEST_F(Store, StoreexitClosesOpenFilesWithoutTheirHeadersAndFreesTheBlocks) {
    constexpr uint64_t kBudget = 100'000;
    start(kBudget);
    store::StoreFile a, b;
    std::vector<unsigned char> rec(212, 0x33);
    std::optional<uint64_t> free_at_handover;
    int code = host::run_program([&] {
        host::exitproc() = [&] { free_at_handover = host::largest_free(); };
        store::store_startup();
        configure();
        ASSERT_TRUE(store::storeok);
        store::makedata(a, "A.DAT", 212);
        store::makedata(b, "B.DAT", 30);
        uint16_t n = 0;
        store::putnew(a, n, rec.data());
        a.header.firstfree = 0x0102;
        a.header.word3 = 0x0304;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(a.file.is_open());
    EXPECT_FALSE(b.file.is_open());
    // Closing leaves the slots as they were.
    EXPECT_EQ(store::open_slots(1), &a);
    EXPECT_EQ(store::open_slots(2), &b);
    std::string disk = dir.read("A.DAT");
    ASSERT_EQ(disk.size(), 2u * 212);
    EXPECT_EQ(disk.substr(0, 212),
              testenv::bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0}) + std::string(204, '\0'));
    EXPECT_EQ(disk.substr(212), std::string(212, 0x33));
    EXPECT_EQ(dir.read("B.DAT"), testenv::bytes({0xFF, 0xFF}) + std::string(28, '\0'));
    EXPECT_EQ(host::largest_free(), kBudget);
    EXPECT_EQ(store::record_buffer_size(), 0u);
    EXPECT_TRUE(store::page_area().empty());
    ASSERT_TRUE(free_at_handover);
    EXPECT_EQ(*free_at_handover, kBudget);
}

}  // namespace
