// B-tree search, insertion and the sequential cursor of index files.
//
// Every item of every page carries a key and its data record number, inner
// pages included; the child page of item i holds the items between item i
// and item i + 1, the leftmost child those before item 1.  Pages split when
// full, the middle item moving up, so the tree grows only at the root.
#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "host/fastpaths.h"
#include "host/sites.h"
#include "host/stop.h"
#include "store/index.h"

namespace store {

namespace {

// True while prevkey calls nextkey at the start of the index.
bool g_fromprev = false;

void cutkey(std::string& key, uint16_t keylen) {
    if (key.size() > keylen) key.resize(keylen);
}

IndexItem& item(IndexPage& page, int i) { return page.items[i - 1]; }

uint16_t childof(IndexPage& page, int i) { return i == 0 ? page.leftmost : item(page, i).child; }

// Enters level depth + 1 of the path.
PathEntry& push_level(TreeFile& file, uint16_t page, uint16_t index) {
    if (file.depth >= kMaxLevels) host::runerror(201, host::sites::kPathDepth);
    PathEntry& e = file.path[file.depth++];
    e = {page, index};
    return e;
}

PathEntry& current(TreeFile& file) { return file.path[file.depth - 1]; }

// The page at the deepest level of the path.
IndexPage& current_page(TreeFile& file) { return fetchpage(file, current(file).page).page; }

void deliver(const IndexItem& it, uint16_t& r, std::string& key) {
    key.assign(item_key(it));
    r = it.recno;
}

// The binary search of a page: the number of items that precede (key, r),
// and whether an equal item was met (only possible without duplicates).
struct Place {
    int before;
    bool equal;
    int at;  // the item compared last
};

Place search(IndexPage& page, std::string_view key, uint16_t r, bool duplicates) {
    int left = 1;
    int right = page.count;
    int mid = 0;
    do {
        mid = (left + right) / 2;
        IndexItem& it = item(page, mid);
        int sign = cmpkey(key, item_key(it), r, it.recno, duplicates);
        if (sign <= 0) right = mid - 1;
        if (sign >= 0) left = mid + 1;
    } while (right >= left);
    return {right, left - right > 1, mid};
}

// Whether the item's key is `key`; most keys are 12 bytes long.
bool same_key(const IndexItem& it, std::string_view key) {
    if (item_key(it).size() != key.size()) return false;
    if (key.size() == 12) {
        uint64_t a = 0, b = 0;
        uint32_t c = 0, d = 0;
        std::memcpy(&a, it.key, 8);
        std::memcpy(&b, key.data(), 8);
        std::memcpy(&c, it.key + 8, 4);
        std::memcpy(&d, key.data() + 8, 4);
        return a == b && c == d;
    }
    return std::memcmp(it.key, key.data(), key.size()) == 0;
}

// A walk over the items of one key (find_record) knows, for the page at
// each level of the path, the items just outside it, so that a leaf that
// holds only items of that key and none of the records looked for can be
// passed through without being read.
struct Bound {
    bool same = false;  // there is such an item and its key is the walk's
    uint16_t recno = 0;
};

struct Walk {
    std::string_view key;
    std::span<const uint16_t> wanted;
    bool passes = false;  // false: every item is delivered as nextkey does
    uint16_t height = 0;  // the level of the leaves, 0 = not known
    // By level, from 1, and one past the deepest path, where a descent
    // into a tree too deep for the path sets them before it stops.
    Bound low[kMaxLevels + 2];
    Bound high[kMaxLevels + 2];
};

// The bounds of the page at level + 1, entered through item index i of
// page p at that level (level 0: the root, entered from nowhere).
void enter(Walk& walk, int level, const IndexPage* p, int i) {
    const auto next = static_cast<size_t>(level + 1);
    if (level == 0) {
        walk.low[next] = walk.high[next] = Bound{};
        return;
    }
    const auto here = static_cast<size_t>(level);
    auto bound = [&](const IndexItem& it) { return Bound{same_key(it, walk.key), it.recno}; };
    walk.low[next] = i > 0 ? bound(p->items[i - 1]) : walk.low[here];
    walk.high[next] = i < p->count ? bound(p->items[i]) : walk.high[here];
}

// Whether a record the walk wants lies between lo and hi, both included.
bool wanted_between(const Walk& walk, uint16_t lo, uint16_t hi) {
    for (uint16_t w : walk.wanted)
        if (w >= lo && w <= hi) return true;
    return false;
}

// Whether the walk passes through pages at `level`: the leaves.
bool passable_level(const Walk& walk, int level) { return walk.passes && level == walk.height; }

// Whether the leaf at `level`, between its bounds, holds only items of the
// walk's key, none of whose records is wanted: all of them lie between the
// two bounds in key and record-number order.
bool passable(const Walk& walk, int level) {
    const auto at = static_cast<size_t>(level);
    if (!passable_level(walk, level)) return false;
    const Bound& lo = walk.low[at];
    const Bound& hi = walk.high[at];
    return lo.same && hi.same && !wanted_between(walk, lo.recno, hi.recno);
}

// The state one addkey call shares across the levels of its descent.
struct Insertion {
    TreeFile& file;
    std::string_view key;
    uint16_t r;
    IndexItem u;
    bool grown = false;
    int level = 0;  // pages entered on the way down
};

// Places u after item `before` of page g, splitting the page when it is full.
void insertitem(Insertion& in, uint16_t g, int before) {
    const int order = settings().order;
    PageBuffer& pb = fetchpage(in.file, g);
    IndexPage& p = pb.page;
    if (p.count < settings().pagesize) {
        ++p.count;
        for (int i = p.count; i >= before + 2; --i) item(p, i) = item(p, i - 1);
        item(p, before + 1) = in.u;
        in.grown = false;
        markdirty(pb);
        return;
    }
    uint16_t qno = 0;
    PageBuffer& qb = allocpage(in.file, qno);
    IndexPage& q = qb.page;
    IndexItem mid;
    if (before <= order) {
        if (before == order) {
            mid = in.u;
        } else {
            mid = item(p, order);
            for (int i = order; i >= before + 2; --i) item(p, i) = item(p, i - 1);
            item(p, before + 1) = in.u;
        }
        for (int i = 1; i <= order; ++i) item(q, i) = item(p, order + i);
    } else {
        const int at = before - order;
        mid = item(p, order + 1);
        for (int i = 1; i <= at - 1; ++i) item(q, i) = item(p, order + 1 + i);
        item(q, at) = in.u;
        for (int i = at + 1; i <= order; ++i) item(q, i) = item(p, order + i);
    }
    p.count = static_cast<uint8_t>(order);
    q.count = static_cast<uint8_t>(order);
    q.leftmost = mid.child;
    mid.child = qno;
    in.u = mid;
    markdirty(qb);
    markdirty(pb);
}

void addlevel(Insertion& in, uint16_t g) {
    if (g == 0) {
        in.grown = true;
        return;
    }
    // No sound tree is that deep; only child pages that lead in a circle are.
    if (++in.level > kMaxLevels) host::runerror(201, host::sites::kInsertDepth);
    IndexPage& p = fetchpage(in.file, g).page;
    Place place = search(p, in.key, in.r, in.file.duplicates);
    if (place.equal) {
        storeok = false;
        in.grown = false;
        return;
    }
    addlevel(in, childof(p, place.before));
    if (in.grown) insertitem(in, g, place.before);
}

// descendkey; a walk learns the bounds of every page on the way down and
// the level of the leaves.
void descend(TreeFile& file, uint16_t& r, std::string& key, Walk* walk) {
    cutkey(key, file.keylen);
    storeok = false;
    file.depth = 0;
    uint16_t g = file.root;
    if (walk) enter(*walk, 0, nullptr, 0);
    while (g != 0 && !storeok) {
        PathEntry& e = push_level(file, g, 0);
        IndexPage& p = fetchpage(file, g).page;
        Place place = search(p, key, 0, file.duplicates);
        if (place.equal) {
            r = item(p, place.at).recno;
            place.before = place.at;
            storeok = true;
        }
        g = childof(p, place.before);
        e.index = static_cast<uint16_t>(place.before);
        if (walk) enter(*walk, file.depth, &p, place.before);
    }
    if (walk && g == 0) walk->height = file.depth;
    if (!storeok && file.depth > 0) {
        while (file.depth > 1 && current(file).index == 0) --file.depth;
        if (current(file).index == 0) file.depth = 0;
    }
}

// nextkey; a walk passes through the leaves that `passable` allows: such a
// leaf is touched where nextkey would fetch it on the way down, and left
// at once for its parent, as nextkey leaves it after its last item.  The
// pages fetched in between are that leaf again, which changes nothing.
void advance(TreeFile& file, uint16_t& r, std::string& key, Walk* walk) {
    IndexPage* p = nullptr;
    uint16_t g = file.root;
    if (file.depth != 0) {
        p = &current_page(file);
        g = childof(*p, current(file).index);
    }
    // To the leftmost leaf of the subtree right of the current item.
    while (g != 0) {
        if (walk) {
            enter(*walk, file.depth, p, file.depth == 0 ? 0 : current(file).index);
            if (passable(*walk, file.depth + 1)) {
                touchpage(file, g);
                p = &current_page(file);
                break;
            }
        }
        push_level(file, g, 0);
        p = &fetchpage(file, g).page;
        g = p->leftmost;
    }
    if (file.depth != 0) {
        // Out of the pages whose items have all been delivered.
        while (file.depth > 1 && current(file).index == p->count) {
            --file.depth;
            p = &current_page(file);
        }
        if (current(file).index < p->count) {
            deliver(item(*p, ++current(file).index), r, key);
        } else {
            file.depth = 0;
        }
    }
    storeok = file.depth != 0;
    if (storeok) return;
    if (file.root == 0 || g_fromprev) {
        r = 1;
    } else {
        prevkey(file, r, key);
    }
    file.depth = 0;
    storeok = false;
}

// With the cursor at an item of the walk's key in a parent of leaves,
// passes through the leaves that follow it in that page while `passable`
// allows, as advance would one by one: each leaf is touched, then the
// parent fetched again, and the parent's next item delivered.  Returns
// false when it passed through none.
bool pass_leaves(TreeFile& file, uint16_t& r, Walk& walk) {
    if (!walk.passes || file.depth + 1 != walk.height) return false;
    PathEntry& e = current(file);
    PageBuffer& parent = fetchpage(file, e.page);
    const IndexPage& p = parent.page;
    // The parent stays in its buffer: the most recently used buffer is not
    // the one a touched leaf replaces.
    const int number = buffer_number(parent);
    const auto level = static_cast<size_t>(walk.height);
    const std::string_view key = walk.key;
    // Which leaves pass depends on the items alone, so they are found first
    // and then touched in one go.  The leaf between items i and i + 1
    // passes when item i + 1 is of the key and no wanted record lies
    // between the two.
    const bool passes = passable_level(walk, walk.height);
    int i = e.index;
    int bounds_at = 0;  // the item whose leaf the bounds were last set for
    while (i >= 1 && i < p.count) {
        const IndexItem& lo = p.items[i - 1];
        const IndexItem& hi = p.items[i];
        if (!same_key(hi, key)) break;
        bounds_at = i;
        if (!passes || wanted_between(walk, lo.recno, hi.recno)) break;
        ++i;
    }
    // The bounds as a step-by-step walk leaves them.
    if (bounds_at != 0) {
        walk.low[level] = {true, p.items[bounds_at - 1].recno};
        walk.high[level] = {true, p.items[bounds_at].recno};
    }
    if (i > e.index) touchleaves(file, &p.items[e.index - 1], i - e.index, number);
    if (i == e.index) return false;
    e.index = static_cast<uint16_t>(i);
    r = p.items[i - 1].recno;
    return true;
}

// With the cursor at an item of the walk's key in a grandparent of leaves,
// passes through the parents that follow it there while every leaf of
// theirs passes, as advance and pass_leaves would one by one: the
// grandparent fetched, the parent fetched (here touched, below), its
// leftmost leaf touched, each other leaf touched and the parent again, the
// grandparent fetched, and the grandparent's next item delivered.  Whether
// a parent passes is read from the page without fetching it (from its
// buffer or its copy); one that cannot be read so is left to advance.
// Returns false when it passed none.
bool pass_parents(TreeFile& file, uint16_t& r, Walk& walk) {
    if (!walk.passes || !host::fast_paths().passing_parents || file.depth == 0 ||
        file.depth + 2 != walk.height)
        return false;
    const auto up = static_cast<size_t>(file.depth);  // the grandparent's level
    const size_t leaves = up + 2;
    PageView parent;
    bool passed = false;
    for (;;) {
        PathEntry& e = current(file);
        const IndexPage& g = fetchpage(file, e.page).page;
        const int j = e.index;
        if (j < 1 || j >= g.count) break;
        const IndexItem lo = g.items[j - 1];
        const IndexItem hi = g.items[j];
        if (!same_key(lo, walk.key) || !same_key(hi, walk.key)) break;
        if (!peekpage(file, lo.child, parent) || parent.leftmost == 0 || parent.count == 0) break;
        // Every leaf between two items of the key, with no record wanted
        // between theirs.  Items stand in key order and, within a key, in
        // record-number order, so that holds when the parent's first and
        // last items are of the key and no record from `lo`'s to `hi`'s is
        // wanted.
        if (!same_key(parent.items[0], walk.key) || !same_key(parent.items[parent.count - 1], walk.key) ||
            wanted_between(walk, lo.recno, hi.recno))
            break;
        // The leaves are taken from the view before anything changes it.
        // The parent is read from a buffer or a copy, so it may be held
        // unread like a leaf: a fetch reads it then, as a fetch now would
        // have read it, from its copy.  It stays in its buffer while its
        // leaves are touched: it is the most recently used one, which a
        // touched leaf never takes.
        uint16_t children[kMaxPageItems];
        const int count = parent.count;
        for (int i = 0; i < count; ++i) children[i] = parent.items[i].child;
        const uint16_t leftmost = parent.leftmost, last = parent.items[count - 1].recno;
        const uint16_t pn = lo.child;
        touchpage(file, pn);
        touchpage(file, leftmost);
        touchleaves(file, children, count, touchpage(file, pn));
        // The path, the bounds and the item as the step-by-step walk leaves
        // them, back in the grandparent.
        file.path[up] = {pn, static_cast<uint16_t>(count)};
        walk.low[up + 1] = {true, lo.recno};
        walk.high[up + 1] = {true, hi.recno};
        walk.low[leaves] = {true, last};
        walk.high[leaves] = walk.high[up + 1];
        fetchpage(file, e.page);
        e.index = static_cast<uint16_t>(j + 1);
        r = hi.recno;
        passed = true;
    }
    return passed;
}

}  // namespace

int cmpkey(std::string_view a, std::string_view b, uint16_t ra, uint16_t rb, bool duplicates) {
    int c = a.compare(b);
    if (c != 0) return c > 0 ? 1 : -1;
    if (!duplicates) return 0;
    return ra > rb ? 1 : -1;
}

void maketree(TreeFile& file, const std::string& name, uint16_t keylen, int16_t duplicates) {
    forgetcopies(file);
    makedata(file, name, pagebytes(keylen));
    file.duplicates = duplicates != 0;
    file.keylen = keylen;
    file.root = 0;
    file.depth = 0;
}

void addkey(TreeFile& file, uint16_t r, std::string& key) {
    cutkey(key, file.keylen);
    storeok = true;
    Insertion in{file, key, r, IndexItem{}};
    in.u.recno = r;
    in.u.keylen = static_cast<uint8_t>(key.size());
    std::memcpy(in.u.key, key.data(), key.size());
    addlevel(in, file.root);
    if (in.grown) {
        const uint16_t old = file.root;
        PageBuffer& b = allocpage(file, file.root);
        b.page.count = 1;
        b.page.leftmost = old;
        item(b.page, 1) = in.u;
        markdirty(b);
    }
    file.depth = 0;
}

void descendkey(TreeFile& file, uint16_t& r, std::string& key) { descend(file, r, key, nullptr); }

void findkey(TreeFile& file, uint16_t& r, std::string key) {
    descendkey(file, r, key);
    if (storeok || !file.duplicates) return;
    const std::string wanted = key;
    nextkey(file, r, key);
    storeok = storeok && key == wanted;
}

namespace {

// find_record, or with `every` the walk that asks `accept` of every record
// of the key.
void find_in(TreeFile& file, uint16_t& r, const std::string& key, std::span<const uint16_t> wanted,
             bool every, const std::function<bool(uint16_t)>& accept) {
    std::string k = key;
    cutkey(k, file.keylen);
    const std::string cut = k;
    Walk walk;
    walk.key = cut;
    walk.wanted = wanted;
    // A key longer than the index's equals no delivered key: the walk stops
    // at its first step, with nothing passed through.  Where every record
    // is wanted, no leaf can be passed.
    walk.passes = key.size() <= file.keylen && !every && host::fast_paths().passing_leaves;
    descend(file, r, k, &walk);
    if (!storeok && file.duplicates) {
        advance(file, r, k, &walk);
        storeok = storeok && k == cut;
    }
    if (!storeok) return;
    k = key;
    while (k == key && storeok) {
        if ((every || std::find(wanted.begin(), wanted.end(), r) != wanted.end()) && accept(r)) return;
        // Items delivered by pass_leaves and pass_parents are of the key
        // and not wanted.
        if (!pass_leaves(file, r, walk) && !pass_parents(file, r, walk)) advance(file, r, k, &walk);
    }
    storeok = false;
}

}  // namespace

void find_record(TreeFile& file, uint16_t& r, const std::string& key,
                 std::span<const uint16_t> wanted, const std::function<bool(uint16_t)>& accept) {
    find_in(file, r, key, wanted, false, accept);
}

void find_any_record(TreeFile& file, uint16_t& r, const std::string& key,
                     const std::function<bool(uint16_t)>& accept) {
    find_in(file, r, key, {}, true, accept);
}

void clearpos(TreeFile& file) { file.depth = 0; }

void nextkey(TreeFile& file, uint16_t& r, std::string& key) { advance(file, r, key, nullptr); }

void prevkey(TreeFile& file, uint16_t& r, std::string& key) {
    IndexPage* p = nullptr;
    uint16_t g = file.root;
    if (file.depth != 0) {
        p = &current_page(file);
        g = childof(*p, --current(file).index);
    }
    // To the rightmost leaf of the subtree left of the current item.
    while (g != 0) {
        p = &fetchpage(file, g).page;
        push_level(file, g, p->count);
        g = childof(*p, p->count);
    }
    if (file.depth != 0) {
        // Out of the pages whose items have all been delivered.
        while (file.depth > 1 && current(file).index == 0) {
            --file.depth;
            p = &current_page(file);
        }
        if (current(file).index > 0) {
            deliver(item(*p, current(file).index), r, key);
        } else {
            file.depth = 0;
        }
    }
    storeok = file.depth != 0;
    if (storeok) return;
    // Deliver the first item; the flag keeps nextkey from coming back here.
    struct Flag {
        Flag() { g_fromprev = true; }
        ~Flag() { g_fromprev = false; }
    } flag;
    nextkey(file, r, key);
    file.depth = 0;
    storeok = false;
}

}  // namespace store
