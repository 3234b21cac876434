// Texts of the numbers and fields of the object-module format.
#pragma once

#include <cstdint>
#include <string>

namespace zorbunit {

/// The value as a signed decimal number without padding.
std::string decimal(int16_t value);

/// Four upper-case hexadecimal digits above 255, two otherwise.
std::string hextext(uint16_t value);

/// A compile-stamp date word as YYYY.MM.DD.
std::string datetext(uint16_t word);

/// A compile-stamp time word as HH.MM (the compiler-version bits ignored).
std::string timetext(uint16_t word);

/// The characters of a 12-byte name field before its first "#".
std::string nametext(const unsigned char (&name)[12]);

}  // namespace zorbunit
