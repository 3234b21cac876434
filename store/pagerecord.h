// An index page in memory and as its record on disk, beneath the page
// buffers: the encoding, whether a page read back can be what the index
// wrote, and the copies of inner pages as their records hold them.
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

/// Bytes of a page record of an index with key length `keylen`.
uint16_t pagebytes(uint16_t keylen);
/// Encodes a page into its record bytes (`pagebytes(keylen)` of them).
void shrinkpage(const IndexPage& page, uint16_t keylen, unsigned char* record);
/// Decodes record bytes into a page.
void expandpage(const unsigned char* record, uint16_t keylen, IndexPage& page);
/// Forgets the copies of the index's inner pages (for a file made anew).
void forgetcopies(TreeFile& file);

/// The largest page record: the longest key, the most items.
inline constexpr size_t kMaxPageBytes = (kMaxKey + 5) * kMaxPageItems + 3;

/// Whether a page read back can be what the index wrote: 1 to page-size
/// items, keys no longer than the index's, child pages within the file.
/// Nothing decoded from the file is trusted before this holds.
bool sound(const IndexPage& page, const TreeFile& file);

/// Keeps page n as its record now holds it, when it is an inner page.
/// Every slot is kept, those past the item count too, since a write of the
/// page writes them all.
void keep_copy(TreeFile& file, uint16_t n, const IndexPage& page);

/// Page n from its copy; false when it has none.
bool from_copy(const TreeFile& file, uint16_t n, IndexPage& page);

/// A page read in place, where it stands: valid until the buffers or the
/// copies change.
struct PageView {
    uint8_t count = 0;
    uint16_t leftmost = 0;
    const IndexItem* items = nullptr;
};

/// The copy of page n in place; false when it has none.
bool view_copy(const TreeFile& file, uint16_t n, PageView& view);

}  // namespace store
