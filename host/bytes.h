// Words in byte arrays, in a stated byte order whatever the host's: object
// files and the library are big-endian, the work files little-endian.  Every
// record and page is encoded and decoded through these, field by field.
#pragma once

#include <cstdint>

namespace host {

/// The 16-bit word at `p`, high byte first.
inline uint16_t get16be(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
/// Stores `v` at `p`, high byte first.
inline void put16be(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}
/// The 16-bit word at `p`, low byte first.
inline uint16_t get16le(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
/// Stores `v` at `p`, low byte first.
inline void put16le(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}
/// The 32-bit word at `p`, lowest byte first.
inline uint32_t get32le(const unsigned char* p) {
    return uint32_t{get16le(p)} | uint32_t{get16le(p + 2)} << 16;
}
/// Stores `v` at `p`, lowest byte first.
inline void put32le(unsigned char* p, uint32_t v) {
    put16le(p, static_cast<uint16_t>(v & 0xFFFF));
    put16le(p + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace host
