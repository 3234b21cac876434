/*
 * Checks how object and library files are opened, registered and closed, and how a failure in one
 * of these steps ends the run. openfile binds a name to a handle and enters the handle in the
 * first free slot of the table of open files, and closefile empties that slot again. The table
 * outlives a session, so the fixture resets it before and after each test. Operations expected to
 * fail run inside run_program, which turns the end of the run into an exit code.
 */
#include "zorbunit/objfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "host/platform.h"
#include "support/testenv.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/objformat.h"
#include "zorbunit/options.h"

namespace {

using zorbunit::closefile;
using zorbunit::fileexists;
using zorbunit::openfile;
using zorbunit::openfiles;
using zorbunit::openslot;

// One run's services over a fresh current directory, with captured output.
class ObjFile : public ::testing::Test {
  protected:
    void SetUp() override {
        zorbunit::reset_options();
        zorbunit::reset_diagnostics();
    }
    void TearDown() override { zorbunit::reset_diagnostics(); }

    // The empty input means that a key wait meets its end at once. A second call in the same test
    // replaces the session but leaves options and slots as they are.
    void start(std::vector<host::Fault> faults = {}) {
        host::Config config;
        config.input = "";
        config.output = &out;
        config.faults = std::move(faults);
        session.emplace(std::move(config));
    }

    testenv::TempDir dir;
    testenv::InDir in{dir.path()};
    std::string out;
    std::optional<host::Session> session;
};

TEST_F(ObjFile, FileexistsAnswersWithoutRegisteringOrPrinting) {
    dir.write("obj.p22", "ab");
    ASSERT_TRUE(std::filesystem::create_directory(dir.at("sub")));
    struct Case {
        const char* name;
        bool exists;
        uint16_t lasterror;
    };
    const Case cases[] = {
        {"obj.p22", true, 0},
        {"OBJ.P22", true, 0},  // names resolve as DOS sees them
        {"missing.p22", false, 2},
        {"sub", false, 5},
        {"nodir/obj.p22", false, 3},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no case expects, so that each result must have been stored by fileexists, the 0
        // of a success included.
        zorbunit::lasterror = 99;
        EXPECT_EQ(fileexists(c.name), c.exists);
        EXPECT_EQ(zorbunit::lasterror, c.lasterror);
        // openslot(nullptr) looks for a free slot; 1 means that the table is still empty.
        EXPECT_EQ(openslot(nullptr), 1);
        EXPECT_EQ(host::peek_ioresult(), 0);
    }
    EXPECT_EQ(out, "");
}

// The name is cut to 79 characters when it is bound to the handle, so the 85 characters lose their
// last six in the report too. checkio leaves the slots alone, so the free slot 1 at the end shows
// that a handle is registered only after its file has opened.
TEST_F(ObjFile, OpenOfAMissingFileReportsAndEndsWithCode2) {
    const std::string longname(85, 'q');
    struct Case {
        std::string name;
        std::string shown;  // the name bound to the handle, cut to 79
    };
    const Case cases[] = {{"gone.p22", "gone.p22"}, {longname, longname.substr(0, 79)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        start();
        host::ByteFile file;
        int code = host::run_program([&] {
            zorbunit::register_optionsexit();
            openfile(file, c.name, 0);
        });
        EXPECT_EQ(code, 2);
        EXPECT_EQ(out, "\n**  File I/O Error 2   File not found\n File " + c.shown +
                           "\n Program terminated.\n");
        EXPECT_EQ(file.name(), c.shown);
        EXPECT_EQ(openslot(nullptr), 1);
    }
}

TEST_F(ObjFile, CreateFlag1EmptiesAnyOtherFlagOpensTheExistingFile) {
    struct Case {
        int create;
        int64_t size;
    };
    const Case cases[] = {{1, 0}, {0, 5}, {2, 5}};
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.create);
        // Written anew for each case, as the flag 1 leaves the file empty.
        dir.write("lib.p22", "hello");
        host::ByteFile file;
        openfile(file, "lib.p22", c.create);
        EXPECT_EQ(zorbunit::lasterror, 0);
        EXPECT_EQ(openfiles(1), &file);
        EXPECT_EQ(file.position(), 0);
        EXPECT_EQ(file.size(), c.size);
        closefile(file);
        EXPECT_EQ(dir.read("lib.p22").size(), static_cast<size_t>(c.size));
    }
    EXPECT_EQ(out, "");
}

// Opening with the flag 0 must not insist on the right to write, or object files marked read-only
// could not be used.
TEST_F(ObjFile, ReadOnlyFileOpensForReading) {
    dir.write("ro.p22", testenv::bytes({0x12, 0x34}));
    ASSERT_EQ(::chmod(dir.at("ro.p22").c_str(), 0444), 0);
    start();
    host::ByteFile file;
    openfile(file, "ro.p22", 0);
    uint16_t word = 0;
    zorbunit::readint(file, word);
    EXPECT_EQ(word, 0x1234);
    closefile(file);
}

// If closefile left the handle in its slot, the table would fill up with each further object file.
// The slot must be free again before the next opening.
TEST_F(ObjFile, ReopeningAHandleUsesSlot1EachTime) {
    dir.write("a.p22", "a");
    dir.write("b.p22", "b");
    start();
    host::ByteFile file;
    for (const char* name : {"a.p22", "b.p22", "a.p22"}) {
        SCOPED_TRACE(name);
        openfile(file, name, 0);
        EXPECT_EQ(openslot(&file), 1);
        EXPECT_EQ(openfiles(2), nullptr);
        closefile(file);
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(openfiles(1), nullptr);
    }
}

TEST_F(ObjFile, FailedReadInTheObjectFileClosesLibraryAndObjectFile) {
    dir.write("obj.p22", testenv::bytes({0x12, 0x34}));
    // EIO on a read is code 30, which has no message: " File " follows on
    // the code's line.
    start({host::Fault{host::Op::read, "obj.p22", 1, 1, EIO}});
    host::ByteFile library;
    host::ByteFile object;
    int code = host::run_program([&] {
        zorbunit::register_optionsexit();
        openfile(library, "new.lib", 1);
        openfile(object, "obj.p22", 0);
        // The library is opened first and takes slot 1. Both handles have to be in the table,
        // because the report closes just the files it finds there.
        ASSERT_EQ(openfiles(1), &library);
        ASSERT_EQ(openfiles(2), &object);
        uint16_t word = 0;
        zorbunit::readint(object, word);
    });
    EXPECT_EQ(code, 30);
    EXPECT_EQ(out, "\n**  File I/O Error 30    File obj.p22\n Program terminated.\n");
    EXPECT_FALSE(library.is_open());
    EXPECT_FALSE(object.is_open());
}

// closefile checks its own result. The same EIO gives 29 on a close and 30 on a read, so the code
// tells which operation failed.
TEST_F(ObjFile, FailedCloseReportsAndEnds) {
    start({host::Fault{host::Op::close, "new.lib", 1, 1, EIO}});
    host::ByteFile library;
    int code = host::run_program([&] {
        openfile(library, "new.lib", 1);
        closefile(library);
    });
    EXPECT_EQ(code, 29);
    EXPECT_EQ(out, "\n**  File I/O Error 29    File new.lib\n Program terminated.\n");
}

}  // namespace
