// Random insertions checked against a sorted model: the walks, the search,
// the cursor, and the shape of the tree in memory and on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "store/index.h"
#include "store/pages.h"
#include "store/store.h"
#include "storetest.h"

namespace {

using storetest::Item;
using storetest::Page;

// Builds an index by random insertions and keeps a sorted multiset of the same items as the truth
// to compare with. Each insertion goes to both; at intervals the tree's pages, the forward and
// backward walks, and searches followed by steps are compared with the sorted items. After the
// last insertion the index is closed and its file is walked by the same page visitor that checked
// the pages in memory. Key, then record number, is the order everything is compared in, so equal
// keys have one definite sequence.
struct Entry {
    std::string key;
    uint16_t recno;
    auto operator<=>(const Entry&) const = default;  // bytes unsigned, then record number
};

struct Shape {
    const char* name;
    uint16_t pagesize;
    uint16_t buffers;
    bool duplicates;
    int inserts;
    int distinct;  // keys to draw from
    int every;     // inserts between checks
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

constexpr uint16_t kKeylen = 12;

class Model : public storetest::StoreTest, public testing::WithParamInterface<Shape> {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        const Shape& s = GetParam();
        start(s.pagesize, s.buffers);
        store::maketree(tree, dir.at("M.INX"), kKeylen, s.duplicates ? 1 : 0);
        // Keys of 0 to 15 characters over few letters, so that prefixes
        // and cuts are common, with bytes on both sides of 0x80.
        const char letters[] = {'A', 'B', 'a', ' ', '\x7F', '\x80', '\xFF'};
        std::uniform_int_distribution<int> length(0, 15), letter(0, 6);
        // Uniqueness is judged on the uncut keys, so two pool entries may still share their first
        // 12 characters and collide once cut.
        std::set<std::string> seen;
        while (static_cast<int>(pool.size()) < s.distinct) {
            std::string k(static_cast<size_t>(length(rng)), ' ');
            for (char& c : k) c = letters[letter(rng)];
            if (seen.insert(k).second) pool.push_back(k);
        }
    }

    static std::string cut(const std::string& k) { return k.substr(0, kKeylen); }

    std::vector<Entry> sorted() const { return {model.begin(), model.end()}; }

    // Every item in key order as the pages say, after checking their shape:
    // item counts, one leaf depth, each page met once.
    std::vector<Entry> treewalk(const std::function<Page(uint16_t)>& page, uint16_t root, int pages) {
        std::vector<Entry> items;
        // Indexed by page number from 1; slot 0 stays unused because child number 0 means no page.
        std::vector<bool> met(static_cast<size_t>(pages) + 1, false);
        int leafdepth = -1;
        std::function<void(uint16_t, int)> visit = [&](uint16_t n, int depth) {
            // The range tests come first so that a bad number never indexes met. A failure returns
            // from this visit only, and the test on met ends any cycle among the pages.
            ASSERT_TRUE(n >= 1 && n <= pages && !met[n]) << "page " << n;
            met[n] = true;
            // Held by value, since visiting the children fetches more pages and may reuse the
            // buffer this one came from.
            const Page p = page(n);
            const int order = store::settings().order;
            EXPECT_LE(p.count, store::settings().pagesize) << "page " << n;
            // The root alone may hold fewer items than the order, down to one.
            EXPECT_GE(p.count, depth == 1 ? 1 : order) << "page " << n;
            const bool leaf = p.leftmost == 0;
            if (leaf) {
                if (leafdepth < 0) leafdepth = depth;
                EXPECT_EQ(depth, leafdepth) << "leaf " << n;
            } else {
                // The leftmost subtree precedes the first item, and each item precedes its own
                // child's subtree, which yields key order.
                visit(p.leftmost, depth + 1);
            }
            for (const Item& it : p.items) {
                EXPECT_EQ(it.child == 0, leaf) << "page " << n;
                items.push_back({it.key, it.recno});
                if (!leaf) visit(it.child, depth + 1);
            }
        };
        if (root != 0) visit(root, 1);
        // A page in the file that no path from the root reaches shows up here as a short count.
        EXPECT_EQ(std::count(met.begin() + 1, met.end(), true), pages);
        return items;
    }

    void checktree() {
        auto inmemory = [&](uint16_t n) { return storetest::view(store::fetchpage(tree, n).page); };
        EXPECT_EQ(treewalk(inmemory, tree.root, store::reccount(tree) - 1), sorted());
    }

    void checkwalks() {
        const std::vector<Entry> want = sorted();
        for (bool forward : {true, false}) {
            SCOPED_TRACE(forward ? "forward" : "backward");
            // From a cleared position the first nextkey delivers the first item and the first
            // prevkey the last, so each walk covers the whole tree.
            store::clearpos(tree);
            std::vector<Entry> got;
            uint16_t r = 0;
            std::string key;
            auto step = forward ? store::nextkey : store::prevkey;
            for (step(tree, r, key); store::storeok; step(tree, r, key)) got.push_back({key, r});
            if (!forward) std::reverse(got.begin(), got.end());
            ASSERT_EQ(got, want);
            // The failed step delivers the item at the end it passed.
            ASSERT_FALSE(want.empty());
            EXPECT_EQ((Entry{key, r}), forward ? want.back() : want.front());
        }
    }

    // findkey of keys from the pool, then steps both ways, against the model
    // of the cursor: an index into the sorted items, -1 when cleared.
    void checksearch() {
        const std::vector<Entry> v = sorted();
        const int n = static_cast<int>(v.size());
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        std::bernoulli_distribution forward(0.6);
        for (int probe = 0; probe < 40; ++probe) {
            const std::string k = pool[pick(rng)];
            SCOPED_TRACE(testing::Message() << "findkey " << testing::PrintToString(k));
            const std::string c = cut(k);
            // Compares keys alone, so among duplicates it finds the one with the lowest record
            // number; n means every key is smaller.
            const int lower = static_cast<int>(
                std::lower_bound(v.begin(), v.end(), c, [](const Entry& e, const std::string& s) { return e.key < s; }) -
                v.begin());
            const bool present = lower < n && v[static_cast<size_t>(lower)].key == c;
            // A marker value: in an index without duplicates a failed search must leave it
            // unchanged.
            uint16_t r = 999;
            store::findkey(tree, r, k);
            EXPECT_EQ(store::storeok, present);
            int pos;
            if (GetParam().duplicates) {
                EXPECT_EQ(r, lower < n ? v[lower].recno : v[n - 1].recno);
                // With duplicates a miss rests on the next larger item: if lower is 3, nextkey
                // then gives item 4 and prevkey item 2. Past the last item the cursor is cleared,
                // though the last record number is still delivered.
                pos = lower < n ? lower : -1;
            } else {
                EXPECT_EQ(r, present ? v[lower].recno : 999);
                // Without duplicates a miss rests just before the gap: if lower is 3, pos is 2, so
                // nextkey gives item 3 and prevkey item 1. With lower 0 this is -1, the cleared
                // state.
                pos = present ? lower : lower - 1;
            }
            for (int s = 0; s < 6; ++s) {
                const bool next = forward(rng);
                std::string key;
                (next ? store::nextkey : store::prevkey)(tree, r, key);
                Entry want;
                bool ok = true;
                if (pos < 0) {
                    pos = next ? 0 : n - 1;
                } else if (next ? pos + 1 < n : pos > 0) {
                    pos += next ? 1 : -1;
                } else {
                    ok = false;
                }
                // Read before pos is cleared, because a failed step still delivers the end item.
                // With five items, nextkey at 4 fails with item 4, and another nextkey starts
                // again at item 0.
                want = v[static_cast<size_t>(pos)];
                if (!ok) pos = -1;
                ASSERT_EQ(store::storeok, ok) << "step " << s << (next ? " next" : " prev");
                ASSERT_EQ((Entry{key, r}), want) << "step " << s << (next ? " next" : " prev");
            }
        }
    }

    // The fixed seed makes a failure repeatable. Pool, insertions and searches share this
    // generator, so an extra draw anywhere changes all that follow.
    std::mt19937 rng{20240};
    std::vector<std::string> pool;
    // A multiset, as the same key may be drawn twice with the same record number.
    std::multiset<Entry> model;
    store::TreeFile tree;
};

TEST_P(Model, TheIndexAgreesWithASortedModel) {
    const Shape& s = GetParam();
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> recno(1, 65535);
    for (int i = 1; i <= s.inserts; ++i) {
        std::string key = pool[pick(rng)];
        const std::string c = cut(key);
        const auto r = static_cast<uint16_t>(recno(rng));
        // Record numbers start at 1, so {c, 0} sorts before every item with key c.
        const bool present = std::any_of(model.lower_bound({c, 0}), model.end(),
                                         [&](const Entry& e) { return e.key == c; });
        store::addkey(tree, r, key);
        ASSERT_EQ(store::check_page_buffers(), "") << "insert " << i;
        // addkey shortens the caller's string to the index's key length.
        ASSERT_EQ(key, c);
        ASSERT_EQ(store::storeok, s.duplicates || !present) << "insert " << i;
        if (store::storeok) model.insert({c, r});
        if (i % s.every == 0 || i == s.inserts) {
            SCOPED_TRACE(testing::Message() << "after insert " << i);
            // A fatal failure inside a helper returns only from that helper; this wrapper stops
            // the test as well.
            ASSERT_NO_FATAL_FAILURE(checktree());
            ASSERT_NO_FATAL_FAILURE(checkwalks());
            ASSERT_NO_FATAL_FAILURE(checksearch());
            ASSERT_EQ(store::check_page_buffers(), "");
        }
    }

    // The file, read by its layout alone, holds the same tree.
    const uint16_t root = tree.root;
    // Record 0 is the header, so the pages number one less than the records. Taken before the
    // close, as is the root, to compare with the file.
    const int pages = store::reccount(tree) - 1;
    store::closetree(tree);
    storetest::DiskIndex disk{dir.read("M.INX"), kKeylen, s.pagesize};
    EXPECT_EQ(disk.root(), root);
    ASSERT_EQ(disk.pages(), pages);
    EXPECT_EQ(treewalk([&](uint16_t n) { return disk.page(n); }, disk.root(), pages), sorted());
}

// Small pages force deep trees: at two items a page, 1500 items need at least seven levels (six
// hold 728), far more than three buffers can keep at once.
INSTANTIATE_TEST_SUITE_P(
    RandomKeys, Model,
    testing::Values(Shape{"Pages26Buffers28Duplicates", 26, 28, true, 6000, 900, 300},
                    Shape{"Pages4Buffers3Duplicates", 4, 3, true, 4000, 600, 200},
                    Shape{"Pages26Buffers3Unique", 26, 3, false, 5000, 3000, 250},
                    Shape{"Pages4Buffers28Unique", 4, 28, false, 3000, 1500, 150},
                    Shape{"Pages2Buffers3Duplicates", 2, 3, true, 1500, 300, 100}),
    [](const testing::TestParamInfo<Shape>& info) { return info.param.name; });

}  // namespace
