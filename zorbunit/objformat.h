// The object module format shared by object files and the library.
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

#include "host/files.h"

namespace zorbunit {

/// The head word that ends a module sequence.
inline constexpr uint16_t kStopmark = 0;
/// Length of the fixed part of a module of kind 1 and above, and of kind 0.
inline constexpr uint16_t kFixedPart = 44;
inline constexpr uint16_t kSumHead = 10;
/// Descriptor lengths above this are warned about.
inline constexpr uint16_t kLongDescriptor = 32000;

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

/// Reads the head of the module at the current position, or recognises the
/// stop mark there (desclen is then kStopmark).  A descriptor longer than
/// 32000 bytes is warned about, with a wait for a key.
void inhead(host::ByteFile& file, ModuleHead& head);

/// Writes a head that `inhead` read, byte for byte as it was read.
void writehead(host::ByteFile& file, const ModuleHead& head);

}  // namespace zorbunit
