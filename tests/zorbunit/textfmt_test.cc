/*
 * Checks, table by table, the functions that turn raw 16-bit words and fixed name fields into
 * text. A date word packs the year since 1900 above bit 9, the month above bit 5 and the day
 * below; a time word packs a version above bit 11, the hour above bit 6 and the minute below.
 * Impossible values such as month 13 are printed as they stand.
 */
#include "zorbunit/textfmt.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using zorbunit::datetext;
using zorbunit::decimal;
using zorbunit::hextext;
using zorbunit::nametext;
using zorbunit::timetext;

// The text is what the function must return for `value`.
template <typename Value>
struct Case {
    Value value;
    const char* text;
};

TEST(TextFormat, Decimal) {
    // -32768 is included because its positive counterpart does not fit in 16 bits.
    const Case<int16_t> cases[] = {{0, "0"}, {1234, "1234"}, {-5, "-5"}, {-32768, "-32768"}, {32767, "32767"}};
    for (const auto& c : cases) EXPECT_EQ(decimal(c.value), c.text) << c.value;
}

TEST(TextFormat, HextextSwitchesToFourDigitsAbove255) {
    const Case<uint16_t> cases[] = {{0x2A, "2A"},     {0xFF, "FF"},     {0x100, "0100"},
                                    {0xBEEF, "BEEF"}, {0, "00"},        {0x0A0B, "0A0B"}};
    for (const auto& c : cases) EXPECT_EQ(hextext(c.value), c.text) << c.value;
}

TEST(TextFormat, DatetextPrintsEveryFieldUnchecked) {
    // 46263 is 90 << 9 plus 5 << 5 plus 23, hence 1990.05.23.
    const Case<uint16_t> cases[] = {
        {46263, "1990.05.23"},   {0, "1900.00.00"},      {65535, "2027.15.31"},
        {0xB364, "1989.11.04"},  {(89 << 9) | (13 << 5) | 0, "1989.13.00"},
        {(100 << 9) | (1 << 5) | 9, "2000.01.09"},
    };
    for (const auto& c : cases) EXPECT_EQ(datetext(c.value), c.text) << c.value;
}

TEST(TextFormat, TimetextIgnoresTheCompilerVersion) {
    const Case<uint16_t> cases[] = {
        {20933, "07.05"}, {65535, "31.63"},           {0x5385, "14.05"},
        {0, "00.00"},     {(24 << 6) | 60, "24.60"},  {(31 << 11) | (9 << 6) | 10, "09.10"},
    };
    for (const auto& c : cases) EXPECT_EQ(timetext(c.value), c.text) << c.value;
}

TEST(TextFormat, NametextStopsAtTheFirstHash) {
    const Case<const char*> cases[] = {
        {"ABC#XYZWVUTS", "ABC"},
        {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {"#ABCDEFGHIJK", ""},
        {"A B#C#DEFGHI", "A B"},
        {"NAME        ", "NAME        "},
    };
    for (const auto& c : cases) {
        // The field has no room for a terminator, and memcpy reads 12 bytes, so a table string
        // must have at least 12 characters.
        unsigned char field[12];
        std::memcpy(field, c.value, 12);
        EXPECT_EQ(nametext(field), c.text) << c.value;
    }
}

TEST(TextFormat, NametextTakesEveryByteAsItIs) {
    // No terminator in the field: a zero byte and bytes above 127 are
    // characters like any other, and the text never runs past 12 bytes.
    const unsigned char field[12] = {'A', 0, 0xE9, 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
    // The length is passed because building the string from the pointer alone would stop at the
    // zero byte in second place.
    EXPECT_EQ(nametext(field), std::string(reinterpret_cast<const char*>(field), 12));
}

}  // namespace
