// The ends of the program and the exit-handler chain.
#include "host/stop.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>

#include "host/platform.h"

namespace {

// Registers a handler the way every unit does: it notes its name and the
// pending error location, runs `extra`, then puts back its predecessor.
void register_handler(std::string& log, const std::string& name,
                      std::function<void()> extra = {}) {
    // The current head is copied before the assignment below overwrites it. Each handler thus
    // holds the next older one, and the oldest holds an empty function, so exitproc() is empty
    // again once the whole chain has run.
    host::ExitProc previous = host::exitproc();
    // The handler runs long after this function has returned, so name, previous and extra are
    // captured by value. The log is captured by reference and must outlive the run.
    host::exitproc() = [&log, name, previous, extra] {
        log += name;
        // The location appears only while an error is pending: a runerror at {4, 0x10} logs
        // "main@4:16", with the offset in decimal, and a halt logs plain "main".
        if (host::erroraddr())
            log += "@" + std::to_string(host::erroraddr()->segment) + ":" +
                   std::to_string(host::erroraddr()->offset);
        log += " ";
        // This comes before the predecessor is put back, so an extra that ends the program leaves
        // the older handlers unlinked and they never run.
        if (extra) extra();
        host::exitproc() = previous;
    };
}

// One way to end a program. The log must match exactly, down to the space after each handler's
// name.
struct EndCase {
    const char* what;
    std::function<void()> end;
    int code;
    const char* log;
};

class ExitChain : public ::testing::TestWithParam<EndCase> {};

TEST_P(ExitChain, RunsTheHandlersNewestFirstAtEveryEnd) {
    const EndCase& c = GetParam();
    std::string out;
    host::Config config;
    config.output = &out;
    host::Session session(config);
    std::string log;
    int code = host::run_program([&] {
        register_handler(log, "keywait");
        register_handler(log, "options");
        register_handler(log, "main");
        // By now "main" is the newest handler, so the expected logs list the names in reverse
        // order of registration.
        c.end();
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(host::exitcode(), c.code);
    EXPECT_EQ(log, c.log);
    EXPECT_FALSE(host::exitproc());
}

// Codes outside 0 to 255 keep only their low eight bits: 263 gives 7, -1 gives 255 and 300 gives
// 44. An uncaught bad_alloc ends like a runtime error 203 with a location of its own, while an
// interrupt ends with 255 and leaves no location in the log.
INSTANTIATE_TEST_SUITE_P(
    Host, ExitChain,
    ::testing::Values(
        EndCase{"return", [] {}, 0, "main options keywait "},
        EndCase{"halt", [] { host::halt(2); }, 2, "main options keywait "},
        EndCase{"runerror", [] { host::runerror(201, {4, 0x10}); }, 201,
                "main@4:16 options@4:16 keywait@4:16 "},
        EndCase{"bad_alloc", [] { throw std::bad_alloc(); }, 203,
                "main@4:240 options@4:240 keywait@4:240 "},
        EndCase{"interrupt",
                [] {
                    host::note_interrupt();
                    host::poll_interrupt();
                },
                255, "main options keywait "},
        EndCase{"halt_263", [] { host::halt(263); }, 7, "main options keywait "},
        EndCase{"halt_minus_1", [] { host::halt(-1); }, 255, "main options keywait "},
        EndCase{"runerror_300", [] { host::runerror(300, {2, 1}); }, 44,
                "main@2:1 options@2:1 keywait@2:1 "}),
    [](const auto& info) { return std::string(info.param.what); });

// The program fails with 201, and then the "options" handler ends it a second time. Its log entry
// still shows 4:16, even in the row that raises error 100 at another place, because it is written
// before the handler's own end. The later code replaces 201.
TEST(ExitChain, AHandlerThatEndsTheProgramSkipsTheOlderOnes) {
    struct Row {
        std::function<void()> handler_end;
        int code;
    };
    const Row rows[] = {
        {[] { host::halt(9); }, 9},
        {[] { host::runerror(100, {2, 0x20}); }, 100},
    };
    for (const Row& r : rows) {
        host::Session session(host::Config{});
        std::string log;
        int code = host::run_program([&] {
            register_handler(log, "keywait");
            register_handler(log, "options", r.handler_end);
            register_handler(log, "main");
            host::runerror(201, {4, 0x10});
        });
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(log, "main@4:16 options@4:16 ");
    }
}

// The same note and poll that end a running program with 255 must return normally inside a
// handler: "keywait" still runs and the code stays 3.
TEST(ExitChain, AnInterruptDuringTheHandlersDoesNotCutThemShort) {
    host::Session session(host::Config{});
    std::string log;
    int code = host::run_program([&] {
        register_handler(log, "keywait");
        register_handler(log, "main", [] {
            host::note_interrupt();
            host::poll_interrupt();
        });
        host::halt(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(log, "main keywait ");
    // The interrupt belonged to the run that has ended.
    EXPECT_NO_THROW(host::poll_interrupt());
}

TEST(ExitChain, EachRunStartsWithAnEmptyChainAndNoPendingError) {
    host::Session session(host::Config{});
    std::string log;
    host::run_program([&] {
        register_handler(log, "first");
        host::runerror(201, {4, 0x10});
    });
    // Removes what the first run logged. From here a handler left over would show as "first" and
    // an error left over as "@4:16".
    log.clear();
    int code = host::run_program([&] { register_handler(log, "second"); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log, "second ");
}

// Once the new library has replaced the old one, the run goes on to its
// normal end whatever comes; an interrupt that came before is acted on first.
TEST(ExitChain, TheCommitPointHoldsInterruptsUntilTheEnd) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "interrupt before the commit point" : "interrupt after it");
        host::Session session(host::Config{});
        // Stays false when commit_point() itself ends the run, which is how an interrupt noted
        // before it is told from one noted after it.
        bool ended_normally = false;
        int code = host::run_program([&] {
            if (before) host::note_interrupt();
            host::commit_point();
            host::note_interrupt();
            host::poll_interrupt();
            ended_normally = true;
        });
        EXPECT_EQ(code, before ? 255 : 0);
        EXPECT_EQ(ended_normally, !before);
    }
    // The next run is interruptible again.
    host::Session session(host::Config{});
    int code = host::run_program([] {
        host::note_interrupt();
        host::poll_interrupt();
    });
    EXPECT_EQ(code, 255);
}

}  // namespace
