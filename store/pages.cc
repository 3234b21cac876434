#include "store/pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "host/bytes.h"

namespace store {

namespace {

// The largest page record: the longest key, the most items.
constexpr size_t kMaxPageBytes = (kMaxKey + 5) * kMaxPageItems + 3;

// Buckets of the page-to-buffer lookup; more than there are buffers, so
// that a chain rarely holds more than one.
constexpr size_t kBuckets = 64;

// Everything the page buffers keep between calls.
struct State {
    // The use order as a ring through node 0: next[0] is the least recently
    // used buffer, prev[0] the most recently used one.
    std::array<uint8_t, kMaxBuffers + 1> next{};
    std::array<uint8_t, kMaxBuffers + 1> prev{};
    // The owner and page of each buffer, as the buffers hold them, close
    // together for the lookup.
    std::array<const TreeFile*, kMaxBuffers + 1> owner{};
    std::array<uint16_t, kMaxBuffers + 1> page{};
    // The buffers that hold a page, by the page and its owner: a chain of
    // buffer numbers through `chain` from each bucket (0 ends a chain).
    std::array<uint8_t, kBuckets> bucket{};
    std::array<uint8_t, kMaxBuffers + 1> chain{};
};

State g_state;

int bufcount() { return static_cast<int>(page_area().size()); }

int number_of(const PageBuffer& b) { return static_cast<int>(&b - page_area().data()) + 1; }

size_t slot(uint16_t keylen, int i) { return 3 + size_t{keylen + 5u} * static_cast<size_t>(i - 1); }

uint8_t& bucket_of(const TreeFile* owner, uint16_t n) {
    const auto h = (reinterpret_cast<uintptr_t>(owner) >> 4) ^ (uintptr_t{n} * 0x9E3779B1u);
    return g_state.bucket[(h ^ (h >> 7)) % kBuckets];
}

// Gives buffer `number` page n of `owner` (null: no page).
void assign_page(PageBuffer& b, int number, TreeFile* owner, uint16_t n) {
    const auto at = static_cast<size_t>(number);
    if (g_state.owner[at] != nullptr) {
        uint8_t* link = &bucket_of(g_state.owner[at], g_state.page[at]);
        while (*link != 0 && *link != number) link = &g_state.chain[*link];
        if (*link == number) *link = g_state.chain[at];
    }
    b.owner = owner;
    b.pageno = n;
    g_state.owner[at] = owner;
    g_state.page[at] = n;
    if (owner != nullptr) {
        uint8_t& head = bucket_of(owner, n);
        g_state.chain[at] = head;
        head = static_cast<uint8_t>(number);
    }
}

// The buffer holding page n of the file, 0 when none does; of several, the
// first in number order.
int find_buffer(const TreeFile& file, uint16_t n) {
    int found = 0;
    for (int at = bucket_of(&file, n); at != 0; at = g_state.chain[static_cast<size_t>(at)]) {
        const auto i = static_cast<size_t>(at);
        if (g_state.owner[i] == &file && g_state.page[i] == n && (found == 0 || at < found)) found = at;
    }
    return found;
}

// The code a page is reported with when it does not hold what the index
// wrote there (a lost or torn write): a failed read of that page.
constexpr uint16_t kBadPage = 30;

// Whether a page read back can be what the index wrote: 1 to page-size
// items, keys no longer than the index's, child pages within the file.
// Nothing decoded from the file is trusted before this holds.
bool sound(const IndexPage& page, const TreeFile& file) {
    if (page.count == 0 || page.count > settings().pagesize) return false;
    if (page.leftmost >= file.reccount) return false;
    for (int i = 0; i < page.count; ++i) {
        const IndexItem& item = page.items[i];
        if (item.keylen > file.keylen || item.child >= file.reccount) return false;
    }
    return true;
}

// The most item slots the copies of one index hold.
constexpr size_t kCopyItems = (2u << 20) / sizeof(IndexItem);

// Keeps page n as its record now holds it, when it is an inner page.  Every
// slot is kept, those past the item count too, since a write of the page
// writes them all.
void keep_copy(TreeFile& file, uint16_t n, const IndexPage& page) {
    if (page.leftmost == 0) return;
    PageCopies& c = file.copies;
    const size_t size = settings().pagesize;
    if (c.slot.size() <= n) c.slot.resize(size_t{n} + 1, 0);
    if (c.slot[n] == 0) {
        if (c.items.size() + size > kCopyItems) return;
        c.count.push_back(0);
        c.leftmost.push_back(0);
        c.items.resize(c.items.size() + size);
        c.slot[n] = static_cast<uint16_t>(c.count.size());
    }
    const size_t at = c.slot[n] - 1u;
    c.count[at] = page.count;
    c.leftmost[at] = page.leftmost;
    std::copy(page.items, page.items + size, c.items.begin() + static_cast<std::ptrdiff_t>(at * size));
}

// Page n from its copy; false when it has none.
bool from_copy(const TreeFile& file, uint16_t n, IndexPage& page) {
    const PageCopies& c = file.copies;
    if (n >= c.slot.size() || c.slot[n] == 0) return false;
    const size_t at = c.slot[n] - 1u;
    const size_t size = settings().pagesize;
    page.count = c.count[at];
    page.leftmost = c.leftmost[at];
    const auto from = c.items.begin() + static_cast<std::ptrdiff_t>(at * size);
    std::copy(from, from + static_cast<std::ptrdiff_t>(size), page.items);
    return true;
}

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
    PageBuffer& b = page_buffer(number);
    if (b.changed) write_back(b);
    return number;
}

// Gives buffer `number` page n of the file, unchanged, as the most recently
// used.
PageBuffer& take(int number, TreeFile& file, uint16_t n, bool unread) {
    PageBuffer& b = page_buffer(number);
    assign_page(b, number, &file, n);
    b.changed = false;
    b.unread = unread;
    touchbuffer(number);
    return b;
}

}  // namespace

void initpages() {
    g_state = {};
    for (PageBuffer& b : page_area()) {
        b.owner = nullptr;
        b.changed = false;
        b.unread = false;
    }
    // The ring 0, 1, ..., buffer count, 0.
    const int n = bufcount();
    for (int i = 0; i <= n; ++i) {
        g_state.next[static_cast<size_t>(i)] = static_cast<uint8_t>(i == n ? 0 : i + 1);
        g_state.prev[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 0 ? n : i - 1);
    }
}

PageBuffer& page_buffer(int number) { return page_area().at(static_cast<size_t>(number - 1)); }

int buffer_number(const PageBuffer& buffer) { return number_of(buffer); }

int use_order(int position) {
    if (position < 1 || position > kMaxBuffers) throw std::out_of_range("use_order");
    int at = g_state.next[0];
    for (int i = 1; i < position && at != 0; ++i) at = g_state.next[static_cast<size_t>(at)];
    return at;
}

uint16_t pagebytes(uint16_t keylen) {
    return static_cast<uint16_t>((keylen + 5) * settings().pagesize + 3);
}

void touchbuffer(int number) {
    const auto b = static_cast<size_t>(number);
    if (g_state.prev[0] == number) return;
    g_state.next[g_state.prev[b]] = g_state.next[b];
    g_state.prev[g_state.next[b]] = g_state.prev[b];
    g_state.prev[b] = g_state.prev[0];
    g_state.next[b] = 0;
    g_state.next[g_state.prev[0]] = static_cast<uint8_t>(number);
    g_state.prev[0] = static_cast<uint8_t>(number);
}

void markdirty(PageBuffer& buffer) { buffer.changed = true; }

void shrinkpage(const IndexPage& page, uint16_t keylen, unsigned char* record) {
    record[0] = page.count;
    host::put16le(record + 1, page.leftmost);
    for (int i = 1; i <= settings().pagesize; ++i) {
        const IndexItem& item = page.items[i - 1];
        unsigned char* s = record + slot(keylen, i);
        host::put16le(s, item.recno);
        host::put16le(s + 2, item.child);
        s[4] = item.keylen;
        std::memcpy(s + 5, item.key, keylen);
    }
}

void expandpage(const unsigned char* record, uint16_t keylen, IndexPage& page) {
    page.count = record[0];
    page.leftmost = host::get16le(record + 1);
    for (int i = 1; i <= settings().pagesize; ++i) {
        IndexItem& item = page.items[i - 1];
        const unsigned char* s = record + slot(keylen, i);
        item.recno = host::get16le(s);
        item.child = host::get16le(s + 2);
        item.keylen = s[4];
        std::memcpy(item.key, s + 5, keylen);
    }
}

PageBuffer& fetchpage(TreeFile& file, uint16_t n) {
    if (const int number = find_buffer(file, n)) {
        PageBuffer& b = page_buffer(number);
        if (b.unread) {
            readpage(file, n, b);
            b.unread = false;
        }
        touchbuffer(number);
        return b;
    }
    // The page is read before the buffer changes hands: a failed read
    // leaves the buffer with the page it had.
    const int number = replaceable();
    readpage(file, n, page_buffer(number));
    return take(number, file, n, false);
}

void touchpage(TreeFile& file, uint16_t n) {
    if (const int number = find_buffer(file, n)) {
        touchbuffer(number);
        return;
    }
    take(replaceable(), file, n, true);
}

PageBuffer& allocpage(TreeFile& file, uint16_t& n) {
    const int number = replaceable();
    // The caller fills only some slots of the page; the others keep what
    // the buffer held, which is written with them, so a page held unread
    // is read first.
    PageBuffer& b = page_buffer(number);
    if (b.unread) readpage(*b.owner, b.pageno, b);
    takerec(file, n);
    return take(number, file, n, false);
}

void forgetcopies(TreeFile& file) { file.copies = PageCopies{}; }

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
