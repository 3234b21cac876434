#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "store/index.h"
#include "store/store.h"
#include "storetest.h"

namespace {

using storetest::Item;
using storetest::Page;

// Index files whose pages are put on disk directly, one item per page, so
// that the buffers can be watched taking them.
class PageBuffers : public storetest::StoreTest {
  protected:
    void makeindex(store::TreeFile& file, const std::string& name, const std::vector<std::string>& keys) {
        store::maketree(file, dir.at(name), 12, 1);
        for (size_t i = 0; i < keys.size(); ++i) {
            uint16_t n = 0;
            store::takerec(file, n);
            ASSERT_EQ(n, i + 1);
            auto rec = storetest::encode(12, store::settings().pagesize, 0,
                                         {{static_cast<uint16_t>(100 + n), 0, keys[i]}});
            store::putrec(file, n, rec.data());
        }
    }

    // The key of the one item of page n as the file holds it now.
    std::string keyondisk(store::TreeFile& file, uint16_t n) {
        std::vector<unsigned char> rec(file.recsize);
        store::readrec(file, n, rec.data());
        return storetest::decode(rec.data(), 12).items.at(0).key;
    }

    // Buffer number, page number of every buffer (0 = no owner or another's).
    std::vector<int> pagesof(const store::TreeFile& file) {
        std::vector<int> pages;
        for (int b = 1; b <= store::settings().bufcount; ++b) {
            const store::PageBuffer& pb = store::page_buffer(b);
            pages.push_back(pb.owner == &file ? pb.pageno : 0);
        }
        return pages;
    }

    std::vector<int> use_order() {
        std::vector<int> order;
        for (int i = 1; i <= store::settings().bufcount; ++i) order.push_back(store::use_order(i));
        return order;
    }

    static void setkey(store::PageBuffer& b, const std::string& key) {
        b.page.items[0].keylen = static_cast<uint8_t>(key.size());
        std::copy(key.begin(), key.end(), b.page.items[0].key);
        store::markdirty(b);
    }

    // The store's report of a failed read (short: 100) or write (101).
    std::string report(bool read, const std::string& name, int recno) {
        return std::string("\n** KestaFile I/O Error ") +
               (read ? "100   Read past end of file" : "101   Disk full") + "\nFile " + dir.at(name) +
               "\n Record " + std::to_string(recno) + "\n Program terminated.\n";
    }
};

TEST_F(PageBuffers, PageRecordHoldsItemsInFixedSlots) {
    start();
    EXPECT_EQ(store::pagebytes(12), 445);
    store::TreeFile x;
    store::maketree(x, dir.at("X.INX"), 12, 1);
    EXPECT_EQ(x.recsize, 445);

    uint16_t n = 0;
    store::PageBuffer& b = store::allocpage(x, n);
    ASSERT_EQ(n, 1);
    b.page.count = 26;
    b.page.leftmost = 0x0A0B;
    std::vector<Item> items;
    for (int i = 1; i <= 26; ++i) {
        // Key lengths 0 to 12, so that short keys leave slot bytes unused.
        Item it{static_cast<uint16_t>(0x100 * i + 1), static_cast<uint16_t>(0x300 + i),
                std::string(static_cast<size_t>(i % 13), static_cast<char>('a' + i - 1))};
        b.page.items[i - 1].recno = it.recno;
        b.page.items[i - 1].child = it.child;
        b.page.items[i - 1].keylen = static_cast<uint8_t>(it.key.size());
        std::copy(it.key.begin(), it.key.end(), b.page.items[i - 1].key);
        items.push_back(it);
    }
    store::markdirty(b);
    store::closetree(x);

    const std::string bytes = dir.read("X.INX");
    ASSERT_EQ(bytes.size(), 2u * 445);
    const auto* rec = reinterpret_cast<const unsigned char*>(bytes.data()) + 445;
    EXPECT_EQ(rec[0], 26);
    EXPECT_EQ(rec[1], 0x0B);
    EXPECT_EQ(rec[2], 0x0A);
    struct Slot {
        int item;
        int offset;
    };
    for (Slot s : {Slot{1, 3}, Slot{2, 20}, Slot{12, 190}, Slot{26, 428}}) {
        SCOPED_TRACE(s.item);
        const unsigned char* p = rec + s.offset;
        EXPECT_EQ(p[0], 0x01);
        EXPECT_EQ(p[1], s.item);
        EXPECT_EQ(p[2], s.item);
        EXPECT_EQ(p[3], 0x03);
        EXPECT_EQ(p[4], s.item % 13);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 5), p[4]), items[s.item - 1].key);
    }
    EXPECT_EQ(storetest::decode(rec, 12).items, items);

    store::IndexPage back;
    store::expandpage(rec, 12, back);
    EXPECT_EQ(back.count, 26);
    EXPECT_EQ(back.leftmost, 0x0A0B);
    EXPECT_EQ(storetest::view(back).items, items);
}

TEST_F(PageBuffers, EncodingRoundTripsForEveryKeyLength) {
    struct Case {
        uint16_t keylen;
        uint16_t pagesize;
        uint16_t bytes;
    };
    for (Case c : {Case{30, 64, 2243}, Case{30, 26, 913}, Case{1, 2, 15}, Case{7, 4, 51}}) {
        SCOPED_TRACE(testing::Message() << "K " << c.keylen << " page size " << c.pagesize);
        store::reset_store();
        session.reset();
        start(c.pagesize);
        ASSERT_EQ(store::pagebytes(c.keylen), c.bytes);
        store::IndexPage page;
        page.count = static_cast<uint8_t>(c.pagesize);
        page.leftmost = 0xFEDC;
        for (int i = 0; i < c.pagesize; ++i) {
            store::IndexItem& it = page.items[i];
            it.recno = static_cast<uint16_t>(0xFFFF - i);
            it.child = static_cast<uint16_t>(0x8000 + i);
            it.keylen = static_cast<uint8_t>(c.keylen - i % (c.keylen + 1));
            for (int k = 0; k < it.keylen; ++k) it.key[k] = static_cast<char>(0xFF - k - i);
        }
        std::vector<unsigned char> rec(c.bytes + 8, 0xAA);
        store::shrinkpage(page, c.keylen, rec.data());
        // Nothing is written past the record.
        EXPECT_EQ(std::vector<unsigned char>(rec.begin() + c.bytes, rec.end()),
                  std::vector<unsigned char>(8, 0xAA));
        Page seen = storetest::decode(rec.data(), c.keylen);
        EXPECT_EQ(seen.leftmost, 0xFEDC);
        EXPECT_EQ(seen.items, storetest::view(page).items);

        store::IndexPage back;
        store::expandpage(rec.data(), c.keylen, back);
        EXPECT_EQ(back.count, page.count);
        EXPECT_EQ(storetest::view(back).items, seen.items);
    }
}

TEST_F(PageBuffers, TheLeastRecentlyUsedBufferTakesANewPageAndHitsReadNothing) {
    // Reads of X fail from the fifth on: four pages can be read, no more.
    start(26, 3, {{host::Op::read, "X.INX", 5, 0, EIO}});
    store::TreeFile x;
    makeindex(x, "X.INX", {"A", "B", "C", "D"});
    ASSERT_EQ(use_order(), (std::vector<int>{1, 2, 3}));

    for (uint16_t n : {1, 2, 3, 1}) store::fetchpage(x, n);
    EXPECT_EQ(pagesof(x), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(use_order(), (std::vector<int>{2, 3, 1}));

    store::PageBuffer& d = store::fetchpage(x, 4);
    EXPECT_EQ(&d, &store::page_buffer(2));  // B's buffer
    EXPECT_EQ(storetest::view(d.page).items, (std::vector<Item>{{104, 0, "D"}}));
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(pagesof(x), (std::vector<int>{1, 4, 3}));
    EXPECT_EQ(use_order(), (std::vector<int>{3, 1, 2}));

    // Hits only reorder the buffers.
    EXPECT_EQ(&store::fetchpage(x, 1), &store::page_buffer(1));
    EXPECT_EQ(&store::fetchpage(x, 3), &store::page_buffer(3));
    EXPECT_EQ(use_order(), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(out, "");

    // So the fifth read is this miss, not one of the hits.
    EXPECT_EQ(halted([&] { store::fetchpage(x, 2); }), 100);
    EXPECT_EQ(out, report(true, "X.INX", 2));
}

TEST_F(PageBuffers, TouchpageTakesTheBufferAFetchWouldAndLeavesTheReadToTheNextFetch) {
    // Reads of X fail from the fourth on: after three pages are in, a page
    // that comes in must do so unread.
    start(26, 3, {{host::Op::read, "X.INX", 4, 0, EIO}});
    store::TreeFile x;
    makeindex(x, "X.INX", {"A", "B", "C", "D"});
    for (uint16_t n : {1, 2, 3}) store::fetchpage(x, n);
    setkey(store::fetchpage(x, 1), "A changed");
    ASSERT_EQ(use_order(), (std::vector<int>{2, 3, 1}));

    store::touchpage(x, 2);  // a hit only reorders
    EXPECT_EQ(use_order(), (std::vector<int>{3, 1, 2}));
    store::touchpage(x, 4);  // replaces the clean page 3
    EXPECT_EQ(pagesof(x), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(use_order(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(store::page_buffer(3).unread);
    EXPECT_FALSE(store::page_buffer(3).changed);
    store::touchpage(x, 3);  // replaces the changed page 1, written back first
    EXPECT_EQ(pagesof(x), (std::vector<int>{3, 2, 4}));
    EXPECT_EQ(use_order(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(storetest::DiskIndex({dir.read("X.INX"), 12, 26}).page(1).items,
              (std::vector<Item>{{101, 0, "A changed"}}));
    EXPECT_EQ(out, "");

    // A hit on a page held unread reads it: here the failing fourth read.
    EXPECT_EQ(halted([&] { store::fetchpage(x, 4); }), 100);
    EXPECT_EQ(out, report(true, "X.INX", 4));
}

TEST_F(PageBuffers, APageHeldUnreadIsReadOnceAndNeverWrittenUnchanged) {
    // The header and four pages are written, and the header again at the
    // close: a page written in between would make that seventh write fail.
    start(26, 3, {{host::Op::write, "X.INX", 7, 0, EIO}});
    store::TreeFile x;
    makeindex(x, "X.INX", {"A", "B", "C", "D"});
    store::touchpage(x, 2);
    store::PageBuffer& b = store::fetchpage(x, 2);
    EXPECT_EQ(&b, &store::page_buffer(1));
    EXPECT_FALSE(b.unread);
    EXPECT_EQ(storetest::view(b.page).items, (std::vector<Item>{{102, 0, "B"}}));
    for (uint16_t n : {3, 4, 1}) store::touchpage(x, n);  // page 2 leaves unwritten
    EXPECT_EQ(pagesof(x), (std::vector<int>{1, 3, 4}));
    x.root = 1;
    store::closetree(x);
    EXPECT_EQ(out, "");
}

TEST_F(PageBuffers, OnlyAChangedBufferIsWrittenWhenReplaced) {
    // The header and four pages are written; every later write of X fails.
    start(26, 3, {{host::Op::write, "X.INX", 6, 0, EIO}});
    store::TreeFile x;
    makeindex(x, "X.INX", {"A", "B", "C", "D"});

    for (uint16_t n : {1, 2, 3, 4, 1}) store::fetchpage(x, n);  // two clean buffers replaced
    EXPECT_EQ(pagesof(x), (std::vector<int>{4, 1, 3}));
    setkey(store::fetchpage(x, 3), "Q");
    for (uint16_t n : {4, 1, 3, 4, 1}) store::fetchpage(x, n);  // changed page 3 stays in memory
    EXPECT_EQ(out, "");

    EXPECT_EQ(halted([&] { store::fetchpage(x, 2); }), 101);
    EXPECT_EQ(out, report(false, "X.INX", 3));
}

// X holds pages X1 and X2, Y pages Y1 to Y3, three buffers: after X2 is
// changed and Y1, Y2 fetched, fetching Y3 replaces X2.
class TwoIndexes : public PageBuffers {
  protected:
    void setup(std::vector<host::Fault> faults = {}) {
        start(26, 3, std::move(faults));
        makeindex(x, "X.INX", {"X1", "X2"});
        makeindex(y, "Y.INX", {"Y1", "Y2", "Y3"});
        setkey(store::fetchpage(x, 2), "X2 changed");
        store::fetchpage(y, 1);
        store::fetchpage(y, 2);
    }
    store::TreeFile x;
    store::TreeFile y;
};

TEST_F(TwoIndexes, AChangedPageGoesToItsOwnFileAtItsOwnNumber) {
    setup();
    store::fetchpage(y, 3);
    EXPECT_EQ(pagesof(x), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(keyondisk(x, 1), "X1");
    EXPECT_EQ(keyondisk(x, 2), "X2 changed");
    for (uint16_t n : {1, 2, 3}) EXPECT_EQ(keyondisk(y, n), "Y" + std::to_string(n));

    // Fetched again, the page comes back as changed.
    store::PageBuffer& b = store::fetchpage(x, 2);
    EXPECT_EQ(storetest::view(b.page).items, (std::vector<Item>{{102, 0, "X2 changed"}}));
    EXPECT_FALSE(b.changed);
}

TEST_F(TwoIndexes, TheChangedPageIsWrittenBeforeTheNewOneIsRead) {
    setup({{host::Op::read, "Y.INX", 3, 1, EIO}});
    EXPECT_EQ(halted([&] { store::fetchpage(y, 3); }), 100);
    EXPECT_EQ(out, report(true, "Y.INX", 3));
    // The report closed both files; X2 had reached the disk already.
    storetest::DiskIndex disk{dir.read("X.INX"), 12, 26};
    EXPECT_EQ(disk.page(2).items, (std::vector<Item>{{102, 0, "X2 changed"}}));
    EXPECT_EQ(disk.page(1).items, (std::vector<Item>{{101, 0, "X1"}}));
}

TEST_F(TwoIndexes, ClosetreeWritesThatIndexsChangedPagesOnly) {
    setup();
    setkey(store::fetchpage(y, 1), "Y1 changed");
    x.root = 2;
    store::closetree(x);
    EXPECT_EQ(store::fileslot(&x), 8);  // its slot is free
    EXPECT_FALSE(x.file.is_open());

    storetest::DiskIndex disk{dir.read("X.INX"), 12, 26};
    EXPECT_EQ(disk.root(), 2);
    EXPECT_EQ(disk.page(2).items, (std::vector<Item>{{102, 0, "X2 changed"}}));
    EXPECT_EQ(disk.page(1).items, (std::vector<Item>{{101, 0, "X1"}}));
    EXPECT_EQ(pagesof(x), (std::vector<int>{0, 0, 0}));

    // Y keeps its buffers, the changed one unwritten.
    EXPECT_EQ(pagesof(y), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(store::page_buffer(2).changed);
    EXPECT_EQ(storetest::view(store::page_buffer(2).page).items[0].key, "Y1 changed");
    EXPECT_EQ(keyondisk(y, 1), "Y1");
}

TEST_F(PageBuffers, AllocpageAppendsAPageInTheLeastRecentlyUsedBuffer) {
    start(26, 3);
    store::TreeFile x;
    store::maketree(x, dir.at("X.INX"), 12, 1);
    for (int i = 1; i <= 3; ++i) {
        uint16_t n = 0;
        store::PageBuffer& b = store::allocpage(x, n);
        EXPECT_EQ(n, i);
        EXPECT_EQ(&b, &store::page_buffer(i));
        b.page.count = 1;
        setkey(b, "P" + std::to_string(i));
    }
    uint16_t n = 0;
    store::PageBuffer& b = store::allocpage(x, n);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(&b, &store::page_buffer(1));
    EXPECT_FALSE(b.changed);
    EXPECT_EQ(store::reccount(x), 5);
    EXPECT_EQ(use_order(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(keyondisk(x, 1), "P1");  // written back on the way
}

// A page record that cannot be what the index wrote (a lost or torn write),
// put where page 1 of a one-page index was.
struct BadPageCase {
    const char* what;
    uint8_t count;
    uint16_t leftmost;
    uint16_t child;      ///< of every item
    uint8_t keylen;      ///< of every item
};

class BadPage : public PageBuffers, public ::testing::WithParamInterface<BadPageCase> {};

TEST_P(BadPage, IsReportedAsAFailedReadOfThatPage) {
    const BadPageCase& c = GetParam();
    start();
    store::TreeFile x;
    makeindex(x, "X.INX", {"K1", "K2"});
    std::vector<unsigned char> rec(x.recsize, 0);
    rec[0] = c.count;
    rec[1] = c.leftmost & 0xFF;
    rec[2] = c.leftmost >> 8;
    for (int i = 0; i < store::settings().pagesize; ++i) {
        unsigned char* s = rec.data() + 3 + 17 * i;
        s[2] = c.child & 0xFF;
        s[3] = c.child >> 8;
        s[4] = c.keylen;
    }
    store::putrec(x, 1, rec.data());

    EXPECT_EQ(halted([&] { store::fetchpage(x, 1); }), 30);
    EXPECT_EQ(out, "\n** KestaFile I/O Error 30   File " + dir.at("X.INX") +
                       "\n Record 1\n Program terminated.\n");
    EXPECT_EQ(pagesof(x), (std::vector<int>(28, 0)));
}

// The index has records 0 to 2, so pages 1 and 2 are the only children.
INSTANTIATE_TEST_SUITE_P(
    Pages, BadPage,
    ::testing::Values(BadPageCase{"NoItems", 0, 0, 0, 2},
                      BadPageCase{"MoreItemsThanAPageHolds", 27, 0, 0, 2},
                      BadPageCase{"ItemCount255", 255, 0, 0, 2},
                      BadPageCase{"KeyLongerThanTheIndexs", 1, 0, 0, 13},
                      BadPageCase{"ChildBeyondTheFile", 3, 0, 3, 2},
                      BadPageCase{"LeftmostIsTheNextPage", 1, 3, 0, 2},
                      BadPageCase{"LeftmostBeyondTheFile", 1, 0xFFFF, 0, 2}),
    [](const ::testing::TestParamInfo<BadPageCase>& info) { return std::string(info.param.what); });

// A child page that leads back to its own page is sound page by page; the
// insertion that would descend through it for ever stops at the depth no
// tree of 16-bit page numbers reaches.
TEST_F(PageBuffers, InsertionThroughAPageThatIsItsOwnChildIsOutOfRange) {
    start();
    store::TreeFile x;
    makeindex(x, "X.INX", {"K1"});
    auto rec = storetest::encode(12, 26, 1, {{101, 1, "K1"}});
    store::putrec(x, 1, rec.data());
    x.root = 1;
    std::string key = "K0";
    try {
        store::addkey(x, 5, key);
        ADD_FAILURE() << "the insertion went on";
    } catch (const host::RunError& e) {
        EXPECT_EQ(e.code, 201);
        EXPECT_EQ(e.where, (host::Location{3, 0x0220}));
    }
}

TEST_F(PageBuffers, OfTwoBuffersHoldingOnePageTheFirstInNumberOrderIsFound) {
    start(26, 3, {});
    store::TreeFile x;
    makeindex(x, "X.INX", {"A", "B", "C"});
    for (uint16_t n : {1, 2, 3}) store::fetchpage(x, n);
    store::touchbuffer(1);  // buffer 2, with page 2, is the least recently used
    // Made anew under its buffers, X gets a page 1 again, in buffer 2, while
    // buffer 1 still holds the old page 1.
    store::maketree(x, dir.at("X.INX"), 12, 1);
    uint16_t n = 0;
    store::PageBuffer& fresh = store::allocpage(x, n);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(&fresh, &store::page_buffer(2));
    EXPECT_EQ(pagesof(x), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(&store::fetchpage(x, 1), &store::page_buffer(1));
    // Once buffer 1 takes another page, buffer 2 is the one found.
    store::touchbuffer(2);
    store::touchbuffer(3);
    store::touchpage(x, 4);
    EXPECT_EQ(pagesof(x), (std::vector<int>{4, 1, 3}));
    EXPECT_EQ(&store::fetchpage(x, 1), &store::page_buffer(2));
}

// What a walk through leaves leaves behind: the use order, each buffer's
// page, owner and flags, and the bytes of both index files.
struct Left {
    std::vector<int> order;
    std::vector<std::string> buffers;
    std::string x, y;
    bool operator==(const Left&) const = default;
};

class LeafWalks : public PageBuffers {
  protected:
    // Six buffers hold pages of two indexes, two of them changed, and the
    // parent X10 most recently used; the least recently used is a changed
    // page of X or a clean one of Y.  Or, from the latter, X is made anew
    // under its buffers and given a page 1, so that two buffers hold its
    // page 1.  Then the leaves
    // are passed through, all at once or one touch at a time.
    enum class Start { x_first, y_first, doubled };
    Left walk(bool at_once, Start start_as, const std::vector<uint16_t>& leaves) {
        store::reset_store();
        start(26, 6, {});
        store::TreeFile x, y;
        makeindex(x, "X.INX", {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"});
        makeindex(y, "Y.INX", {"P", "Q", "R"});
        if (start_as == Start::x_first) {
            setkey(store::fetchpage(x, 1), "A changed");
            store::fetchpage(x, 2);
            store::fetchpage(y, 1);
        } else {
            store::fetchpage(y, 1);
            setkey(store::fetchpage(x, 1), "A changed");
            store::fetchpage(x, 2);
        }
        setkey(store::fetchpage(y, 2), "Q changed");
        store::fetchpage(x, 3);
        const int parent = store::buffer_number(store::fetchpage(x, 10));
        if (start_as == Start::doubled) {
            store::maketree(x, dir.at("X.INX"), 12, 1);
            uint16_t n = 0;
            store::allocpage(x, n);
            EXPECT_EQ(n, 1);
            const std::vector<int> pages = pagesof(x);
            EXPECT_EQ(std::count(pages.begin(), pages.end(), 1), 2);
            store::touchbuffer(parent);
        }
        std::vector<store::IndexItem> items(leaves.size());
        for (size_t i = 0; i < leaves.size(); ++i) items[i].child = leaves[i];
        if (at_once) {
            store::touchleaves(x, items.data(), static_cast<int>(items.size()), parent);
        } else {
            for (uint16_t n : leaves) {
                store::touchpage(x, n);
                store::touchbuffer(parent);
            }
        }
        Left left{use_order(), {}, dir.read("X.INX"), dir.read("Y.INX")};
        for (int b = 1; b <= store::settings().bufcount; ++b) {
            const store::PageBuffer& pb = store::page_buffer(b);
            left.buffers.push_back(std::string(pb.owner == &x ? "X" : pb.owner == &y ? "Y" : "-") +
                                   std::to_string(pb.pageno) + (pb.changed ? " changed" : "") +
                                   (pb.unread ? " unread" : ""));
        }
        EXPECT_EQ(out, "");
        return left;
    }
};

TEST_F(LeafWalks, PassingLeavesAtOnceDoesWhatTouchingThemOneByOneDoes) {
    const std::vector<std::vector<uint16_t>> cases = {
        {4},                          // one miss, a clean page of X given up
        {2, 4, 5},                    // a hit first
        {4, 5, 6, 7, 8, 9},           // the changed pages of both indexes written back
        {4, 5, 6, 7, 8, 9, 11, 12},   // round the buffers more than once
        {4, 3, 5, 2, 6},              // hits between misses
    };
    for (Start start_as : {Start::x_first, Start::y_first, Start::doubled})
        for (const auto& leaves : cases) {
            const Left one_by_one = walk(false, start_as, leaves);
            const Left at_once = walk(true, start_as, leaves);
            EXPECT_EQ(at_once, one_by_one)
                << "start " << static_cast<int>(start_as) << ", leaves " << testing::PrintToString(leaves);
        }
}

}  // namespace
