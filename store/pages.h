// The page buffers shared by all open index files: lookup, least-recently-
// used replacement, write-back of changed pages, and the closing of an index
// file.  The page and its record are in pagerecord.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/pagerecord.h"

namespace store {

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
/// Returns the buffer's number.
int touchpage(TreeFile& file, uint16_t n);
/// Page n as `fetchpage` would give it, without fetching it: in the buffer
/// that holds it read, else in its copy (also where a buffer holds it
/// unread).  Nothing of the buffers changes.
/// False when neither has it.
bool peekpage(const TreeFile& file, uint16_t n, PageView& view);
/// For each of `count` items, `touchpage` (file, the item's child), then
/// buffer `parent` made the most recently used: a walk through leaves that
/// leaves each one for its parent page in buffer `parent`.
void touchleaves(TreeFile& file, const IndexItem* items, int count, int parent);
/// The same for the pages of `pages`.
void touchleaves(TreeFile& file, const uint16_t* pages, int count, int parent);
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
