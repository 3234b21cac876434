// The module listing: the line of one module, and the column header that
// comes again in a long listing.
#include "driver/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "host/platform.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

struct LineCase {
    const char* what;
    uint16_t number;
    uint16_t kind;
    const char* name;  ///< the 12 bytes of the name field
    uint16_t date;
    uint16_t time;
    uint16_t version;
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class Listline : public ::testing::TestWithParam<LineCase> {};

TEST_P(Listline, PrintsNumberKindNameStampAndVersionInTheirColumns) {
    const LineCase& c = GetParam();
    std::string out;
    host::Config config;
    config.input = "";
    config.output = &out;
    host::Session session(std::move(config));
    driver::reset_listing();
    zorbunit::ModuleHead head;
    head.kind = c.kind;
    std::memcpy(head.name, c.name, sizeof head.name);
    head.version = c.version;
    driver::CatalogueEntry entry;
    entry.date = c.date;
    entry.time = c.time;

    driver::listline(head, entry, c.number);

    EXPECT_EQ(out, c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Listline,
    ::testing::Values(
        // 51 characters: the short name moves the stamp and version left.
        LineCase{"ShortName", 7, 3, "SINUS#######", 0xB364, 0x5385, 0x0201,
                 "       7  FUNCTION  SINUS  1989.11.04:14.05   2.1  "},
        // 58 characters, every field under its column header.
        LineCase{"FullName", 123, 6, "MATRIXTABLES", 0xB6D5, 0x525E, 0x0C00,
                 "     123  DATA      MATRIXTABLES  1991.06.21:09.30  12.0  "},
        LineCase{"MinorOf255", 1, 1, "MAIN#       ", 0xB364, 0x5385, 0x01FF,
                 "       1  PROGRAM   MAIN  1989.11.04:14.05   1.255"},
        // What follows the "#" is carried but not shown.
        LineCase{"Kind2", 2, 2, "AB#xyz#     ", 0xB364, 0x5385, 0x0100,
                 "       2  PROCEDURE AB  1989.11.04:14.05   1.0  "},
        LineCase{"Kind4", 2, 4, "AB#xyz#     ", 0xB364, 0x5385, 0x0100,
                 "       2  PROCEDURE AB  1989.11.04:14.05   1.0  "},
        LineCase{"Kind5", 2, 5, "AB#xyz#     ", 0xB364, 0x5385, 0x0100,
                 "       2  FUNCTION  AB  1989.11.04:14.05   1.0  "},
        // Every field at its largest and at nothing, whatever a compiler
        // would write there.
        LineCase{"EveryFieldAtItsLargest", 65535, 3, "ZZZZZZZZZZZZ", 0xFFFF, 0xFFFF, 0xFFFF,
                 "   65535  FUNCTION  ZZZZZZZZZZZZ  2027.15.31:31.63 255.255"},
        LineCase{"EveryFieldAtNothing", 0, 1, "############", 0, 0, 0,
                 "       0  PROGRAM     1900.00.00:00.00   0.0  "}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.what); });

TEST(ListingRun, RepeatsTheHeaderBeforeEvery60thModuleLine) {
    const std::string header = std::string(driver::kColumnHeader);
    testenv::TempDir dir;
    // 121 modules in three files, so that "--  from file:  " lines fall
    // inside the first and second block without being counted.
    std::vector<std::vector<modules::Module>> files(3);
    std::string library, listing;
    for (int n = 1; n <= 121; ++n) {
        modules::Module m;
        std::string number = std::to_string(n);
        m.name = "M" + std::string(3 - number.size(), '0') + number;
        m.date = modules::dateword(1993, 2, 16);
        m.time = modules::timeword(10, 10, 30);
        size_t file = n <= 40 ? 0 : n <= 80 ? 1 : 2;
        if (n == 1 || n == 41 || n == 81)
            listing += "--  from file:  m" + std::to_string(file + 1) + ".P22\n";
        if (n % 60 == 0) listing += "\n" + header + "\n\n";
        listing += std::string(8 - number.size(), ' ') + number + "  PROCEDURE " + m.name +
                   "  1993.02.16:10.30   1.0  \n";
        files[file].push_back(m);
        library += modules::module(m);
    }
    for (size_t f = 0; f < files.size(); ++f)
        dir.write("m" + std::to_string(f + 1) + ".p22", modules::objectfile(files[f]));

    testenv::Result r = testenv::run_in(dir.path(), {"=lib", "m1", "m2", "m3"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, e2e::kBanner + "\n--   ZORBJOIN " +
                         std::string(19, ' ') + "newlib file: " + e2e::fullname(dir, "lib.P22") +
                         "\n\n" +
                         header + "\n\n" + listing + "\n--   end of job.\n\n");
    EXPECT_EQ(dir.read("lib.P22"), library + testenv::bytes({0, 0}));
}

}  // namespace
