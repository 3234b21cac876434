/*
 * Drives an index through adding, searching and walking in both directions, and checks both what
 * callers receive and what ends up on disk. A test calls start() and then make(), works on the
 * shared tree, and reads results from storeok, the record number and the key. The walk position is
 * kept in the tree itself, so the outcome of a step depends on the calls before it. For the disk
 * layout, closed() closes the tree first and then takes the file apart into pages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "host/sites.h"
#include "store/index.h"
#include "store/store.h"
#include "storetest.h"

namespace {

using storetest::Item;

class Index : public storetest::StoreTest {
  protected:
    void make(bool duplicates, uint16_t keylen = 12) {
        store::maketree(tree, dir.at("T.INX"), keylen, duplicates ? 1 : 0);
        ASSERT_TRUE(store::storeok);
    }
    // addkey may shorten the caller's key in place, so it gets a copy. The assertion makes this
    // helper fit only for keys that must be accepted.
    void add(const std::string& key, uint16_t r) {
        std::string k = key;
        store::addkey(tree, r, k);
        ASSERT_TRUE(store::storeok) << key;
    }
    // Closing comes first so that the file is complete when it is read. The key length and page
    // size are needed to find the items within a page.
    storetest::DiskIndex closed() {
        store::closetree(tree);
        return {dir.read("T.INX"), tree.keylen, store::settings().pagesize};
    }
    // Levels from the root to the leftmost leaf.
    int height() {
        // Page number 0 means no page: it ends the descent below a leaf and gives height 0 for an
        // empty index. One path is enough, since splits push items upwards and new levels appear
        // only at the root.
        int levels = 0;
        for (uint16_t g = tree.root; g != 0; g = store::fetchpage(tree, g).page.leftmost) ++levels;
        return levels;
    }

    store::TreeFile tree;
};

TEST_F(Index, AnEmptyIndexIsAHeaderAndTheFirstKeyMakesPage1TheRoot) {
    start();
    make(true);
    EXPECT_EQ(tree.recsize, 445);
    EXPECT_EQ(store::reccount(tree), 1);  // the header record, before any key

    std::string key = "ONLY";
    store::addkey(tree, 5, key);
    EXPECT_TRUE(store::storeok);
    // Record 0 is the header, so the first page gets number 1.
    EXPECT_EQ(tree.root, 1);
    storetest::DiskIndex disk = closed();
    ASSERT_EQ(disk.bytes.size(), 2u * 445);
    // The third word of the header is the root page number, here 1 with its low byte first.
    EXPECT_EQ(disk.bytes.substr(0, 8), testenv::bytes({0xFF, 0xFF, 0, 0, 1, 0, 0, 0}));
    storetest::Page root = disk.page(1);
    EXPECT_EQ(root.count, 1);
    EXPECT_EQ(root.leftmost, 0);
    EXPECT_EQ(root.items, (std::vector<Item>{{5, 0, "ONLY"}}));
}

TEST_F(Index, AnEmptyIndexClosesWithRoot0) {
    start();
    make(false);
    storetest::DiskIndex disk = closed();
    // No page exists until a key is added: the file is the 8 bytes of header fields plus 437
    // zeros, one record of 445.
    EXPECT_EQ(disk.bytes, testenv::bytes({0xFF, 0xFF, 0, 0, 0, 0, 0, 0}) + std::string(437, '\0'));
}

// 26 keys fill page 1; the 27th, at every kind of place, splits it: page 1
// keeps the first 13 of the 27, page 2 takes the last 13, and the middle one
// goes up into the new root page 3.
class Split : public Index, public testing::WithParamInterface<int> {};

TEST_P(Split, TheTwentySeventhKeySplitsThePageInThree) {
    start();
    make(true);
    // The leading zero makes text order agree with numeric order, so "K08" comes before "K10".
    auto keyof = [](int v) { return "K" + std::string(v < 10 ? "0" : "") + std::to_string(v); };
    std::vector<int> first;
    // The even numbers 2 to 52 are exactly 26 keys, and an odd number can then be placed between
    // any two of them or at either end.
    for (int v = 2; v <= 52; v += 2) first.push_back(v);
    // The order of arrival must not affect the result. The fixed seed keeps the order the same
    // from run to run.
    std::shuffle(first.begin(), first.end(), std::mt19937(7));
    for (int v : first) add(keyof(v), static_cast<uint16_t>(v));
    ASSERT_EQ(tree.root, 1);

    const int before = GetParam();  // keys that precede the 27th
    // With 13 keys before it the new key is K27, which is itself the middle one and goes up. With
    // 12 it is K25, the last key of the left page, and K26 goes up. With 14 it is K29, the first
    // key of the right page, and K28 goes up.
    const int last = 2 * before + 1;
    add(keyof(last), static_cast<uint16_t>(last));
    EXPECT_EQ(tree.root, 3);

    std::vector<Item> all;
    for (int v : first) all.push_back({static_cast<uint16_t>(v), 0, keyof(v)});
    all.push_back({static_cast<uint16_t>(last), 0, keyof(last)});
    std::sort(all.begin(), all.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

    storetest::DiskIndex disk = closed();
    // The header and three pages.
    ASSERT_EQ(disk.bytes.size(), 4u * 445);
    EXPECT_EQ(disk.root(), 3);
    storetest::Page left = disk.page(1), right = disk.page(2), root = disk.page(3);
    EXPECT_EQ(left.leftmost, 0);
    EXPECT_EQ(left.items, std::vector<Item>(all.begin(), all.begin() + 13));
    EXPECT_EQ(right.leftmost, 0);
    EXPECT_EQ(right.items, std::vector<Item>(all.begin() + 14, all.end()));
    EXPECT_EQ(root.leftmost, 1);
    // The middle item keeps its record number and now points to page 2, the keys after it. Page 1,
    // with the keys before it, hangs from the root's leftmost link.
    EXPECT_EQ(root.items, (std::vector<Item>{{all[13].recno, 2, all[13].key}}));
}

// 0 and 26 put the new key at the outer ends, and 12, 13 and 14 put it on and beside the middle,
// where the choice of the rising key changes.
INSTANTIATE_TEST_SUITE_P(AtEveryPlace, Split, testing::Values(0, 5, 12, 13, 14, 20, 26));

// A script of index operations and what each must deliver.  Before every
// step r is 999 and the key "keep", so an output left alone shows as such.
enum class Op { add, find, next, prev, clear };
struct Step {
    Op op;
    std::string key;  // add, find: the argument
    uint16_t recno;   // add: the argument; others: r afterwards
    bool ok;          // storeok afterwards
    std::string out;  // add: the caller's key afterwards; next, prev: the key delivered
};
// The key is expected back unchanged. Steps that add an overlong key are written out in full
// because theirs comes back cut.
Step add(const std::string& k, uint16_t r, bool ok = true) { return {Op::add, k, r, ok, k}; }
// A search does not deliver a key, so the empty text here is not compared.
Step find(const std::string& k, bool ok, uint16_t r) { return {Op::find, k, r, ok, ""}; }
Step next(bool ok, uint16_t r, const std::string& k) { return {Op::next, "", r, ok, k}; }
Step prev(bool ok, uint16_t r, const std::string& k) { return {Op::prev, "", r, ok, k}; }
Step clear() { return {Op::clear, "", 0, true, ""}; }  // storeok as it was

struct Script {
    const char* name;
    bool duplicates;
    std::vector<Step> steps;
};
// Gives test output the script's name. Without it the framework would print the raw bytes of the
// struct.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// A step past the end fails but still delivers the last key, and the step after it wraps around. A
// failed search depends on the kind of index. With duplicates it delivers the record of the next
// greater key, or of the last key if there is none: among B=5 and C=6, "A" gives 5 and "D" gives
// 6. Without duplicates it leaves r alone and stops between keys: "25" lies between 20 and 30, so
// next gives 30. In an empty index, steps and searches with duplicates give record 1.
const Script kScripts[] = {
    {"ForwardWalkWrapsAround", true,
     {add("AA", 1), add("BB", 2), add("CC", 3), clear(), next(true, 1, "AA"), next(true, 2, "BB"),
      next(true, 3, "CC"), next(false, 3, "CC"), next(true, 1, "AA")}},
    {"BackwardWalkWrapsAround", true,
     {add("CC", 3), add("AA", 1), add("BB", 2), clear(), prev(true, 3, "CC"), prev(true, 2, "BB"),
      prev(true, 1, "AA"), prev(false, 1, "AA"), prev(true, 3, "CC")}},
    {"StepsTurnBack", false,
     {add("AA", 1), add("BB", 2), add("CC", 3), clear(), next(true, 1, "AA"), next(true, 2, "BB"),
      prev(true, 1, "AA"), next(true, 2, "BB"), next(true, 3, "CC"), prev(true, 2, "BB")}},
    {"AddkeyClearsThePosition", true,
     {add("AA", 1), add("CC", 3), clear(), next(true, 1, "AA"), add("BB", 2), next(true, 1, "AA")}},
    {"EqualKeysComeInRecordOrder", true,
     {add("M", 7), add("A", 1), add("M", 3), add("Z", 2), add("M", 9), find("M", true, 3),
      next(true, 7, "M"), next(true, 9, "M"), next(true, 2, "Z"), next(false, 2, "Z"),
      find("M", true, 3), prev(true, 1, "A")}},
    {"FindPastEitherEndWithDuplicates", true,
     {add("B", 5), add("C", 6), find("A", false, 5), next(true, 6, "C"), find("D", false, 6),
      next(true, 5, "B")}},
    {"FindWithoutDuplicatesStopsBeforeTheKey", false,
     {add("30", 3), add("10", 1), add("40", 4), add("20", 2), find("25", false, 999),
      next(true, 3, "30"), find("25", false, 999), prev(true, 1, "10"), find("30", true, 3),
      next(true, 4, "40"), find("30", true, 3), prev(true, 2, "20"), find("05", false, 999),
      next(true, 1, "10"), find("05", false, 999), prev(true, 4, "40"), find("45", false, 999),
      next(false, 4, "40")}},
    {"AnExistingKeyWithoutDuplicatesIsRefused", false,
     {add("K", 1), add("L", 2), add("K", 9, false), find("K", true, 1), clear(), next(true, 1, "K"),
      next(true, 2, "L"), next(false, 2, "L")}},
    {"AnEmptyIndexWithDuplicates", true,
     {next(false, 1, "keep"), prev(false, 1, "keep"), find("X", false, 1), next(false, 1, "keep")}},
    {"AnEmptyIndexWithoutDuplicates", false,
     {find("X", false, 999), next(false, 1, "keep"), prev(false, 1, "keep")}},
    {"APrefixComesFirstAndBytesAreUnsigned", false,
     {add("B", 1), add("ABC", 2), add("\xE9", 4), add("AB", 3), add("z", 5), clear(),
      next(true, 3, "AB"), next(true, 2, "ABC"), next(true, 1, "B"), next(true, 5, "z"),
      next(true, 4, "\xE9"), find("ABC", true, 2), find("A", false, 999), next(true, 3, "AB")}},
    {"KeysAreCutToTheKeyLength", true,
     {{Op::add, "ABCDEFGHIJKLMNO", 4, true, "ABCDEFGHIJKL"}, find("ABCDEFGHIJKLXYZ", true, 4),
      add("ABCDEFGHIJKL", 2), find("ABCDEFGHIJKLZ", true, 2), next(true, 4, "ABCDEFGHIJKL")}},
    {"KeysAreCutWithoutDuplicates", false,
     {{Op::add, "ABCDEFGHIJKLMNO", 4, true, "ABCDEFGHIJKL"}, find("ABCDEFGHIJKLXYZ", true, 4),
      {Op::add, "ABCDEFGHIJKLPQ", 5, false, "ABCDEFGHIJKL"}}},
};

class Scripts : public Index, public testing::WithParamInterface<Script> {};

TEST_P(Scripts, DeliverWhatEachStepPromises) {
    start();
    make(GetParam().duplicates);
    int number = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "step " << ++number);
        uint16_t r = 999;
        std::string key = "keep";
        // Preset to the opposite of what is expected, so an operation that forgets to set it fails
        // the check at the end of the loop.
        store::storeok = !s.ok;
        switch (s.op) {
            case Op::add:
                key = s.key;
                store::addkey(tree, s.recno, key);
                EXPECT_EQ(key, s.out);
                break;
            case Op::find:
                store::findkey(tree, r, s.key);
                EXPECT_EQ(r, s.recno);
                break;
            // Both directions take the same arguments, so one branch serves them.
            case Op::next:
            case Op::prev:
                (s.op == Op::next ? store::nextkey : store::prevkey)(tree, r, key);
                EXPECT_EQ(r, s.recno);
                EXPECT_EQ(key, s.out);
                break;
            case Op::clear:
                // clearpos must leave this flag alone, so it is set to the expected value first.
                store::storeok = true;
                store::clearpos(tree);
                EXPECT_EQ(tree.depth, 0);
                break;
        }
        EXPECT_EQ(store::storeok, s.ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, Scripts, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<Script>& info) { return info.param.name; });

// Only a root without items makes both ends of a walk meet: nextkey hands
// over to prevkey, which must not hand back.
TEST_F(Index, AStepOverAnEmptyRootEndsWithRecord1) {
    start();
    make(true);
    // The new page's number goes straight into tree.root. Adding a key would not do here, because
    // the first page would then hold an item.
    store::PageBuffer& b = store::allocpage(tree, tree.root);
    b.page.count = 0;
    b.page.leftmost = 0;
    store::markdirty(b);
    for (auto step : {store::nextkey, store::prevkey}) {
        uint16_t r = 999;
        std::string key = "keep";
        store::storeok = true;
        step(tree, r, key);
        EXPECT_FALSE(store::storeok);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(key, "keep");
        // The position is cleared, so the next step would start afresh.
        EXPECT_EQ(tree.depth, 0);
    }
}

// With duplicates the record number decides between equal keys, and the result is never 0: even K
// with record 4 against itself gives -1. Without duplicates the record numbers are ignored. Bytes
// compare as unsigned, so 0x80 comes after 0x7F.
TEST_F(Index, CmpkeyOrdersEqualKeysByRecordNumberOnlyWithDuplicates) {
    struct Case {
        const char* a;
        const char* b;
        uint16_t ra, rb;
        bool duplicates;
        int sign;
    };
    const Case cases[] = {
        {"AB", "ABC", 9, 1, false, -1}, {"B", "ABC", 1, 9, true, 1},  {"\x80", "\x7F", 0, 0, false, 1},
        {"K", "K", 9, 1, false, 0},     {"K", "K", 9, 1, true, 1},    {"K", "K", 1, 9, true, -1},
        {"K", "K", 4, 4, true, -1},     {"", "A", 0, 0, false, -1},   {"", "", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.ra << " " << c.rb);
        EXPECT_EQ(store::cmpkey(c.a, c.b, c.ra, c.rb, c.duplicates), c.sign);
    }
}

TEST_F(Index, ARefusedKeyLeavesTheFileAsItWas) {
    start();
    make(false);
    // 7 and 40 have no common factor, so i * 7 % 40 takes each value from 0 to 39 once, in
    // scattered order. KEY14 is added at i = 2. Forty keys are more than a page of 26 holds, so
    // the refusal is tried on a tree that has already split.
    for (int i = 0; i < 40; ++i) add("KEY" + std::to_string(i * 7 % 40), static_cast<uint16_t>(i + 1));
    std::string again = "KEY14";
    store::addkey(tree, 77, again);
    EXPECT_FALSE(store::storeok);
    storetest::DiskIndex refused = closed();

    // Builds the same index again without the refused key, to have a file to compare with byte for
    // byte. The store is reset while the old session still exists.
    store::reset_store();
    session.reset();
    start();
    make(false);
    for (int i = 0; i < 40; ++i) add("KEY" + std::to_string(i * 7 % 40), static_cast<uint16_t>(i + 1));
    EXPECT_EQ(closed().bytes, refused.bytes);
}

TEST_F(Index, APageNumberPast65534IsOutOfRange) {
    struct Case {
        uint16_t reccount;
        bool fits;
    };
    for (Case c : {Case{65534, true}, Case{65535, false}}) {
        SCOPED_TRACE(c.reccount);
        store::reset_store();
        session.reset();
        start();
        make(true);
        // A new page takes the current record count as its number, so this places the first page
        // at the limit without filling the file.
        tree.reccount = c.reccount;
        std::string key = "FIRST";
        try {
            store::addkey(tree, 1, key);
            // Reached when addkey returns, which is right only for the count that fits; the
            // handler below checks the opposite.
            EXPECT_TRUE(c.fits);
            EXPECT_EQ(tree.root, 65534);
        } catch (const host::RunError& e) {
            EXPECT_FALSE(c.fits);
            EXPECT_EQ(e.code, 201);
            EXPECT_EQ(e.where, host::sites::kRecordNumber);
            // The root is still 0, so the failed allocation has not left the tree pointing to a
            // page that was never made.
            EXPECT_EQ(tree.root, 0);
        }
    }
}

// Ascending keys into pages of two items leave most pages with one, so the
// tree soon outgrows the ten levels of the cursor's path.
TEST_F(Index, ATreeDeeperThanTheCursorsPathIsOutOfRange) {
    start(2, 28);
    make(true);
    int keys = 0;
    // Padding to six digits makes text order numeric. The limit of 100000 in grow keeps the
    // numbers within that width.
    auto keyof = [](int v) {
        std::string k = std::to_string(v);
        return std::string(6 - k.size(), '0') + k;
    };
    // Adds keys until the height is reached, going on from the previous call because keys is
    // shared. If the height never comes, the limit ends the loop and the assertion after the call
    // reports it. With one item to a page, 3 keys make two levels, 7 make three and 1023 make ten.
    auto grow = [&](int levels) {
        while (height() < levels && keys < 100000) {
            ++keys;
            add(keyof(keys), static_cast<uint16_t>(keys));
        }
    };
    grow(10);
    ASSERT_EQ(height(), 10);

    // Ten levels can still be walked and searched.
    uint16_t r = 0;
    std::string key;
    int walked = 0;
    // The last added key cleared the position, so the first step delivers the smallest key. The
    // failed step past the last key ends the loop.
    for (store::nextkey(tree, r, key); store::storeok; store::nextkey(tree, r, key)) {
        ASSERT_EQ(key, keyof(++walked));
    }
    // The loop has checked the order; this shows that no key at the end was missed.
    EXPECT_EQ(walked, keys);
    // The search for a key, and the search for a record of it.
    const uint16_t wanted[] = {1};
    // Key 1 is the smallest and sits in the leftmost leaf, so both searches go down through every
    // level. The list is used twice, at ten levels, where they succeed, and at eleven, where they
    // must fail.
    const struct {
        const char* name;
        std::function<void()> search;
    } searches[] = {
        {"findkey", [&] { store::findkey(tree, r, keyof(1)); }},
        {"find_record",
         [&] { store::find_record(tree, r, keyof(1), wanted, [](uint16_t) { return true; }); }},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.name);
        s.search();
        EXPECT_TRUE(store::storeok);
        EXPECT_EQ(r, 1);
    }

    // Adding still succeeds while it creates the eleventh level; the limit applies to walks and
    // searches.
    grow(11);
    ASSERT_EQ(height(), 11);
    const host::Location depth = host::sites::kPathDepth;
    for (auto step : {store::nextkey, store::prevkey}) {
        // Makes each direction begin at the root, whatever the call before it left behind, so that
        // it has to go down the full depth.
        store::clearpos(tree);
        try {
            step(tree, r, key);
            ADD_FAILURE() << "the walk went on";
        } catch (const host::RunError& e) {
            EXPECT_EQ(e.code, 201);
            EXPECT_EQ(e.where, depth);
        }
    }
    for (const auto& s : searches) {
        SCOPED_TRACE(s.name);
        try {
            s.search();
            ADD_FAILURE() << "the search went on";
        } catch (const host::RunError& e) {
            EXPECT_EQ(e.where, depth);
        }
    }
}

}  // namespace
