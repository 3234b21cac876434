// The catalogue build: the help text, the argument rules, the name of the
// new library, the work files, and the walk over every module of every
// object file that keeps one catalogue record per module identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/datafile.h"
#include "store/index.h"
#include "zorbunit/objformat.h"

namespace driver {

inline constexpr uint16_t kMaxParams = 30;

/// A module's parameter list as the catalogue holds it.
struct ParamList {
    uint16_t count = 0;
    uint16_t pairs[kMaxParams][2] = {};  ///< pairs beyond count are zero
};

/// One record of the work data file: where a catalogued module lives.
///
/// On disk, 212 bytes, words little-endian:
///   OFFSET  SIZE  FIELD
///   0       2     status, 0 = in use
///   2       80    srcfile: length byte (0-79), then 79 character positions
///   82      4     modpos, signed: byte position of the module's head
///   86      2     date word of the compile stamp
///   88      2     time word of the compile stamp (compiler version on top)
///   90      122   params: count, then 30 pairs of words
struct CatalogueEntry {
    uint16_t status = 0;
    std::string srcfile;
    int32_t modpos = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    ParamList params;
};

inline constexpr uint16_t kEntrySize = 212;

/// Encodes an entry into its 212 record bytes, field by field.
void encode(const CatalogueEntry& entry, unsigned char (&record)[kEntrySize]);
/// Decodes 212 record bytes into an entry.
void decode(const unsigned char (&record)[kEntrySize], CatalogueEntry& entry);

/// True when the two parameter lists are equal.
bool sameparams(const ParamList& a, const ParamList& b);

/// Splits a file name into its directory part (up to and including the last
/// "/", first 67 characters kept), name part (up to the first ".", first 8
/// kept) and extension part (from that "." on, first 4 kept).
struct NameParts {
    std::string directory;
    std::string name;
    std::string extension;
};
NameParts splitname(std::string_view word);

/// What is wrong with a module whose head was read at `position` of
/// `file`, as the one line that reports it; empty when nothing is.  A code
/// block of negative size, or (kinds 1 to 6) a descriptor too short for the
/// head, the parameter pairs and the compile stamp, would make a walk move
/// backwards.  When `copying`, a descriptor shorter than the 44-byte head is
/// wrong for every kind too, since the writer copies what follows the head.
std::string malformed(const zorbunit::ModuleHead& head, const std::string& file,
                      int64_t position, bool copying);

/// The catalogue build.  Returns when every object word has been walked,
/// with the work files created and left open (`workopen` set); every other
/// way out ends the program.
void buildcatalogue(std::string& srcname, std::string& libname, std::string_view ext1,
                    std::string_view ext2, uint16_t recsize, bool& workopen,
                    std::string_view dataname, std::string_view indexname, store::StoreFile& data,
                    store::TreeFile& index);

}  // namespace driver
