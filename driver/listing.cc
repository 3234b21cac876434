#include "driver/listing.h"

#include <algorithm>
#include <string_view>

#include "host/platform.h"

namespace driver {

namespace {

// Lines printed by listline in this run; the header comes again before
// every 60th.
uint16_t g_lines = 0;

constexpr uint16_t kHeaderEvery = 60;

// A line is put together in place, field by field: it is printed once per
// module kept, the most frequent thing the program does.

// The decimal digits of `value` at `at`; returns their end.
char* digits(char* at, unsigned value) {
    char text[10];
    size_t n = 0;
    do {
        text[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = text[--n];
    return at;
}

// `value` right-aligned in `width` columns (a longer one whole).
char* right(char* at, unsigned value, size_t width) {
    char text[10];
    const size_t n = static_cast<size_t>(digits(text, value) - text);
    for (size_t i = n; i < width; ++i) *at++ = ' ';
    return std::copy(text, text + n, at);
}

// A field of the compile stamp in two decimal digits at least.
char* two(char* at, unsigned value) {
    if (value < 10) *at++ = '0';
    return digits(at, value);
}

char* text(char* at, std::string_view s) { return std::copy(s.begin(), s.end(), at); }

// `s` left-aligned in `width` columns (a longer one whole).
char* padded(char* at, std::string_view s, size_t width) {
    at = text(at, s);
    for (size_t i = s.size(); i < width; ++i) *at++ = ' ';
    return at;
}

}  // namespace

void listline(const zorbunit::ModuleHead& head, const CatalogueEntry& entry, uint16_t number) {
    ++g_lines;
    if (g_lines % kHeaderEvery == 0) {
        host::outln();
        host::outln(kColumnHeader);
        host::outln();
    }
    char line[128];
    char* at = right(line, number, 8);
    at = text(at, "  ");
    // Only kinds 1 to 6 are catalogued, so only they reach the listing.
    if (const char* kind = zorbunit::kindname(head.kind)) at = padded(at, kind, 10);
    // The name ends at its first '#'.
    for (unsigned char c : head.name) {
        if (c == '#') break;
        *at++ = static_cast<char>(c);
    }
    at = text(at, "  ");
    const uint16_t date = entry.date, time = entry.time;
    at = digits(at, ((date >> 9) & 127) + 1900u);
    *at++ = '.';
    at = two(at, (date >> 5) & 15);
    *at++ = '.';
    at = two(at, date & 31);
    *at++ = ':';
    at = two(at, (time >> 6) & 31);
    *at++ = '.';
    at = two(at, time & 63);
    at = right(at, head.version >> 8, 4);
    // The minor version in 4 columns behind its point, cut when longer.
    char* minor = at;
    *at++ = '.';
    at = digits(at, head.version & 0xFF);
    while (at < minor + 4) *at++ = ' ';
    at = minor + 4;
    host::outln(std::string_view(line, static_cast<size_t>(at - line)));
}

void reset_listing() { g_lines = 0; }

}  // namespace driver
