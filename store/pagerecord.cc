/*
 * Turns an index page into its fixed-size disk record and back, and holds in-memory copies of
 * inner pages that can stand in for a read. On a read, the page buffers decode the record with
 * expandpage, test it with sound and hand it to keep_copy; on a write they encode with shrinkpage,
 * store the record and refresh the copy. The copies live in the TreeFile as parallel arrays joined
 * by one copy number, and last until forgetcopies drops them.
 */
#include "store/pagerecord.h"

#include <algorithm>
#include <cstring>

#include "host/bytes.h"
#include "host/fastpaths.h"

namespace store {

namespace {

// Where item i (from 1) of a page record begins.
size_t slot(uint16_t keylen, int i) { return 3 + size_t{keylen + 5u} * static_cast<size_t>(i - 1); }

// The most item slots the copies of one index hold.
constexpr size_t kCopyItems = (2u << 20) / sizeof(IndexItem);

}  // namespace

bool sound(const IndexPage& page, const TreeFile& file) {
    // The count is checked first because it bounds the loop below: a record byte can claim up to
    // 255 items.
    if (page.count == 0 || page.count > settings().pagesize) return false;
    if (page.leftmost >= file.reccount) return false;
    for (int i = 0; i < page.count; ++i) {
        const IndexItem& item = page.items[i];
        if (item.keylen > file.keylen || item.child >= file.reccount) return false;
    }
    return true;
}

void keep_copy(TreeFile& file, uint16_t n, const IndexPage& page) {
    if (page.leftmost == 0 || !host::fast_paths().inner_copies) return;
    PageCopies& c = file.copies;
    const size_t size = settings().pagesize;
    if (c.slot.size() <= n) c.slot.resize(size_t{n} + 1, 0);
    if (c.slot[n] == 0) {
        // At the limit a new page goes without a copy and view_copy reports none, while a page
        // that already has one is still refreshed.
        if (c.items.size() + size > kCopyItems) return;
        c.count.push_back(0);
        c.leftmost.push_back(0);
        c.items.resize(c.items.size() + size);
        // Taken after the push, so the number is one above the copy's index: the third copy stores
        // 3, and its items start at 2 * size.
        c.slot[n] = static_cast<uint16_t>(c.count.size());
    }
    const size_t at = c.slot[n] - 1u;
    c.count[at] = page.count;
    c.leftmost[at] = page.leftmost;
    std::copy(page.items, page.items + size, c.items.begin() + static_cast<std::ptrdiff_t>(at * size));
}

bool view_copy(const TreeFile& file, uint16_t n, PageView& view) {
    const PageCopies& c = file.copies;
    if (n >= c.slot.size() || c.slot[n] == 0) return false;
    const size_t at = c.slot[n] - 1u;
    view.count = c.count[at];
    view.leftmost = c.leftmost[at];
    view.items = c.items.data() + at * settings().pagesize;
    return true;
}

bool from_copy(const TreeFile& file, uint16_t n, IndexPage& page) {
    PageView view;
    if (!view_copy(file, n, view)) return false;
    page.count = view.count;
    page.leftmost = view.leftmost;
    std::copy(view.items, view.items + settings().pagesize, page.items);
    return true;
}

uint16_t pagebytes(uint16_t keylen) {
    return static_cast<uint16_t>((keylen + 5) * settings().pagesize + 3);
}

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
    // Runs over the page size, not the count just read, so a wrong count cannot lead past the
    // record.
    for (int i = 1; i <= settings().pagesize; ++i) {
        IndexItem& item = page.items[i - 1];
        const unsigned char* s = record + slot(keylen, i);
        item.recno = host::get16le(s);
        item.child = host::get16le(s + 2);
        item.keylen = s[4];
        std::memcpy(item.key, s + 5, keylen);
    }
}

void forgetcopies(TreeFile& file) { file.copies = PageCopies{}; }

}  // namespace store
