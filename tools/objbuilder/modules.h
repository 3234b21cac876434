// Object modules built from a readable description, for tests and the
// example object files.
//
// Every word is written big-endian, as object files store it.  What the
// description leaves out is derived so that the module is well formed: the
// descriptor length from the parameters and the rest of the descriptor, the
// page words from the code bytes.  The overrides produce malformed modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modules {

/// Two words: a parameter pair, or one 4-byte entry of an external's lists.
struct Pair {
    uint16_t first = 0;
    uint16_t second = 0;
};

/// One external entry: 12 bytes, then the c1 list and the c2 list.
struct External {
    std::string name;  ///< blank-padded or cut to 12 bytes
    std::vector<Pair> c1;
    std::vector<Pair> c2;
};

struct Module {
    uint16_t kind = 2;
    /// The 12-byte name field; a shorter name is followed by "#" and blanks.
    std::string name = "MODULE";
    uint16_t words[8] = {};  ///< words 11 to 18
    uint16_t version = 0x0100;
    uint16_t word20 = 0;
    std::vector<Pair> params;
    uint16_t date = 0;
    uint16_t time = 10 << 11;  ///< see timeword(); default: compiler version 10, 00.00
    std::string rest;   ///< the rest of the descriptor behind the stamp
    std::string code;   ///< the code block
    uint16_t pagelen = 256;
    std::vector<External> externals;
    uint16_t links = 0;  ///< link entries, 8 bytes each, of made-up content

    std::optional<uint16_t> desclen;  ///< default: 48 + 4n + rest, 10 for kind 0
    std::optional<uint16_t> pages;    ///< default: enough pages for the code
    std::optional<uint16_t> lastlen;  ///< default: what the last page holds
    std::optional<uint16_t> parcount; ///< default: the number of params
};

/// The compile date word of a day.
uint16_t dateword(int year, int month, int day);
/// The time word of a compiler version and a time of day.
uint16_t timeword(int compiler, int hour, int minute);

/// `n` bytes of a recognisable pattern that starts at `seed`.
std::string filler(size_t n, unsigned seed = 0);

/// The bytes of one module: head, descriptor (kind 1 and above), code block,
/// externals block and links block.
std::string module(const Module& m);

/// Modules end to end, then the stop mark 00 00 when `stopmark` is set.
std::string objectfile(const std::vector<Module>& ms, bool stopmark = true);

/// Appends a word high byte first.
void put16be(std::string& out, uint16_t value);

}  // namespace modules
