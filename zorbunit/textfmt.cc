/*
 * Turns 16-bit words and raw name bytes into text, masking out each packed field without checking
 * that its value makes sense.
 */
#include "zorbunit/textfmt.h"

namespace zorbunit {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// A field of the compile stamp in two decimal digits at least.
std::string two_digits(int value) {
    std::string text = decimal(static_cast<int16_t>(value));
    return value < 10 ? "0" + text : text;
}

}  // namespace

std::string decimal(int16_t value) { return std::to_string(value); }

std::string hextext(uint16_t value) {
    std::string text;
    // The high byte brings its leading zeros along, so 256 gives 0100 while 255 gives FF.
    if (value > 255) {
        text += kDigits[(value >> 12) & 15];
        text += kDigits[(value >> 8) & 15];
    }
    text += kDigits[(value >> 4) & 15];
    text += kDigits[value & 15];
    return text;
}

std::string datetext(uint16_t word) {
    // 0xBE67 holds 95, 3 and 7 and gives 1995.03.07; a zero word gives 1900.00.00.
    int year = ((word >> 9) & 127) + 1900;
    return decimal(static_cast<int16_t>(year)) + "." + two_digits((word >> 5) & 15) + "." +
           two_digits(word & 31);
}

std::string timetext(uint16_t word) { return two_digits((word >> 6) & 31) + "." + two_digits(word & 63); }

std::string nametext(const unsigned char (&name)[12]) {
    std::string text;
    for (unsigned char c : name) {
        // Without a "#" all 12 bytes are kept, blanks and zero bytes included.
        if (c == '#') break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

}  // namespace zorbunit
