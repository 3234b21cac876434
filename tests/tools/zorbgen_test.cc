/*
 * Checks the text descriptions of object files from parsing to the bytes written. Most tests pass
 * a short description through single() and look either at the parsed Module or at the bytes that
 * filebytes() makes of it. Those of generate() work on real directories and cover its exit code,
 * its messages and the files it leaves. One of them compares the committed examples with their
 * description, so a change to the generated bytes means renewing those files as well.
 */
#include "objbuilder/describe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/testenv.h"

namespace {

using modules::DescribedFile;
using modules::describe;
using modules::DescriptionError;
using modules::Module;

const std::string kExamples = std::string(ZORB_SOURCE_DIR) + "/examples";

// The one file of a description.
DescribedFile single(const std::string& text) {
    // The EXPECT only records a wrong count, as the function returns a value; at(0) then throws if
    // there is no file at all.
    std::vector<DescribedFile> files = describe(text);
    EXPECT_EQ(files.size(), 1u);
    return files.at(0);
}

// The reference points into the file passed in. Callers that pass a temporary copy the module or
// use it within the same expression; a reference kept longer would dangle.
const Module& firstmodule(const DescribedFile& file) {
    return std::get<Module>(file.items.at(0));
}

// Words are stored high byte first, so 01 2C reads as 300. The casts keep bytes from 0x80 upwards
// from being sign-extended, and at() throws when the offset lies past the end.
unsigned word(const std::string& bytes, size_t offset) {
    return static_cast<unsigned char>(bytes.at(offset)) << 8 |
           static_cast<unsigned char>(bytes.at(offset + 1));
}

TEST(Zorbgen, ExamplesAreWhatTheirDescriptionSays) {
    testenv::TempDir out;
    std::ostringstream err;
    ASSERT_EQ(modules::generate(kExamples + "/examples.desc", out.path(), err), 0) << err.str();
    EXPECT_EQ(err.str(), "");

    std::vector<std::string> committed;
    for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
        const std::string name = entry.path().filename().string();
        // What remains must be exactly the generated files, so an example added by hand without an
        // entry in the description fails the comparison of the lists.
        if (name != "examples.desc" && name != "README.md" && name[0] != '.')
            committed.push_back(name);
    }
    // directory_iterator gives no fixed order, and the list is compared element by element.
    std::sort(committed.begin(), committed.end());
    ASSERT_EQ(out.list(), committed);

    for (const std::string& name : committed) {
        std::ifstream in(kExamples + "/" + name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
        EXPECT_TRUE(bytes.str() == out.read(name)) << name << " differs from examples.desc";
    }
}

// A description, an output directory and an object file named in UTF-8
// outside ASCII (and outside any ANSI code page of Windows) are the files of
// those names.
TEST(Zorbgen, NamesOutsideAsciiAreTheFilesOfThoseNames) {
    testenv::TempDir dir;
    const std::string desc = "\xCE\xA9.desc", out = "\xCE\xA9-out", file = "\xC3\x84rger\xCE\xA9.P22";
    dir.write(desc, "file " + file + "\nmodule kind=2 name=A code=5\n");
    std::ostringstream err;
    ASSERT_EQ(modules::generate(dir.at(desc), dir.at(out), err), 0) << err.str();
    // The output directory did not exist before, so generate() has to create it. It is listed
    // first because "-" sorts before ".".
    EXPECT_EQ(dir.list(), (std::vector<std::string>{out, desc}));
    // The expected bytes come from a file named T, so the contents must not depend on the file's
    // name.
    EXPECT_EQ(dir.read(out + "/" + file), modules::filebytes(single("file T\nmodule kind=2 name=A code=5\n")));
}

TEST(Zorbgen, ModuleBytesStandWhereTheHeadSays) {
    // desclen 48 + 2 pairs + 3 rest bytes = 59; 300 code bytes are a page of
    // 256 and a last page of 44.
    const std::string bytes = modules::filebytes(single(
        "file T.P22\n"
        "module kind=function name=SINUS version=2.1 date=1989.11.04 time=14.05"
        " params=1:2,3:4 rest=3 code=300 externals=2*1/0 links=1\n"));
    // In order: descriptor, code, the count of externals, two entries of name, count, one pair and
    // an empty count, the count of links with one link of eight bytes, and the stop mark. That is
    // 413 bytes in all, and the offsets below follow from this sum.
    ASSERT_EQ(bytes.size(), 59u + 300 + 2 + 2 * (12 + 2 + 4 + 2) + 2 + 8 + 2);
    EXPECT_EQ(word(bytes, 0), 59u);
    EXPECT_EQ(word(bytes, 2), 2u);
    EXPECT_EQ(word(bytes, 4), 256u);
    EXPECT_EQ(word(bytes, 6), 44u);
    EXPECT_EQ(word(bytes, 8), 3u);
    // The name field is 12 bytes wide: the name, a "#", then blanks. The names of the externals
    // are padded with blanks alone.
    EXPECT_EQ(bytes.substr(10, 12), "SINUS#      ");
    EXPECT_EQ(word(bytes, 38), 0x0201u);
    EXPECT_EQ(word(bytes, 42), 2u);
    EXPECT_EQ(word(bytes, 48), 3u);  // first word of the second pair
    // The pairs start at byte 44 and take eight bytes, so the date word comes at 52 and the time
    // word at 54. With more or fewer pairs both would move. The time holds compiler 10, which the
    // description does not mention.
    EXPECT_EQ(word(bytes, 52), 0xB364u);
    EXPECT_EQ(word(bytes, 54), 0x5385u);
    EXPECT_EQ(word(bytes, 59 + 300), 2u);  // externals
    EXPECT_EQ(bytes.substr(361, 12), "EXT1        ");
    EXPECT_EQ(word(bytes, 373), 1u);  // c1 of the first entry
    EXPECT_EQ(word(bytes, 379), 0u);  // c2
    EXPECT_EQ(bytes.substr(381, 12), "EXT2        ");
    EXPECT_EQ(word(bytes, 401), 1u);  // links
    EXPECT_EQ(word(bytes, 411), 0u);  // stop mark
}

TEST(Zorbgen, FieldsAndOverridesReachTheModule) {
    const Module m = firstmodule(single(
        "file T.P22\n"
        "module kind=Data name=MATRIXTABLES compiler=9 time=09.30 date=0xB6D5 params=3"
        " externals=2*0/3,1/0,2 pagelen=0 code=700 desclen=20 pages=0 lastlen=5 parcount=31\n"));
    EXPECT_EQ(m.kind, 6);
    EXPECT_EQ(m.name, "MATRIXTABLES");
    EXPECT_EQ(m.time, 0x4A5E);  // compiler 9, 09.30
    EXPECT_EQ(m.date, 0xB6D5);
    // A bare number for params= is a count, and the pairs are numbered: the third is 3:3.
    ASSERT_EQ(m.params.size(), 3u);
    EXPECT_EQ(m.params[2].first, 3);
    EXPECT_EQ(m.params[2].second, 3);
    ASSERT_EQ(m.externals.size(), 5u);
    // The list 2*0/3,1/0,2 expands to two entries of 0 and 3 pairs, one of 1 and 0, and then two
    // entries with one pair on each side, since a bare 2 is again a count.
    const size_t c1[] = {0, 0, 1, 1, 1}, c2[] = {3, 3, 0, 1, 1};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.externals[i].c1.size(), c1[i]) << "entry " << i + 1;
        EXPECT_EQ(m.externals[i].c2.size(), c2[i]) << "entry " << i + 1;
    }
    EXPECT_EQ(m.code.size(), 700u);
    EXPECT_EQ(m.pagelen, 0);
    // The head fields are kept as given even where they contradict the contents, here 3 parameters
    // against parcount 31. This is how a description makes damaged modules.
    EXPECT_EQ(m.desclen, 20);
    EXPECT_EQ(m.pages, 0);
    EXPECT_EQ(m.lastlen, 5);
    EXPECT_EQ(m.parcount, 31);

    const Module raw = firstmodule(single("file T\nmodule kind=3 name=X time=0x5385\n"));
    EXPECT_EQ(raw.time, 0x5385);
}

// The last day of a month is taken, leap days of the leap years included,
// and packed into the date word.
TEST(Zorbgen, LastDaysOfTheMonthsAreDates) {
    // 2000 is a leap year, being divisible by 400, and 1900 is not. 2027 is the last year that
    // fits the date word, whose seven bits of year count from 1900 to 127.
    struct Case {
        const char* date;
        int year, month, day;
    } cases[] = {
        {"2024.02.29", 2024, 2, 29}, {"2000.02.29", 2000, 2, 29}, {"1900.02.28", 1900, 2, 28},
        {"1990.04.30", 1990, 4, 30}, {"1990.01.31", 1990, 1, 31}, {"2027.12.31", 2027, 12, 31},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("file T\nmodule kind=2 name=A date=") + c.date + "\n";
        EXPECT_EQ(firstmodule(single(text)).date, modules::dateword(c.year, c.month, c.day))
            << c.date;
    }
}

TEST(Zorbgen, EveryModuleHasBytesOfItsOwnUnlessSeeded) {
    const DescribedFile file = single(
        "file T.P22\n"
        "module kind=2 name=A code=50 rest=5\n"
        "module kind=2 name=A code=50 rest=5\n"
        "module kind=2 name=A code=50 rest=5 seed=1\n");
    const Module& a = std::get<Module>(file.items[0]);
    const Module& b = std::get<Module>(file.items[1]);
    const Module& c = std::get<Module>(file.items[2]);
    // The first two statements are alike, so the difference comes from their place in the file.
    // The third repeats the first module byte for byte, which shows that seed=1 stands for the
    // first place.
    EXPECT_NE(a.code, b.code);
    EXPECT_NE(a.rest, b.rest);
    EXPECT_EQ(modules::module(a), modules::module(c));
}

TEST(Zorbgen, FilesEndAsTheDescriptionSays) {
    // Serves as the expected module in all cases. In the last of them a stop stands before the
    // module, so stops must not count when unseeded modules get their bytes.
    const std::string sum = modules::module(firstmodule(single("file T\nmodule kind=0 code=3\n")));
    const std::string zero(2, '\0');
    // A file ends in 00 00 unless nostop is given or a stop statement comes last. A stop followed
    // by a module is kept as well, and the usual mark still closes the file.
    struct Case {
        const char* lines;
        std::string bytes;
    } cases[] = {
        {"", zero},
        {"nostop\n", ""},
        {"module kind=0 code=3\n", sum + zero},
        {"module kind=0 code=3\nnostop\n", sum},
        {"module kind=0 code=3\nstop word=0xFFFF\n", sum + "\xFF\xFF"},
        {"stop word=0x8000\nmodule kind=0 code=3\n", std::string("\x80\0", 2) + sum + zero},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("# one file\nfile T\n") + c.lines;
        EXPECT_TRUE(modules::filebytes(single(text)) == c.bytes) << text;
    }
}

TEST(Zorbgen, FaultsNameTheirLine) {
    struct Case {
        const char* text;
        int line;
        const char* says;
    } cases[] = {
        {"module kind=2 name=A\n", 1, "module before the first file line"},
        {"file A\n\n# note\nmodule kind=2 name=A colour=red\n", 4, "unknown key \"colour\""},
        {"file A\nmodule kind=2 name=A code=1 code=2\n", 2, "code= is given twice"},
        {"file A\nmodule name=A\n", 2, "needs kind="},
        {"file A\nmodule kind=MACRO name=A\n", 2, "kind=MACRO"},
        {"file A\nmodule kind=2\n", 2, "needs name="},
        {"file A\nmodule kind=2 name=THIRTEENCHARS\n", 2, "1 to 12 characters"},
        {"file A\nmodule kind=2 name=A date=1989.13.04\n", 2, "13 is out of range (1 to 12)"},
        {"file A\nmodule kind=2 name=A date=2024.02.30\n", 2,
         "date=2024.02.30: February 2024 has 29 days"},
        {"file A\nmodule kind=2 name=A date=2023.02.29\n", 2, "February 2023 has 28 days"},
        {"file A\nmodule kind=2 name=A date=1900.02.29\n", 2, "February 1900 has 28 days"},
        {"file A\nmodule kind=2 name=A date=1990.04.31\n", 2, "April 1990 has 30 days"},
        {"file A\nmodule kind=2 name=A date=2027.11.31\n", 2, "November 2027 has 30 days"},
        {"file A\nmodule kind=2 name=A params=1:2,3\n", 2, "\"3\" is not a pair A:B"},
        {"file A\nmodule kind=2 name=A links=65536\n", 2, "links=65536 is out of range"},
        {"file A\nmodule kind=2 name=A code=12x\n", 2, "bad number \"12x\""},
        {"file A\nmodule kind=0 name=A\n", 2, "name= has no place in a kind-0 module"},
        {"file A\nmodule kind=2 name=A code=70000 pagelen=0\n", 2, "give pagelen="},
        {"file A\nmodule kind=2 name=A rest=65535\n", 2, "more than a 16-bit desclen"},
        {"file A\nmodule kind=2 name=A time=0x5385 compiler=9\n", 2, "raw time word"},
        {"file A\nstop word=5\n", 2, "not a stop mark"},
        {"file A.P22\nfile a.p22\n", 2, "already described on line 1"},
        {"file A\ninclude B\n", 2, "unknown statement \"include\""},
    };
    for (const Case& c : cases) {
        try {
            describe(c.text);
            ADD_FAILURE() << "no fault found in: " << c.text;
        } catch (const DescriptionError& e) {
            EXPECT_EQ(e.line(), c.line) << c.text;
            const std::string what = e.what();
            // rfind with position 0 matches only at the start, so the message must begin with the
            // line number; the wording is only searched for, and may stand anywhere in it.
            EXPECT_EQ(what.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
}

TEST(Zorbgen, GenerateWritesNothingForAFaultyDescription) {
    testenv::TempDir dir;
    // The fault lies in the second file, and the first would be good. That not even the output
    // directory appears shows that the whole description is read before anything is written.
    dir.write("bad.desc", "file GOOD.P22\nmodule kind=2 name=A\nfile BAD.P22\nmodule kind=2\n");
    std::ostringstream err;
    EXPECT_EQ(modules::generate(dir.at("bad.desc"), dir.at("out"), err), 1);
    EXPECT_EQ(err.str(), "zorbgen: " + dir.at("bad.desc") +
                             ": line 4: a module of kind 1 and above needs name=\n");
    EXPECT_FALSE(dir.exists("out"));

    // A description that cannot be read gives the same exit code as a faulty one, but a message
    // without a line number.
    std::ostringstream missing;
    EXPECT_EQ(modules::generate(dir.at("none.desc"), dir.at("out"), missing), 1);
    EXPECT_EQ(missing.str(), "zorbgen: cannot read " + dir.at("none.desc") + "\n");
}

}  // namespace
