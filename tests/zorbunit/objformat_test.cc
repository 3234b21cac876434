/*
 * Checks the binary layout of module heads, from single big-endian words and names up to a walk
 * through a whole object file. inhead reads a head and leaves the file right behind it, codesize
 * computes the length of the code from the head's page fields, and writehead puts the head's bytes
 * back unchanged. A stop mark at the start of a head ends a walk quietly, while a file that ends
 * further inside is a run-time error. Errors thrown outside run_program reach the test as
 * RunError; inside it they become an exit code and a printed report.
 */
#include "zorbunit/objformat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "host/platform.h"
#include "objbuilder/modules.h"
#include "support/testenv.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/objfile.h"
#include "zorbunit/options.h"
#include "zorbunit/textfmt.h"

namespace {

using modules::Module;
using zorbunit::codesize;
using zorbunit::inhead;
using zorbunit::ModuleHead;
using zorbunit::readint;
using zorbunit::writehead;
using zorbunit::writeint;

// One run's services over a fresh current directory, with captured output,
// and an object file "obj.p22" opened from given bytes.
class ObjFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        zorbunit::reset_options();
        zorbunit::reset_diagnostics();
    }
    void TearDown() override { zorbunit::reset_diagnostics(); }

    // Tests that loop over cases call this once more to get fresh input and faults; emplacing
    // destroys the session before.
    void start(std::string input = "", std::vector<host::Fault> faults = {}) {
        host::Config config;
        config.input = std::move(input);
        config.output = &out;
        config.faults = std::move(faults);
        session.emplace(std::move(config));
    }

    // Opened through openfile, so the handle is registered and a run-time error report closes and
    // lists it. As the tests share one handle, it has to be closed before the next call.
    void object(const std::string& bytes) {
        dir.write("obj.p22", bytes);
        zorbunit::openfile(file, "obj.p22", 0);
    }

    // The handle is declared last and therefore destroyed first, while the session it works under
    // still exists.
    testenv::TempDir dir;
    testenv::InDir in{dir.path()};
    std::string out;
    std::optional<host::Session> session;
    host::ByteFile file;
};

// Takes names of exactly 12 characters, the full width of the field, and leaves out the
// terminating zero, for which the record has no room.
void setname(ModuleHead& head, const char (&name)[13]) { std::memcpy(head.name, name, 12); }

TEST_F(ObjFormat, WordsAreBigEndian) {
    start();
    object(testenv::bytes({0x12, 0x34}));
    uint16_t word = 0;
    readint(file, word);
    EXPECT_EQ(word, 0x1234);

    host::ByteFile library;
    zorbunit::openfile(library, "new.lib", 1);
    writeint(library, 0x1234);
    writeint(library, 0x00FF);
    zorbunit::closefile(library);
    EXPECT_EQ(dir.read("new.lib"), testenv::bytes({0x12, 0x34, 0x00, 0xFF}));
}

// The size is (pages - 1) * pagelen + lastlen, as the last page is only partly filled: 2 pages of
// 256 with 44 in the last give 256 + 44 = 300. No pages at all give a negative size, 3 - 10 = -7,
// which is passed on and not rejected. The last row is 32768 * 65535 = 2147450880, still below
// 2147483647.
TEST_F(ObjFormat, CodesizeIsSigned32Bit) {
    struct Case {
        uint16_t pages, pagelen, lastlen;
        int32_t size;
    };
    const Case cases[] = {
        {1, 256, 44, 44},
        {2, 256, 44, 300},
        {0, 10, 3, -7},  // malformed: no pages
        {0, 0, 0, 0},
        {32768, 65535, 65535, 2147450880},
    };
    start();
    for (const Case& c : cases) {
        ModuleHead head;
        head.pages = c.pages;
        head.pagelen = c.pagelen;
        head.lastlen = c.lastlen;
        EXPECT_EQ(codesize(head), c.size) << c.pages << " " << c.pagelen << " " << c.lastlen;
    }
}

// One page more than the largest case above gives 32769 * 65535 = 2147516415, beyond 2147483647.
// The sum must raise error 201 instead of wrapping round to a negative size.
TEST_F(ObjFormat, CodesizeBeyond32BitsIsOutOfRange) {
    start();
    ModuleHead head;
    head.pages = 32769;
    head.pagelen = 65535;
    head.lastlen = 65535;
    try {
        codesize(head);
        FAIL() << "no run-time error";
    } catch (const host::RunError& e) {
        EXPECT_EQ(e.code, 201);
        EXPECT_EQ(e.where.segment, 2);
    }
}

TEST_F(ObjFormat, HeadReadAndWrittenBackByteForByte) {
    std::vector<Module> cases;
    for (uint16_t kind = 0; kind <= 7; ++kind) {
        Module m;
        m.kind = kind;
        // This name fills all 12 bytes with text behind the '#'. As text it ends at the first '#'
        // and reads FN, yet the bytes behind must survive reading and writing.
        m.name = kind == 3 ? "FN#TAIL#KEPT" : "MOD" + std::to_string(kind);
        for (int i = 0; i < 8; ++i) m.words[i] = static_cast<uint16_t>(0x1100 + kind * 16 + i);
        m.version = static_cast<uint16_t>(0x0100 + kind);
        m.word20 = 0xA5A5;
        // The kind serves as the number of parameters too, so the descriptor's length differs from
        // case to case: kind 3 gives 48 + 4 * 3 + 3 = 63.
        for (uint16_t p = 0; p < kind; ++p) m.params.push_back({static_cast<uint16_t>(p + 1), 0x8000});
        m.date = modules::dateword(1990, 5, 23);
        m.time = modules::timeword(10, 14, 5);
        m.rest = modules::filler(3);
        m.code = modules::filler(300, kind);  // two pages of 256
        cases.push_back(m);
    }
    start();
    for (const Module& m : cases) {
        SCOPED_TRACE(m.kind);
        const std::string bytes = modules::module(m);
        // A kind-0 head is five words, 10 bytes. The others add the 12-byte name, eight words, the
        // version, word20 and the parameter count: 10 + 12 + 16 + 6 = 44. Date and time make up
        // the 48 fixed bytes of a descriptor, but inhead stops before them.
        const size_t headsize = m.kind == 0 ? 10 : 44;
        object(bytes);
        ModuleHead head;
        // Filled in beforehand to show that a kind-0 head leaves the name in the record untouched.
        setname(head, "KEPT#OLDNAME");
        inhead(file, head);
        EXPECT_EQ(file.position(), static_cast<int64_t>(headsize));
        EXPECT_EQ(head.kind, m.kind);
        EXPECT_EQ(head.pages, 2);
        EXPECT_EQ(head.pagelen, 256);
        EXPECT_EQ(head.lastlen, 44);
        EXPECT_EQ(codesize(head), 300);
        if (m.kind == 0) {
            EXPECT_EQ(head.desclen, 10);
            EXPECT_EQ(zorbunit::nametext(head.name), "KEPT");  // not read
            EXPECT_EQ(head.parcount, 0);
        } else {
            EXPECT_EQ(head.desclen, 48 + 4 * m.params.size() + 3);
            EXPECT_EQ(zorbunit::nametext(head.name), m.name.substr(0, m.name.find('#')));
            EXPECT_EQ(head.words[0], m.words[0]);
            EXPECT_EQ(head.words[7], m.words[7]);
            EXPECT_EQ(head.version, m.version);
            EXPECT_EQ(head.word20, 0xA5A5);
            EXPECT_EQ(head.parcount, m.params.size());
        }
        zorbunit::closefile(file);

        host::ByteFile library;
        zorbunit::openfile(library, "new.lib", 1);
        writehead(library, head);
        zorbunit::closefile(library);
        EXPECT_EQ(dir.read("new.lib"), bytes.substr(0, headsize));
    }
    EXPECT_EQ(out, "");
}

// A zero word, a word from 0x8000 upwards and the end of the file all come back as kStopmark, so a
// caller has one value to test for. A word that was read stays consumed and leaves the file at 2;
// at or behind the end nothing is read and the position does not move.
TEST_F(ObjFormat, StopMarks) {
    const std::string one = modules::module(Module{});
    struct Case {
        const char* what;
        std::string bytes;
        int64_t from;   // where the head would begin
        int64_t after;  // where inhead leaves the file
    };
    const Case cases[] = {
        {"empty file", "", 0, 0},
        {"00 00", testenv::bytes({0, 0}), 0, 2},
        {"0x8000", testenv::bytes({0x80, 0x00, 0x00, 0x30, 1, 2}), 0, 2},
        {"0xFFFF", testenv::bytes({0xFF, 0xFF}), 0, 2},
        {"end right behind a module", one, static_cast<int64_t>(one.size()),
         static_cast<int64_t>(one.size())},
        {"position behind the end", "abc", 7, 7},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        object(c.bytes);
        file.seek(c.from);
        ModuleHead head;
        // A plausible length, so that the stop mark must have been stored by inhead.
        head.desclen = 0x1234;
        inhead(file, head);
        EXPECT_EQ(head.desclen, zorbunit::kStopmark);
        EXPECT_EQ(file.position(), c.after);
        zorbunit::closefile(file);
    }
    EXPECT_EQ(out, "");
}

// Only an end exactly where a head would begin counts as a stop mark. Length 1 breaks off in the
// first word and 5 in the third; 15 leaves five bytes of the name, which begins at 10; 43 lacks
// the last byte of the 44.
TEST_F(ObjFormat, FileEndingInsideAHeadIsRunTimeError100) {
    Module m;
    m.kind = 1;
    const std::string bytes = modules::module(m);
    struct Case {
        size_t length;
        const char* location;  // readint's site, or readname's
    };
    const Case cases[] = {{1, "0002:0210"}, {5, "0002:0210"}, {15, "0002:0230"}, {43, "0002:0210"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        out.clear();
        start();
        int code = host::run_program([&] {
            // This handler writes the report the test expects. It also closes the shared handle,
            // which the next case opens again.
            zorbunit::register_optionsexit();
            object(bytes.substr(0, c.length));
            ModuleHead head;
            inhead(file, head);
        });
        EXPECT_EQ(code, 100);
        EXPECT_EQ(out, std::string("!  error  in zorbunit. \n"
                                   "*** Runtime error ( 100): Read past end of file,  called from ") +
                           c.location + "\n  File closed: obj.p22\n Program terminated.\n");
    }
}

// Each limit is one byte short of the item, 1 of 2 and 11 of 12. The fault carries no error
// number, so the writer has to notice the short count by itself.
TEST_F(ObjFormat, ShortWritesAreRunTimeError101) {
    struct Case {
        const char* what;
        uint32_t limit;
        uint16_t offset;
        void (*write)(host::ByteFile&);
    };
    const Case cases[] = {
        {"writeint", 1, 0x0220, [](host::ByteFile& f) { writeint(f, 7); }},
        {"writename", 11, 0x0240,
         [](host::ByteFile& f) {
             const unsigned char name[12] = {'N', 'A', 'M', 'E', '#'};
             zorbunit::writename(f, name);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start("", {host::Fault{host::Op::write, "new.lib", 1, 1, 0, c.limit}});
        host::ByteFile library;
        zorbunit::openfile(library, "new.lib", 1);
        try {
            c.write(library);
            ADD_FAILURE() << "no run-time error";
        } catch (const host::RunError& e) {
            EXPECT_EQ(e.code, 101);
            EXPECT_EQ(e.where, (host::Location{2, c.offset}));
        }
        // The library is still registered here and is destroyed at the end of this pass; the table
        // must forget it first, or its slot would point to a dead object.
        zorbunit::reset_diagnostics();
    }
}

// The warning begins above 32000, and 0x7FFF is the longest descriptor before the stop marks begin
// at 0x8000.
TEST_F(ObjFormat, LongDescriptorWarnsAndWaitsForOneKey) {
    struct Case {
        uint16_t kind;
        uint16_t desclen;
        const char* warning;  // empty: none
    };
    const Case cases[] = {
        {2, 32000, ""},
        {2, 32001, "!  descriptor length : 32001   LONGONE\npress any to continue \n"},
        {2, 0x7FFF, "!  descriptor length : 32767   LONGONE\npress any to continue \n"},
        // A kind-0 head has no name; the warning shows the record's.
        {0, 32001, "!  descriptor length : 32001   KEPT\npress any to continue \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desclen);
        out.clear();
        start("xy");
        Module m;
        m.kind = c.kind;
        m.name = "LONGONE";
        // Set by hand for the sake of kind 0, whose length would otherwise be the 10 bytes of its
        // head.
        m.desclen = c.desclen;
        if (c.kind != 0) m.rest = std::string(c.desclen - 48, '\0');
        object(modules::module(m));
        ModuleHead head;
        setname(head, "KEPT#OLDNAME");
        inhead(file, head);
        EXPECT_EQ(head.desclen, c.desclen);
        EXPECT_EQ(out, c.warning);
        unsigned char next = 0;
        ASSERT_TRUE(host::input_byte(next));
        // The next byte of "xy" shows how many keys were taken: y after one wait, x if there was
        // none.
        EXPECT_EQ(next, *c.warning ? 'y' : 'x');
        zorbunit::closefile(file);
    }
}

// In the middle of the wait the run ends with 255, before the line break that follows an ordinary
// key. The exit handler adds nothing, as no error location is set.
TEST_F(ObjFormat, CtrlCAtTheKeyWaitEndsWith255) {
    start("\x03");
    Module m;
    m.name = "LONGONE";
    m.rest = std::string(32001 - 48, '\0');
    int code = host::run_program([&] {
        zorbunit::register_optionsexit();
        object(modules::module(m));
        ModuleHead head;
        inhead(file, head);
    });
    EXPECT_EQ(code, 255);
    EXPECT_EQ(out, "!  descriptor length : 32001   LONGONE\npress any to continue ");
}

// The module walk of both phases: head, descriptor, code block, externals
// block, links block, then the next head.
TEST_F(ObjFormat, WalkVisitsEveryHeadAndEndsAtTheStopMark) {
    Module sum;
    sum.kind = 0;
    sum.code = modules::filler(7);
    sum.externals = {{"EXTA", {{1, 2}, {3, 4}}, {{5, 6}}}};
    sum.links = 2;
    // 10 head + 7 code + 2 + (12 + 2 + 8 + 2 + 4) externals + 2 + 16 links
    const int64_t sumsize = 65;

    Module proc;
    proc.kind = 2;
    proc.name = "WALKER";
    proc.params = {{1, 2}, {3, 4}};
    proc.rest = modules::filler(3);
    // With pages of 4 the seven bytes of code need two, and codesize has to give 4 + 3 = 7 for the
    // walk to stay in step.
    proc.pagelen = 4;
    proc.code = modules::filler(7);  // pages 2, lastlen 3
    proc.externals = {{"EXTB", {}, {{7, 8}}}, {"EXTC", {{9, 10}}, {}}};
    proc.links = 1;
    // 59 descriptor + 7 code + 2 + 20 + 20 externals + 2 + 8 links
    const int64_t procsize = 118;

    const std::string bytes = modules::objectfile({sum, proc});
    // The two bytes beyond the modules are the stop mark. If the sizes worked out above were
    // wrong, the test would end here and not in a puzzling walk.
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), sumsize + procsize + 2);
    start();
    object(bytes);

    struct Visit {
        int64_t at;
        uint16_t kind;
        std::string name;
        bool operator==(const Visit&) const = default;
    };
    std::vector<Visit> visits;
    auto skip = [&](int64_t n) { file.seek(file.position() + n); };
    for (;;) {
        // Remembered because desclen counts from the start of the head, not from where inhead
        // leaves the file.
        int64_t start = file.position();
        ModuleHead head;
        inhead(file, head);
        if (head.desclen == zorbunit::kStopmark) break;
        visits.push_back({start, head.kind, head.kind ? zorbunit::nametext(head.name) : ""});
        // inhead stops at 44 of the 59 bytes of this descriptor; date, time, parameters and the
        // rest are passed over here. A kind-0 head has nothing behind its 10 bytes, so the code
        // follows at once.
        if (head.kind != 0) file.seek(start + head.desclen);
        skip(codesize(head));
        uint16_t externals = 0;
        readint(file, externals);
        // An external is a 12-byte name and two lists, each a count followed by entries of 4
        // bytes. One wrong step would make the next count, and then the next head, come from the
        // wrong place.
        for (uint16_t e = 0; e < externals; ++e) {
            uint16_t count = 0;
            skip(12);
            readint(file, count);
            skip(4 * count);
            readint(file, count);
            skip(4 * count);
        }
        uint16_t links = 0;
        readint(file, links);
        skip(8 * links);
    }
    EXPECT_EQ(visits, (std::vector<Visit>{{0, 0, ""}, {sumsize, 2, "WALKER"}}));
    // The stop mark itself has been read, so the walk ends at the very end of the file.
    EXPECT_EQ(file.position(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(out, "");
}

}  // namespace
