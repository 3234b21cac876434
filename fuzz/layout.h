// A reader of the object module format of its own, for the fuzz checks: it
// shares no code with the program, so that a fault in the program's walk
// cannot hide itself.
//
// Module of kind 1 and above (D = desclen, n = parcount, words big-endian):
//   OFFSET  SIZE   FIELD
//   0       2      D: bytes from the module start to the code block
//   2       2      pages, 4 pagelen, 6 lastlen, 8 kind
//   10      12     name; the name ends at the first "#"
//   42      2      n, then n parameter pairs of two words at 44
//   44+4n   2      date word, then the time word (compiler version in 15..11)
//   D       (pages-1)*pagelen+lastlen   code block
//   then    2      E, then E externals of 12 + 2 + 4*c1 + 2 + 4*c2 bytes
//   then    2      K, then K links of 8 bytes
// A module of kind 0 has a 10-byte head, its code block follows it directly.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

/// The big-endian word at `at` (the caller has checked that it is there).
uint16_t be16(std::string_view bytes, size_t at);

/// What makes two modules the same module: the name up to its first "#",
/// blank-padded to 12 characters, and the parameter list; ordered by the
/// key, then the parameters, so that it can key a map.
struct Identity {
    std::string key;
    std::vector<uint16_t> params;  ///< the pairs' words in order
    bool operator==(const Identity&) const = default;
    auto operator<=>(const Identity&) const = default;
};

/// One module found in a byte string.
struct Piece {
    size_t start = 0;
    size_t size = 0;
    uint16_t kind = 0;
    Identity identity;
};

/// A library walked from its first byte: its modules in order, and what is
/// wrong with it (empty when it is whole modules of kinds 1 to 6, each with
/// a descriptor that holds its parameters and stamp, followed by exactly
/// the stop mark 00 00).
struct LibraryWalk {
    std::vector<Piece> modules;
    std::string fault;
};
LibraryWalk walklibrary(std::string_view bytes);

/// What a run over one object file must give: the exit code, and for code 0
/// the library's bytes.
struct Prediction {
    int code = 0;
    std::string library;
};

/// The outcome of building a library from the single object file `file`
/// (no /DATE): every module walked as the catalogue build walks it, the
/// first fault met ending the run with its code (100 for a file that ends
/// inside a read or a skip, 2 for a malformed module, too many parameters
/// or a wrong compiler version, 201 for a code block beyond the 32-bit
/// range); otherwise the modules of kinds 1 to 6, one per identity, in the
/// order of first appearance and in the copy met last, then 00 00.
Prediction predict(std::string_view file);

}  // namespace fuzzcheck
