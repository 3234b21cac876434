#include "store/pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "host/fastpaths.h"
#include "store/pagerecord.h"

namespace store {

namespace {

// Which buffer holds each page of one index: by page number, the lowest
// numbered buffer holding it, 0 when none does.  The owner is only compared,
// never followed, so an index that went away without closing does no harm.
struct Holders {
    const TreeFile* owner = nullptr;
    int held = 0;  // buffers that hold a page of the owner
    std::vector<uint8_t> where;
};

// Everything the page buffers keep between calls.
struct State {
    // The page-buffer area, as the store allocated it.
    PageBuffer* area = nullptr;
    int count = 0;
    // The use order as a ring through node 0: next[0] is the least recently
    // used buffer, prev[0] the most recently used one.
    std::array<uint8_t, kMaxBuffers + 1> next{};
    std::array<uint8_t, kMaxBuffers + 1> prev{};
    // The owner and page of each buffer, as the buffers hold them.
    std::array<const TreeFile*, kMaxBuffers + 1> owner{};
    std::array<uint16_t, kMaxBuffers + 1> page{};
    // The page lookup of each index that holds or held buffers; the last
    // one used is looked at first.
    std::vector<Holders> holders;
    const TreeFile* last_owner = nullptr;
    Holders* last = nullptr;
    // Set once two buffers held one page of one index at the same time;
    // from then on, a buffer that lets its page go looks for another
    // holder of it.
    bool doubled = false;
};

State g_state;

PageBuffer& buf(int number) {
    if (number < 1 || number > g_state.count) throw std::out_of_range("page buffer");
    return g_state.area[number - 1];
}

int number_of(const PageBuffer& b) { return static_cast<int>(&b - g_state.area) + 1; }

// The lookup of `owner` when it is not the last one used.
Holders* other_holders(const TreeFile* owner, bool make) {
    std::vector<Holders>& all = g_state.holders;
    size_t at = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].owner == owner) {
            at = i;
            break;
        }
        if (all[i].held == 0 && at == all.size()) at = i;
    }
    if (at == all.size() || all[at].owner != owner) {
        if (!make) return nullptr;
        if (at == all.size()) {
            all.emplace_back();
            all.back().where.assign(size_t{UINT16_MAX} + 1, 0);
        }
        all[at].owner = owner;
    }
    g_state.last_owner = owner;
    return g_state.last = &all[at];
}

// The lookup of `owner`; null when it has none and `make` is false.
inline Holders* holders_of(const TreeFile* owner, bool make) {
    if (owner == g_state.last_owner && g_state.last != nullptr) return g_state.last;
    return other_holders(owner, make);
}

// Buffer `number` lets its page go.
void release(int number) {
    const auto at = static_cast<size_t>(number);
    Holders* h = holders_of(g_state.owner[at], false);
    const uint16_t n = g_state.page[at];
    g_state.owner[at] = nullptr;
    if (h->where[n] == number) {
        h->where[n] = 0;
        for (int i = 1; g_state.doubled && i <= g_state.count; ++i) {
            const auto other = static_cast<size_t>(i);
            if (g_state.owner[other] == h->owner && g_state.page[other] == n) {
                h->where[n] = static_cast<uint8_t>(i);
                break;
            }
        }
    }
    --h->held;
}

// Buffer `number`, which holds a page of the index whose lookup is `where`,
// takes page n of it, which no buffer holds: the common case of a walk.
inline void repage(PageBuffer& b, int number, uint8_t* where, uint16_t n) {
    const auto at = static_cast<size_t>(number);
    where[g_state.page[at]] = 0;
    where[n] = static_cast<uint8_t>(number);
    b.pageno = n;
    g_state.page[at] = n;
}

// Gives buffer `number` page n of `owner` (null: no page).
void assign_page(PageBuffer& b, int number, TreeFile* owner, uint16_t n) {
    const auto at = static_cast<size_t>(number);
    if (owner != nullptr && g_state.owner[at] == owner && !g_state.doubled) {
        uint8_t* const where = holders_of(owner, false)->where.data();
        if (where[n] == 0) {
            repage(b, number, where, n);
            return;
        }
    }
    if (g_state.owner[at] != nullptr) release(number);
    b.owner = owner;
    b.pageno = n;
    g_state.page[at] = n;
    if (owner == nullptr) return;
    g_state.owner[at] = owner;
    Holders* h = holders_of(owner, true);
    uint8_t& holder = h->where[n];
    if (holder != 0) g_state.doubled = true;
    if (holder == 0 || number < holder) holder = static_cast<uint8_t>(number);
    ++h->held;
}

// The buffer holding page n of the file, 0 when none does; of several, the
// first in number order.
int find_buffer(const TreeFile& file, uint16_t n) {
    if (!host::fast_paths().page_table) {
        for (int i = 1; i <= g_state.count; ++i)
            if (g_state.owner[static_cast<size_t>(i)] == &file && g_state.page[static_cast<size_t>(i)] == n)
                return i;
        return 0;
    }
    const Holders* h = holders_of(&file, false);
    return h == nullptr ? 0 : h->where[n];
}

// Moves the buffers from `first` to `last` in the use order, in their
// order, to just before buffer `successor` (0: to the most recently used
// end), which is not among them.
inline void move_run_before(int first, int last, int successor) {
    auto& next = g_state.next;
    auto& prev = g_state.prev;
    const auto f = static_cast<size_t>(first);
    const auto l = static_cast<size_t>(last);
    const auto s = static_cast<size_t>(successor);
    if (next[l] == successor) return;
    next[prev[f]] = next[l];
    prev[next[l]] = prev[f];
    const uint8_t before = prev[s];
    next[before] = static_cast<uint8_t>(first);
    prev[f] = before;
    next[l] = static_cast<uint8_t>(successor);
    prev[s] = static_cast<uint8_t>(last);
}

// Moves buffer `number` to the most recently used end of the use order.
inline void touch(int number) { move_run_before(number, number, 0); }

// The code a page is reported with when it does not hold what the index
// wrote there (a lost or torn write): a failed read of that page.
constexpr uint16_t kBadPage = 30;

// A changed page reaches its record only here and in closetree.
void write_back(PageBuffer& b) {
    std::array<unsigned char, kMaxPageBytes> bytes;
    shrinkpage(b.page, b.owner->keylen, bytes.data());
    putrec(*b.owner, b.pageno, bytes.data());
    keep_copy(*b.owner, b.pageno, b.page);
}

// Reads page n of the file into the buffer's page; a page that cannot be
// what the index wrote leaves the buffer without owner and ends the program.
void readpage(TreeFile& file, uint16_t n, PageBuffer& b) {
    if (from_copy(file, n, b.page)) return;
    std::array<unsigned char, kMaxPageBytes> bytes;
    readrec(file, n, bytes.data());
    expandpage(bytes.data(), file.keylen, b.page);
    if (!sound(b.page, file)) {
        assign_page(b, number_of(b), nullptr, b.pageno);
        storecode = kBadPage;
        storeerror(file, n);
    }
    keep_copy(file, n, b.page);
}

// The number of the least recently used buffer, its page written back
// first when changed.
int replaceable() {
    const int number = g_state.next[0];
    PageBuffer& b = buf(number);
    if (b.changed) write_back(b);
    return number;
}

// Gives buffer `number` page n of the file, unchanged, as the most recently
// used.
PageBuffer& take(int number, TreeFile& file, uint16_t n, bool unread) {
    PageBuffer& b = buf(number);
    assign_page(b, number, &file, n);
    b.changed = false;
    b.unread = unread;
    touch(number);
    return b;
}

}  // namespace

void initpages() {
    g_state = {};
    g_state.area = page_area().data();
    g_state.count = static_cast<int>(page_area().size());
    for (PageBuffer& b : page_area()) {
        b.owner = nullptr;
        b.changed = false;
        b.unread = false;
    }
    // The ring 0, 1, ..., buffer count, 0.
    const int n = g_state.count;
    for (int i = 0; i <= n; ++i) {
        g_state.next[static_cast<size_t>(i)] = static_cast<uint8_t>(i == n ? 0 : i + 1);
        g_state.prev[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 0 ? n : i - 1);
    }
}

PageBuffer& page_buffer(int number) { return buf(number); }

int buffer_number(const PageBuffer& buffer) { return number_of(buffer); }

int use_order(int position) {
    if (position < 1 || position > kMaxBuffers) throw std::out_of_range("use_order");
    int at = g_state.next[0];
    for (int i = 1; i < position && at != 0; ++i) at = g_state.next[static_cast<size_t>(at)];
    return at;
}

void touchbuffer(int number) { touch(number); }

void markdirty(PageBuffer& buffer) { buffer.changed = true; }

PageBuffer& fetchpage(TreeFile& file, uint16_t n) {
    if (const int number = find_buffer(file, n)) {
        PageBuffer& b = g_state.area[number - 1];
        if (b.unread) {
            readpage(file, n, b);
            b.unread = false;
        }
        touch(number);
        return b;
    }
    // The page is read before the buffer changes hands: a failed read
    // leaves the buffer with the page it had.
    const int number = replaceable();
    readpage(file, n, buf(number));
    return take(number, file, n, false);
}

bool peekpage(const TreeFile& file, uint16_t n, PageView& view) {
    if (const int number = find_buffer(file, n)) {
        const PageBuffer& b = g_state.area[number - 1];
        if (!b.unread) {
            view = {b.page.count, b.page.leftmost, b.page.items};
            return true;
        }
    }
    return view_copy(file, n, view);
}

int touchpage(TreeFile& file, uint16_t n) {
    if (const int number = find_buffer(file, n)) {
        touch(number);
        return number;
    }
    const int number = replaceable();
    take(number, file, n, true);
    return number;
}

namespace {

// touchleaves for the pages child(0) to child(count - 1).
template <typename Child>
void touch_children(TreeFile& file, int count, int parent, Child child) {
    Holders* const h = holders_of(&file, false);
    int k = 0;
    // While the least recently used buffer holds a page of this index and
    // the parent is the most recently used one, a step that misses hands
    // that buffer to the new leaf and moves it just below the parent: the
    // usual step of a long walk.  The steps take the buffers in their use
    // order, so a run of them is done by giving each its leaf, with what
    // it touches kept in locals, which the byte stores cannot alias, and
    // moving the whole run below the parent at once.
    if (h != nullptr && !g_state.doubled && host::fast_paths().direct_touch) {
        uint8_t* const where = h->where.data();
        while (k < count && g_state.prev[0] == parent) {
            const int first = g_state.next[0];
            int last = 0;
            for (int number = first; k < count; ++k) {
                const uint16_t n = child(k);
                const auto at = static_cast<size_t>(number);
                if (where[n] != 0 || number == parent || g_state.owner[at] != &file) break;
                PageBuffer& b = g_state.area[number - 1];
                if (b.changed) {
                    write_back(b);
                    b.changed = false;
                }
                repage(b, number, where, n);
                b.unread = true;
                last = number;
                number = g_state.next[at];
            }
            if (last == 0) break;
            move_run_before(first, last, parent);
        }
    }
    // Any other step, in the general way.
    for (; k < count; ++k) {
        touchpage(file, child(k));
        touch(parent);
    }
}

}  // namespace

void touchleaves(TreeFile& file, const IndexItem* items, int count, int parent) {
    touch_children(file, count, parent, [items](int k) { return items[k].child; });
}

void touchleaves(TreeFile& file, const uint16_t* pages, int count, int parent) {
    touch_children(file, count, parent, [pages](int k) { return pages[k]; });
}

PageBuffer& allocpage(TreeFile& file, uint16_t& n) {
    const int number = replaceable();
    // The caller fills only some slots of the page; the others keep what
    // the buffer held, which is written with them, so a page held unread
    // is read first.
    PageBuffer& b = buf(number);
    if (b.unread) readpage(*b.owner, b.pageno, b);
    takerec(file, n);
    return take(number, file, n, false);
}

std::string check_page_buffers() {
    const int n = g_state.count;
    auto at = [](int i) { return static_cast<size_t>(i); };
    // The use order.
    std::vector<bool> met(at(n) + 1, false);
    int steps = 0;
    for (int i = g_state.next[0]; i != 0; i = g_state.next[at(i)]) {
        if (i > n || met[at(i)] || g_state.prev[at(g_state.next[at(i)])] != i)
            return "the use order is broken at buffer " + std::to_string(i);
        met[at(i)] = true;
        ++steps;
    }
    if (steps != n || g_state.prev[at(g_state.next[0])] != 0)
        return "the use order holds " + std::to_string(steps) + " of " + std::to_string(n) + " buffers";
    // Each buffer against the books and the table.
    std::vector<int> held(g_state.holders.size(), 0);
    for (int i = 1; i <= n; ++i) {
        const PageBuffer& b = g_state.area[i - 1];
        const std::string which = "buffer " + std::to_string(i);
        if (b.owner != g_state.owner[at(i)]) return which + ": its owner is not the one the books say";
        if (b.owner == nullptr) continue;
        if (b.pageno != g_state.page[at(i)]) return which + ": its page is not the one the books say";
        const Holders* h = holders_of(b.owner, false);
        if (h == nullptr) return which + ": its index has no table";
        ++held[at(static_cast<int>(h - g_state.holders.data()))];
        const int first = h->where[b.pageno];
        if (first == 0 || first > i) return which + ": the table does not find its page " + std::to_string(b.pageno);
        const PageBuffer& f = g_state.area[first - 1];
        if (f.owner != b.owner || f.pageno != b.pageno)
            return which + ": the table finds page " + std::to_string(b.pageno) + " in a buffer without it";
        if (first != i && !g_state.doubled) return which + ": holds a page another buffer holds too";
        // The copy of an inner page held as read, unchanged.
        const PageCopies& c = b.owner->copies;
        if (!b.unread && !b.changed && b.pageno < c.slot.size() && c.slot[b.pageno] != 0) {
            IndexPage copy;
            from_copy(*b.owner, b.pageno, copy);
            bool same = copy.count == b.page.count && copy.leftmost == b.page.leftmost;
            for (int k = 0; same && k < b.page.count; ++k) {
                const IndexItem &x = copy.items[k], &y = b.page.items[k];
                same = x.recno == y.recno && x.child == y.child && item_key(x) == item_key(y);
            }
            if (!same) return which + ": the copy of page " + std::to_string(b.pageno) + " differs from it";
        }
    }
    // No page in a table that no buffer holds.
    for (size_t k = 0; k < g_state.holders.size(); ++k) {
        const Holders& h = g_state.holders[k];
        if (h.held != held[k]) return "an index's table counts " + std::to_string(h.held) + " buffers, not " +
                                      std::to_string(held[k]);
        for (size_t page = 0; page < h.where.size(); ++page) {
            const int i = h.where[page];
            if (i == 0) continue;
            if (i > n || g_state.owner[at(i)] != h.owner || g_state.page[at(i)] != page)
                return "the table names page " + std::to_string(page) + " in buffer " + std::to_string(i) +
                       ", which does not hold it";
        }
    }
    return {};
}

void closetree(TreeFile& file) {
    for (PageBuffer& b : page_area()) {
        if (b.owner != &file) continue;
        if (b.changed) write_back(b);
        assign_page(b, number_of(b), nullptr, b.pageno);
        b.changed = false;
        b.unread = false;
    }
    forgetcopies(file);
    file.header.word3 = file.root;
    closedata(file);
}

}  // namespace store
