// The main program's spine: start-up order, banner, end of job and the exit
// handlers at every kind of end, with phases put in place by the tests.
#include "driver/program.h"

#include <gtest/gtest.h>

#include <new>

#include "host/platform.h"
#include "host/stop.h"
#include "support/e2e.h"
#include "support/testenv.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/objfile.h"

namespace {

using e2e::kBanner;

testenv::Result run_with(const driver::Phases& phases, std::vector<std::string> args = {"x"}) {
    testenv::Result r;
    host::Config config;
    config.args = std::move(args);
    config.input = "";
    config.output = &r.out;
    r.code = driver::zorbjoin(std::move(config), phases);
    return r;
}

driver::Phases quiet() {
    driver::Phases p;
    p.configure = p.build = p.write = [] {};
    return p;
}

// Opens an object file and the library the way the phases do: through the
// registry, with the run-state flags set.
void open_both(const testenv::TempDir& dir) {
    driver::RunState& run = driver::runstate();
    zorbunit::openfile(run.library, dir.at("lib.p22"), 1);
    run.libopen = true;
    zorbunit::openfile(run.source, dir.at("obj.p22"), 0);
    run.srcopen = true;
}

TEST(Program, NormalEndPrintsBannerAndEndOfJob) {
    testenv::Result r = run_with(quiet());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBanner + "\n--   end of job.\n\n");
}

TEST(Program, FatalEndsWithItsCodeAfterTheMessage) {
    driver::Phases p = quiet();
    p.build = [] { driver::fatal(2, "too many parameters (31 in ABC"); };
    p.write = [] { ADD_FAILURE() << "the writer ran after a fatal stop"; };
    testenv::Result r = run_with(p);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, kBanner + "too many parameters (31 in ABC\n");
}

TEST(Program, RunTimeErrorIsReportedOnceByTheMainHandlerAfterItClosedTheFiles) {
    testenv::TempDir dir;
    dir.write("obj.p22", "");
    driver::Phases p = quiet();
    p.build = [&] {
        open_both(dir);
        host::runerror(201, {4, 0x0123});
    };
    testenv::Result r = run_with(p);
    EXPECT_EQ(r.code, 201);
    // No "File closed" lines: the main handler closed both files first; and
    // no second report from the options unit's handler.
    EXPECT_EQ(r.out, kBanner +
                         "**  Called from ZORBJOIN:   \n"
                         "*** Runtime error ( 201): Out of range,  called from 0004:0123\n"
                         " Program terminated.\n");
    EXPECT_FALSE(driver::runstate().source.is_open());
    EXPECT_FALSE(driver::runstate().library.is_open());
}

TEST(Program, RunTimeErrorListsRegisteredFilesThatNobodyClosed) {
    testenv::TempDir dir;
    dir.write("obj.p22", "");
    host::ByteFile stray;
    driver::Phases p = quiet();
    p.build = [&] {
        // Registered, but not flagged in the run state: only the report closes it.
        zorbunit::openfile(stray, dir.at("obj.p22"), 0);
        throw std::bad_alloc();
    };
    testenv::Result r = run_with(p);
    EXPECT_EQ(r.code, 203);
    EXPECT_EQ(r.out, kBanner +
                         "**  Called from ZORBJOIN:   \n"
                         "*** Runtime error ( 203): Heap overflow,  called from 0004:00F0\n"
                         "  File closed: " + dir.at("obj.p22") + "\n"
                         " Program terminated.\n");
    EXPECT_FALSE(stray.is_open());
}

TEST(Program, FailedFileOperationIsReportedByCheckioAlone) {
    testenv::TempDir dir;
    dir.write("obj.p22", "");
    driver::Phases p = quiet();
    p.build = [&] {
        open_both(dir);
        host::ByteFile probe;
        zorbunit::openfile(probe, dir.at("missing.p22"), 0);
    };
    testenv::Result r = run_with(p);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, kBanner + "\n**  File I/O Error 2   File not found\n File " +
                         dir.at("missing.p22") + "\n Program terminated.\n");
}

TEST(Program, InterruptEndsWith255WithoutReportAndClosesFiles) {
    testenv::TempDir dir;
    dir.write("obj.p22", "abc");
    driver::Phases p = quiet();
    p.build = [&] {
        open_both(dir);
        host::note_interrupt();
        char c;
        driver::runstate().source.read(&c, 1);
        ADD_FAILURE() << "the read after the interrupt went on";
    };
    testenv::Result r = run_with(p);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_FALSE(driver::runstate().source.is_open());
    EXPECT_FALSE(driver::runstate().library.is_open());
}

// An allocation that fails is run-time error 203 at a location of the unit
// that asked for the memory: the budget is asked first for the object word,
// then for the store's two blocks, then for the writer's copy buffer.
TEST(Program, AllocationFailureIsReportedAtTheUnitThatAskedForTheMemory) {
    testenv::TempDir dir;
    dir.write("a.p22", testenv::bytes({0, 0}));
    testenv::InDir in(dir.path());
    const struct {
        unsigned nth;
        std::string report;
    } cases[] = {
        {1, "!  error  in zorbunit. \n*** Runtime error ( 203): Heap overflow,  called from 0002:00F0\n"},
        {2, "**  Called from ZORBJOIN:   \n*** Runtime error ( 203): Heap overflow,  called from "
            "0003:00F0\n"},
        {4, "**  Called from ZORBJOIN:   \n*** Runtime error ( 203): Heap overflow,  called from "
            "0004:00F0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nth);
        host::Config config;
        config.args = {"=lib", "a"};
        config.faults = {host::Fault{host::Op::alloc, "", c.nth, 1, 0, 0}};
        testenv::Result r = testenv::run(std::move(config));
        EXPECT_EQ(r.code, 203);
        EXPECT_EQ(r.out, (c.nth == 1 ? "" : kBanner) + c.report + " Program terminated.\n");
    }
}

TEST(Program, HandlersRunNewestFirstAndEachOnce) {
    std::vector<std::string> order;
    driver::Phases p = quiet();
    p.build = [&] {
        // A handler registered last runs first, then hands over to the
        // program's own (main, store, options, key wait).
        host::ExitProc previous = host::exitproc();
        host::exitproc() = [&order, previous] {
            order.push_back("late");
            host::exitproc() = [&order, previous] {
                order.push_back("after");
                host::exitproc() = previous;
            };
        };
        host::halt(7);
    };
    testenv::Result r = run_with(p);
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(order, (std::vector<std::string>{"late", "after"}));
}

TEST(Program, EachRunStartsClean) {
    driver::Phases p = quiet();
    p.build = [] { host::runerror(100, {2, 0x0010}); };
    EXPECT_EQ(run_with(p).code, 100);
    testenv::Result again = run_with(quiet());
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, kBanner + "\n--   end of job.\n\n");
}

TEST(Program, BuiltBinaryPrintsBannerFirst) {
    testenv::TempDir dir;
    testenv::Result r = testenv::run_binary({}, dir.path());
    EXPECT_EQ(testenv::lf_lines(r.out).substr(0, kBanner.size()), kBanner);
}

}  // namespace
