// Index pages and the page buffers shared by all open index files: the page
// in memory and on disk, lookup, least-recently-used replacement, write-back
// of changed pages, and the closing of an index file.
//
// A page on disk (record n of an index file, n from 1; key length K, page
// size P, words little-endian), record size (K + 5) * P + 3:
//   OFFSET          SIZE  FIELD
//   0               1     item count
//   1               2     leftmost child page (0 = none)
//   3 + (K+5)(i-1)  K+5   item i: data record number (2), child page (2),
//                         key length (1), K key bytes
// Slots past the item count, and key bytes past the key length, carry no
// meaning.  Record 0 is the file header; its third word holds the root page
// number once the index has been closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/datafile.h"

namespace store {

/// The levels a path has room for; no tree of 16-bit page numbers with 26
/// items a page reaches them.
inline constexpr int kMaxLevels = 10;

/// One level of an index's path: a page and an item index in it.
struct PathEntry {
    uint16_t page = 0;
    uint16_t index = 0;
};

/// One item of a page in memory.
struct IndexItem {
    uint16_t recno = 0;
    uint16_t child = 0;
    uint8_t keylen = 0;
    char key[kMaxKey] = {};
};

/// The key of an item.
inline std::string_view item_key(const IndexItem& item) {
    return {item.key, item.keylen < kMaxKey ? item.keylen : size_t{kMaxKey}};
}

/// A page in memory (room for the largest page size).
struct IndexPage {
    uint8_t count = 0;
    uint16_t leftmost = 0;
    IndexItem items[kMaxPageItems];  ///< items[0] is item 1
};

/// Inner pages of an index as its file holds them, kept whenever one is read
/// or written, so that an inner page that left the buffers comes back
/// without a read (a walk through many leaves pushes their parents out).
/// Filled and emptied by the page buffers; about 1 KB a page, 2 MB at most.
struct PageCopies {
    std::vector<uint16_t> slot;  ///< by page number: 1 + copy number, 0 = none
    std::vector<uint8_t> count;
    std::vector<uint16_t> leftmost;
    std::vector<IndexItem> items;  ///< page-size items a copy
};

/// An open index file: a data file whose records 1 and up are pages.
struct TreeFile : StoreFile {
    bool duplicates = false;
    uint16_t keylen = 0;
    uint16_t root = 0;   ///< 0 = the index is empty
    uint16_t depth = 0;  ///< valid path entries; 0 = no position
    PathEntry path[kMaxLevels];  ///< path[0] is level 1, the root
    PageCopies copies;
};

/// One buffer of the page-buffer area: a page, whose it is, and whether it
/// differs from its record on disk.
struct PageBuffer {
    IndexPage page;
    TreeFile* owner = nullptr;
    uint16_t pageno = 0;
    bool changed = false;
    bool unread = false;  ///< taken by `touchpage`: `page` is read when first fetched
};

/// Every buffer without owner and unchanged; use order 1, 2, ..., buffer
/// count.  Called by `storeconfig`.
void initpages();
/// The buffer holding page n of the index, now the most recently used.  On a
/// miss the least recently used buffer takes the page, written back first
/// when it was changed.  Read failures end the program through `storeerror`.
PageBuffer& fetchpage(TreeFile& file, uint16_t n);
/// The use order and the writes of `fetchpage` (file, n), without reading
/// the page: a buffer that has to take it holds it unread, and the first
/// `fetchpage` of it reads it.  For walks that only pass through a page.
void touchpage(TreeFile& file, uint16_t n);
/// For each of `count` items, `touchpage` (file, the item's child), then
/// buffer `parent` made the most recently used: a walk through leaves that
/// leaves each one for its parent page in buffer `parent`.
void touchleaves(TreeFile& file, const IndexItem* items, int count, int parent);
/// Gives the index a new page number n (its next record) in the least
/// recently used buffer, written back first when changed; the page contents
/// are left for the caller to fill.  A page past 65534 is run-time error 201.
PageBuffer& allocpage(TreeFile& file, uint16_t& n);
/// Marks the buffer's page as differing from its record on disk.
void markdirty(PageBuffer& buffer);
/// Moves buffer `number` to the most recently used end of the use order.
void touchbuffer(int number);
/// Buffer `number` (1 to buffer count).
PageBuffer& page_buffer(int number);
/// The number of a buffer of the page-buffer area.
int buffer_number(const PageBuffer& buffer);
/// The buffer number at `position` (1 = least recently used) of the use order.
int use_order(int position);
/// Bytes of a page record of an index with key length `keylen`.
uint16_t pagebytes(uint16_t keylen);
/// Encodes a page into its record bytes (`pagebytes(keylen)` of them).
void shrinkpage(const IndexPage& page, uint16_t keylen, unsigned char* record);
/// Decodes record bytes into a page.
void expandpage(const unsigned char* record, uint16_t keylen, IndexPage& page);
/// Forgets the copies of the index's inner pages (for a file made anew).
void forgetcopies(TreeFile& file);
/// Writes the index's changed pages and frees its buffers, stores the root in
/// the header and closes the file; buffers of other indexes stay as they are.
void closetree(TreeFile& file);

/// What the page buffers' own books say against what the buffers hold, for
/// the tests: the use order a ring through every buffer once, each buffer's
/// owner and page as the buffer says, each page held found where the table
/// of its index says (the first of its holders) and nowhere else unless two
/// buffers ever held one page, the table naming no page that no buffer
/// holds, and the copy of an inner page held unchanged equal to the page.
/// Empty when all agree; else what does not.
std::string check_page_buffers();

}  // namespace store
