// B-tree index files over string keys, with a shared least-recently-used
// buffer of pages and a sequential cursor.
//
// An index file is a data file whose records 1 and up are pages.  A page on
// disk (key length K, page size P, words little-endian), record size
// (K + 5) * P + 3:
//   BYTES                     CONTENT
//   0                         item count
//   1..2                      leftmost child page (0 = none)
//   3 + (K+5)*(i-1) ..        item i, K + 5 bytes: data record number (2),
//                             child page (2), key length (1), K key bytes
// Slots past the item count, and key bytes past the key length, carry no
// meaning.  Record 0 is the file header; its third word holds the root page
// number once the index has been closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/datafile.h"

namespace store {

inline constexpr int kMaxLevels = 10;
inline constexpr int kMaxKey = 30;

struct PathEntry {
    uint16_t page = 0;
    uint16_t index = 0;
};

/// An open index file.
struct TreeFile : StoreFile {
    bool duplicates = false;
    uint16_t keylen = 0;
    uint16_t root = 0;   ///< 0 = the index is empty
    uint16_t depth = 0;  ///< valid path entries; 0 = no position
    PathEntry path[kMaxLevels];  ///< path[0] is level 1, the root
};

/// One item of a page in memory.
struct IndexItem {
    uint16_t recno = 0;
    uint16_t child = 0;
    uint8_t keylen = 0;
    char key[kMaxKey] = {};
};

/// The key of an item.
inline std::string_view itemkey(const IndexItem& item) {
    return {item.key, item.keylen < kMaxKey ? item.keylen : size_t{kMaxKey}};
}

/// A page in memory (room for the largest page size).
struct IndexPage {
    uint8_t count = 0;
    uint16_t leftmost = 0;
    IndexItem items[64];  ///< items[0] is item 1
};

struct PageBuffer {
    IndexPage page;
    TreeFile* owner = nullptr;
    uint16_t pageno = 0;
    bool changed = false;
};

// Page buffers.

/// Every buffer without owner and unchanged; use order 1, 2, ..., buffer
/// count.  Called by `storeconfig`.
void initpages();
/// The buffer holding page n of the index, now the most recently used.  On a
/// miss the least recently used buffer takes the page, written back first
/// when it was changed.  Read failures end the program through `storeerror`.
PageBuffer& fetchpage(TreeFile& file, uint16_t n);
/// Gives the index a new page number n (its next record) in the least
/// recently used buffer, written back first when changed; the page contents
/// are left for the caller to fill.  A page past 65534 is run-time error 201.
PageBuffer& allocpage(TreeFile& file, uint16_t& n);
/// Marks the buffer's page as differing from its record on disk.
void markdirty(PageBuffer& buffer);
/// Moves buffer `number` to the most recently used end of the use order.
void touchbuffer(int number);
/// Buffer `number` (1 to buffer count).
PageBuffer& pagebuffer(int number);
/// The buffer number at `position` (1 = least recently used) of the use order.
int useorder(int position);
/// Bytes of a page record of an index with key length `keylen`.
uint16_t pagebytes(uint16_t keylen);
/// Encodes a page into its record bytes (`pagebytes(keylen)` of them).
void shrinkpage(const IndexPage& page, uint16_t keylen, unsigned char* record);
/// Decodes record bytes into a page.
void expandpage(const unsigned char* record, uint16_t keylen, IndexPage& page);
/// Writes the index's changed pages and frees its buffers, stores the root in
/// the header and closes the file; buffers of other indexes stay as they are.
void closetree(TreeFile& file);

// Search and insertion.

/// Creates an empty index; `storeok` as for `makedata`.
void maketree(TreeFile& file, const std::string& name, uint16_t keylen, int16_t duplicates);
/// Key order: bytes unsigned, a prefix first; equal keys with duplicates by
/// record number, ra = rb counting as smaller.  Returns -1, 0 or 1.
int cmpkey(std::string_view a, std::string_view b, uint16_t ra, uint16_t rb, bool duplicates);
/// Inserts (r, key), cutting the caller's key to the key length, and clears
/// the position.  `storeok` false (index unchanged) when the key is present
/// in an index without duplicates.
void addkey(TreeFile& file, uint16_t r, std::string& key);
/// Positions the cursor on the first item whose key equals `key` (cut to the
/// key length); `storeok` true when there is one, and r its record number.
/// Not found: without duplicates r is unchanged and the cursor stands at the
/// last item before the key; with duplicates the cursor and r are those of
/// the first greater item, or of `nextkey` at the end of the index.
void findkey(TreeFile& file, uint16_t& r, std::string key);
/// The descent of `findkey` (the key is cut): `storeok` true when an equal
/// key was found (only without duplicates), r its record number; the path
/// ends at that item or at the last item before the key (depth 0: none).
void descendkey(TreeFile& file, uint16_t& r, std::string& key);
/// Clears the cursor.
void clearpos(TreeFile& file);

// Sequential access.  Both deliver an item into r and key with `storeok`
// true.  Past the end (start) they clear the cursor and deliver the last
// (first) item with `storeok` false; an empty index gives r = 1, key as it
// was.  A path deeper than 10 levels is run-time error 201.

/// Steps to the next item in key order.
void nextkey(TreeFile& file, uint16_t& r, std::string& key);
/// Steps to the previous item in key order.
void prevkey(TreeFile& file, uint16_t& r, std::string& key);

}  // namespace store
