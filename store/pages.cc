#include "store/pages.h"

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

// Enters buffer `number` under the page it now holds.
void link_page(int number) {
    const PageBuffer& b = page_buffer(number);
    uint8_t& head = bucket_of(b.owner, b.pageno);
    g_state.chain[static_cast<size_t>(number)] = head;
    head = static_cast<uint8_t>(number);
}

// Takes buffer `number` out from under the page it holds, before that
// page changes.
void unlink_page(int number) {
    const PageBuffer& b = page_buffer(number);
    if (b.owner == nullptr) return;
    uint8_t* at = &bucket_of(b.owner, b.pageno);
    while (*at != 0 && *at != number) at = &g_state.chain[*at];
    if (*at == number) *at = g_state.chain[static_cast<size_t>(number)];
}

// Gives buffer b page n of `owner` (null: no page).
void assign_page(PageBuffer& b, TreeFile* owner, uint16_t n) {
    const int number = number_of(b);
    unlink_page(number);
    b.owner = owner;
    b.pageno = n;
    if (owner != nullptr) link_page(number);
}

// The buffer holding page n of the file, 0 when none does; of several, the
// first in number order.
int find_buffer(const TreeFile& file, uint16_t n) {
    int found = 0;
    for (int at = bucket_of(&file, n); at != 0; at = g_state.chain[static_cast<size_t>(at)]) {
        const PageBuffer& b = page_buffer(at);
        if (b.owner == &file && b.pageno == n && (found == 0 || at < found)) found = at;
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

// A changed page reaches its record only here and in closetree.
void write_back(PageBuffer& b) {
    std::array<unsigned char, kMaxPageBytes> bytes;
    shrinkpage(b.page, b.owner->keylen, bytes.data());
    putrec(*b.owner, b.pageno, bytes.data());
}

// Reads page n of the file into the buffer's page; a page that cannot be
// what the index wrote leaves the buffer without owner and ends the program.
void readpage(TreeFile& file, uint16_t n, PageBuffer& b) {
    std::array<unsigned char, kMaxPageBytes> bytes;
    readrec(file, n, bytes.data());
    expandpage(bytes.data(), file.keylen, b.page);
    if (!sound(b.page, file)) {
        assign_page(b, nullptr, b.pageno);
        storecode = kBadPage;
        storeerror(file, n);
    }
}

// The least recently used buffer, its page written back first when changed.
PageBuffer& replaceable() {
    PageBuffer& b = page_buffer(g_state.next[0]);
    if (b.changed) write_back(b);
    return b;
}

// Gives buffer b page n of the file, unchanged, as the most recently used.
PageBuffer& take(PageBuffer& b, TreeFile& file, uint16_t n, bool unread) {
    assign_page(b, &file, n);
    b.changed = false;
    b.unread = unread;
    touchbuffer(number_of(b));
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
    PageBuffer& b = replaceable();
    readpage(file, n, b);
    return take(b, file, n, false);
}

void touchpage(TreeFile& file, uint16_t n) {
    if (const int number = find_buffer(file, n)) {
        touchbuffer(number);
        return;
    }
    take(replaceable(), file, n, true);
}

PageBuffer& allocpage(TreeFile& file, uint16_t& n) {
    PageBuffer& b = replaceable();
    takerec(file, n);
    return take(b, file, n, false);
}

void closetree(TreeFile& file) {
    for (PageBuffer& b : page_area()) {
        if (b.owner != &file) continue;
        if (b.changed) write_back(b);
        assign_page(b, nullptr, b.pageno);
        b.changed = false;
        b.unread = false;
    }
    file.header.word3 = file.root;
    closedata(file);
}

}  // namespace store
