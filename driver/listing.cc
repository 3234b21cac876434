#include "driver/listing.h"

#include <string>

#include "host/platform.h"
#include "zorbunit/text.h"
#include "zorbunit/textfmt.h"

namespace driver {

namespace {

// Lines printed by listline in this run; the header comes again before
// every 60th.
uint16_t g_lines = 0;

constexpr uint16_t kHeaderEvery = 60;

}  // namespace

void listline(const zorbunit::ModuleHead& head, const CatalogueEntry& entry, uint16_t number) {
    ++g_lines;
    if (g_lines % kHeaderEvery == 0) {
        host::outln();
        host::outln(kColumnHeader);
        host::outln();
    }
    std::string line = zorbunit::padleft(std::to_string(number), 8) + "  ";
    // Only kinds 1 to 6 are catalogued, so only they reach the listing.
    if (const char* kind = zorbunit::kindname(head.kind)) line += zorbunit::padright(kind, 10);
    line += zorbunit::nametext(head.name) + "  ";
    line += zorbunit::datetext(entry.date) + ":" + zorbunit::timetext(entry.time);
    line += zorbunit::padleft(zorbunit::decimal(static_cast<int16_t>(head.version >> 8)), 4);
    // The minor version in 4 columns behind its point, cut when longer.
    std::string minor = ".";
    minor += zorbunit::decimal(static_cast<int16_t>(head.version & 0xFF));
    minor.resize(4, ' ');
    line += minor;
    host::outln(line);
}

void reset_listing() { g_lines = 0; }

}  // namespace driver
