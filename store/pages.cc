#include "store/pages.h"

#include <array>
#include <cstring>

#include "host/bytes.h"

namespace store {

namespace {

// The largest page record: the longest key, the most items.
constexpr size_t kMaxPageBytes = (kMaxKey + 5) * kMaxPageItems + 3;

// Everything the page buffers keep between calls.
struct State {
    // Buffer numbers, least recently used first.
    std::array<uint8_t, kMaxBuffers> order{};
};

State g_state;

int bufcount() { return static_cast<int>(page_area().size()); }

int number_of(const PageBuffer& b) { return static_cast<int>(&b - page_area().data()) + 1; }

size_t slot(uint16_t keylen, int i) { return 3 + size_t{keylen + 5u} * static_cast<size_t>(i - 1); }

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

}  // namespace

void initpages() {
    for (PageBuffer& b : page_area()) {
        b.owner = nullptr;
        b.changed = false;
    }
    g_state = {};
    for (int i = 0; i < bufcount(); ++i) g_state.order[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
}

PageBuffer& page_buffer(int number) { return page_area().at(static_cast<size_t>(number - 1)); }

int use_order(int position) { return g_state.order.at(static_cast<size_t>(position - 1)); }

uint16_t pagebytes(uint16_t keylen) {
    return static_cast<uint16_t>((keylen + 5) * settings().pagesize + 3);
}

void touchbuffer(int number) {
    const int n = bufcount();
    int at = 0;
    while (at < n - 1 && g_state.order[static_cast<size_t>(at)] != number) ++at;
    for (int i = at; i < n - 1; ++i) g_state.order[static_cast<size_t>(i)] = g_state.order[static_cast<size_t>(i + 1)];
    g_state.order[static_cast<size_t>(n - 1)] = static_cast<uint8_t>(number);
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
    for (PageBuffer& b : page_area()) {
        if (b.owner == &file && b.pageno == n) {
            touchbuffer(number_of(b));
            return b;
        }
    }
    PageBuffer& b = page_buffer(g_state.order[0]);
    if (b.changed) write_back(b);
    std::array<unsigned char, kMaxPageBytes> bytes;
    readrec(file, n, bytes.data());
    expandpage(bytes.data(), file.keylen, b.page);
    if (!sound(b.page, file)) {
        b.owner = nullptr;
        storecode = kBadPage;
        storeerror(file, n);
    }
    b.owner = &file;
    b.pageno = n;
    b.changed = false;
    touchbuffer(number_of(b));
    return b;
}

PageBuffer& allocpage(TreeFile& file, uint16_t& n) {
    PageBuffer& b = page_buffer(g_state.order[0]);
    if (b.changed) write_back(b);
    takerec(file, n);
    b.owner = &file;
    b.pageno = n;
    b.changed = false;
    touchbuffer(number_of(b));
    return b;
}

void closetree(TreeFile& file) {
    for (PageBuffer& b : page_area()) {
        if (b.owner != &file) continue;
        if (b.changed) write_back(b);
        b.owner = nullptr;
        b.changed = false;
    }
    file.header.word3 = file.root;
    closedata(file);
}

}  // namespace store
