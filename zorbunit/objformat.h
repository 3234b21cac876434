// The object module format shared by object files and the library: its
// layout and limits, the reading and writing of words, names and module
// heads, the walk over a module's body, and what makes a module malformed.
//
// A file is a sequence of modules laid end to end from byte 0, ended by a stop
// mark: a head word of 0 or of 0x8000 and above, or the end of the file where
// a head would begin.  Every word is 16-bit unsigned, big-endian.
//
// Module of kind 1 and above (D = desclen, n = parcount):
//   OFFSET  SIZE   FIELD
//   0       2      desclen: bytes from the module start to the code block
//   2       2      pages of the code block
//   4       2      pagelen: length of each page but the last
//   6       2      lastlen: length of the last page
//   8       2      kind
//   10      12     name: raw bytes; the name ends at the first "#"
//   22      16     words 11 to 18, carried unchanged
//   38      2      version: major (high byte), minor (low byte)
//   40      2      word 20, carried unchanged
//   42      2      parcount
//   44      4n     parameter pairs
//   44+4n   2      date word: year-1900 (15..9), month (8..5), day (4..0)
//   46+4n   2      time word: compiler version (15..11), hour (10..6), minute (5..0)
//   48+4n   D-48-4n rest of the descriptor
//   D       (pages-1)*pagelen+lastlen   code block
//   then    2      E, then E external entries: 12 bytes, c1, 4*c1 bytes, c2, 4*c2 bytes
//   then    2      K, then K link entries of 8 bytes
// A module of kind 0 has only the first 10 bytes as its head; its code block
// follows them directly.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "host/files.h"

namespace zorbunit {

/// The head word that ends a module sequence.
inline constexpr uint16_t kStopmark = 0;
/// Length of the fixed part of a module of kind 1 and above, and of kind 0.
inline constexpr uint16_t kFixedPart = 44;
inline constexpr uint16_t kSumHead = 10;
/// Descriptor lengths above this are warned about.
inline constexpr uint16_t kLongDescriptor = 32000;
/// At most this many parameter pairs.
inline constexpr uint16_t kMaxParams = 30;
/// External and link counts above this are warned about.
inline constexpr uint16_t kMaxEntries = 12000;
/// Modules of kinds 1 to 5 must come from this compiler version.
inline constexpr uint16_t kCompilerVersion = 10;
/// The kind of a data module, the last of the kinds that are catalogued.
inline constexpr uint16_t kDataKind = 6;
/// The 12 bytes of an external entry's name, and a link entry.
inline constexpr int64_t kExternalName = 12;
inline constexpr int64_t kLinkEntry = 8;
/// A parameter pair, and an entry of an external's two lists.
inline constexpr int64_t kPairBytes = 4;

/// True for the kinds that belong in a library: 1 to 6.
inline bool catalogued(uint16_t kind) { return kind >= 1 && kind <= kDataKind; }

/// The name the listing gives kind 0 to 6 ("SUM", "PROGRAM", "PROCEDURE",
/// "FUNCTION", "PROCEDURE", "FUNCTION", "DATA"); null for any other kind.
inline const char* kindname(uint16_t kind) {
    constexpr const char* kNames[] = {"SUM",       "PROGRAM",  "PROCEDURE", "FUNCTION",
                                      "PROCEDURE", "FUNCTION", "DATA"};
    return kind < std::size(kNames) ? kNames[kind] : nullptr;
}

/// The fixed part of a module as `inhead` reads it, in host order.
struct ModuleHead {
    uint16_t desclen = 0;
    uint16_t pages = 0;
    uint16_t pagelen = 0;
    uint16_t lastlen = 0;
    uint16_t kind = 0;
    unsigned char name[12] = {};
    uint16_t words[8] = {};  ///< words 11 to 18
    uint16_t version = 0;
    uint16_t word20 = 0;
    uint16_t parcount = 0;
};

/// Size of the code block, (pages - 1) x pagelen + lastlen in signed 32-bit
/// arithmetic (negative for a malformed module).  A size beyond the signed
/// 32-bit range is run-time error 201.
int32_t codesize(const ModuleHead& head);

/// Reads one big-endian word; a short read is run-time error 100.
void readint(host::ByteFile& file, uint16_t& value);
/// Writes one word high byte first; a short write is run-time error 101.
void writeint(host::ByteFile& file, uint16_t value);
/// Reads the 12 raw bytes of a module name; short: run-time error 100.
void readname(host::ByteFile& file, unsigned char (&name)[12]);
/// Writes the 12 raw bytes of a module name; short: run-time error 101.
void writename(host::ByteFile& file, const unsigned char (&name)[12]);

/// Reads the head of the module at the current position in one transfer, or
/// recognises the stop mark there (desclen is then kStopmark and the file
/// stands 2 bytes on; at the end of the file nothing is read).  A head cut
/// short is run-time error 100 at the place of the word or name it cuts.  A
/// descriptor longer than 32000 bytes is warned about, with a wait for a key.
void inhead(host::ByteFile& file, ModuleHead& head);

/// Writes a head that `inhead` read, byte for byte as it was read, in one
/// transfer; a short write is run-time error 101 at the place of the word or
/// name it cuts.
void writehead(host::ByteFile& file, const ModuleHead& head);

/// Which count word a body walk asks its action for.
enum class Count { externals, list, links };

/// Walks the body of a module whose head and descriptor have been dealt
/// with: the code block, the externals block and the links block, in file
/// order.  The layout is known here only; the action decides what happens
/// to each piece:
///   action.bytes(n)     n bytes that are only carried (skipped or copied)
///   action.count(which) reads the next count word (and passes it on),
///                       returning its value
template <typename Action>
void walk_body(const ModuleHead& head, Action& action) {
    action.bytes(codesize(head));
    const uint16_t externals = action.count(Count::externals);
    for (uint16_t e = 0; e < externals; ++e) {
        action.bytes(kExternalName);
        const uint16_t c1 = action.count(Count::list);
        action.bytes(kPairBytes * c1);
        const uint16_t c2 = action.count(Count::list);
        action.bytes(kPairBytes * c2);
    }
    const uint16_t links = action.count(Count::links);
    action.bytes(kLinkEntry * links);
}

/// What is wrong with a module, in a few words; empty when nothing is.  A
/// code block of negative size, or (kinds 1 to 6) a descriptor too short for
/// the head, the parameter pairs and the compile stamp, would make a walk
/// move backwards.  When `copying`, a descriptor shorter than the 44-byte
/// head is wrong for every kind too, since the writer copies what follows
/// the head.
std::string malformed_what(const ModuleHead& head, bool copying);
/// `malformed_what` for a module whose head was read at `position` of
/// `file`, as the one line that reports it; empty when nothing is wrong.
std::string malformed(const ModuleHead& head, const std::string& file, int64_t position,
                      bool copying);

}  // namespace zorbunit
