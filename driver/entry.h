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
#include <vector>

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

/// True when `entry` was compiled before `kept` (date, then time): under
/// /DATE such a module leaves the kept one in place.
bool compiled_before(const CatalogueEntry& entry, const CatalogueEntry& kept);

/// The index key of a module: its name as the listing shows it, cut or
/// padded with blanks to 12 characters.  Two modules are the same module
/// when their keys and their parameter lists are equal.
std::string modulekey(const zorbunit::ModuleHead& head);

/// A hash of a module's identity: its key and its parameter list (the count
/// and the pairs up to it).  Equal identities give equal hashes.
uint64_t identity_hash(std::string_view key, const ParamList& params);

/// The catalogue's record numbers by identity hash, so that a module is
/// looked for among the records of its own hash only.  Eight bytes a
/// record, at most twice over.
class IdentityTable {
  public:
    /// Enters record r (1 to 65535) under hash h.
    void add(uint64_t h, uint16_t r);
    /// Replaces the contents of `records` with those entered under a hash
    /// equal to h, and perhaps a few of a hash that only resembles it.
    void find(uint64_t h, std::vector<uint16_t>& records) const;

  private:
    void place(uint64_t slot);

    // Per slot: the hash's top 48 bits and the record number (0 = empty).
    std::vector<uint64_t> slots_;
    size_t used_ = 0;
};

}  // namespace driver
