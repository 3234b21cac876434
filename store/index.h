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
// Record 0 is the file header; its third word holds the root page number
// once the index has been closed.
#pragma once

#include <cstdint>
#include <string>

#include "store/datafile.h"

namespace store {

inline constexpr int kMaxLevels = 10;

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
    char key[30] = {};
};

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
void initpages();
PageBuffer& fetchpage(TreeFile& file, uint16_t n);
PageBuffer& allocpage(TreeFile& file, uint16_t& n);
void markdirty(PageBuffer& buffer);
void touchbuffer(int number);
/// Buffer `number` (1 to buffer count) and the use order (least recent first).
PageBuffer& pagebuffer(int number);
/// Converts a page between its memory form and its on-disk form.
void shrinkpage(const IndexPage& page, uint16_t keylen, unsigned char* record);
void expandpage(const unsigned char* record, uint16_t keylen, IndexPage& page);
/// Writes the index's changed pages and its header and closes the file.
void closetree(TreeFile& file);

// Search and insertion.
void maketree(TreeFile& file, const std::string& name, uint16_t keylen, int16_t duplicates);
int cmpkey(const std::string& a, const std::string& b, uint16_t ra, uint16_t rb, bool duplicates);
void addkey(TreeFile& file, uint16_t r, std::string& key);
void findkey(TreeFile& file, uint16_t& r, std::string key);
void clearpos(TreeFile& file);

// Sequential access.
void nextkey(TreeFile& file, uint16_t& r, std::string& key);
void prevkey(TreeFile& file, uint16_t& r, std::string& key);

}  // namespace store
