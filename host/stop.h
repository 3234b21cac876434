// Ends of the program and the exit-handler chain.
//
// The program never calls exit() from deep inside: every end is a small value
// thrown to run_program(), which then runs the chain of exit handlers newest
// first, exactly as the DOS program's exit procedures ran.  This lets one test
// process run the whole program many times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace host {

/// Fixed place in the program that raised a run-time error: the segment names
/// the unit (1 key wait, 2 zorbunit, 3 store, 4 main program), the offset the
/// raising site within it.
struct Location {
    uint16_t segment = 0;
    uint16_t offset = 0;
    bool operator==(const Location&) const = default;
};

/// Thrown by halt(): an orderly end with an exit code and no run-time error.
struct Halt {
    int code;
};

/// Thrown by runerror(): a fatal run-time error with its code and location.
struct RunError {
    int code;
    Location where;
};

/// Ends the program with an exit code; the exit handlers run.  Does not return.
[[noreturn]] void halt(int code);

/// Ends the program with run-time error `code` raised at `where`; the exit
/// handlers run with the error pending.  Does not return.
[[noreturn]] void runerror(int code, Location where);

/// An exit handler.  A unit registers one by remembering exitproc() and
/// putting its own in its place; when it runs it continues the chain by
/// putting the remembered one back.
using ExitProc = std::function<void()>;

/// The handler that runs next at the end of the program (empty: none).
ExitProc& exitproc();

/// The pending run-time error's location; set while a run-time error is
/// pending and not yet reported.  The exit code stays the error code.
std::optional<Location>& erroraddr();

/// The exit code of the stop that is ending the program.
int& exitcode();

/// Runs `body` as one whole program: catches its end (return, halt, run-time
/// error, allocation failure), runs the exit handlers newest first and returns
/// the process exit code (it is defined with the session, host/session.cc).  A handler that itself ends the program ends it at
/// once with that code; the handlers not yet run are skipped.
int run_program(const std::function<void()>& body);

}  // namespace host
