// The catalogue record: where a catalogued module lives, one record of the
// work data file per kept module, and the settings of the store that holds
// the catalogue.
//
// CatalogueEntry on disk, 212 bytes, words little-endian:
//   OFFSET  SIZE  FIELD
//   0       2     status, 0 = in use
//   2       80    srcfile: length byte (0-79), then 79 character positions
//   82      4     modpos, signed: byte position of the module's head
//   86      2     date word of the compile stamp
//   88      2     time word of the compile stamp (compiler version on top)
//   90      122   params: count, then 30 pairs of words (pairs past count 0)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zorbunit/objformat.h"

namespace driver {

/// A module's parameter list as the catalogue holds it.
struct ParamList {
    uint16_t count = 0;
    uint16_t pairs[zorbunit::kMaxParams][2] = {};  ///< pairs beyond count are zero
};

/// One record of the work data file.
struct CatalogueEntry {
    uint16_t status = 0;
    std::string srcfile;
    int32_t modpos = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    ParamList params;
};

/// Bytes of a catalogue record, the record size of the work data file.
inline constexpr uint16_t kEntrySize = 212;

/// The store that holds the catalogue: one record per entry, the 12
/// characters of a module name as the index key, 26 items a page, 28 page
/// buffers, 6 levels at most.
inline constexpr uint16_t kRecordSize = kEntrySize;
inline constexpr uint16_t kKeyLength = 12;
inline constexpr uint16_t kPageSize = 26;
inline constexpr uint16_t kPageBuffers = 28;
inline constexpr uint16_t kMaxHeight = 6;

/// The work files, in the work directory.
inline constexpr std::string_view kDataFileName = "ZRBJWRK.DAT";
inline constexpr std::string_view kIndexFileName = "ZRBJWRK.INX";

/// Encodes an entry into its 212 record bytes, field by field.
void encode(const CatalogueEntry& entry, unsigned char (&record)[kEntrySize]);
/// Decodes 212 record bytes into an entry; a length byte past 79 counts as 79.
void decode(const unsigned char (&record)[kEntrySize], CatalogueEntry& entry);

/// True when the two parameter lists are equal: the same count and the same
/// pairs up to it.
bool sameparams(const ParamList& a, const ParamList& b);

}  // namespace driver
