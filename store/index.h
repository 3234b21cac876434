// B-tree index files over string keys: creation, search, insertion and the
// sequential cursor.  Every item of every page carries a key, its data
// record number and the page of the subtree that follows it; equal keys are
// kept side by side by record number when the index allows duplicates.  The
// pages are in store/pagerecord.h, their buffers in store/pages.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "store/pages.h"

namespace store {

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
/// The search of `findkey`, then `nextkey` over the items of that key (the
/// key as given, not cut) until one whose record is in `wanted` and taken by
/// `accept` (asked of those alone): `storeok` true then, r that record.
/// Otherwise `storeok` false, at the first item of another key or the end
/// of the index.  The pages are fetched in the order, and with the writes,
/// of those calls, and the cursor and r are left as they leave them; but a
/// leaf between two items of the key, with no record of `wanted` between
/// theirs, is passed through with `touchpage`, unread.
void find_record(TreeFile& file, uint16_t& r, const std::string& key,
                 std::span<const uint16_t> wanted, const std::function<bool(uint16_t)>& accept);
/// The same walk asking `accept` of every record of the key, passing no
/// leaf.
void find_any_record(TreeFile& file, uint16_t& r, const std::string& key,
                     const std::function<bool(uint16_t)>& accept);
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
