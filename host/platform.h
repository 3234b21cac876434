// The platform services of one run: command-line words, environment, console,
// standard input, memory budget, injected faults and interrupts.
//
// A run's services are set up by a Session; tests open a Session with their
// own input, captured output, memory budget and fault plan, and the real
// program opens one over the process's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/stop.h"

namespace host {

/// File operations that a fault can be attached to.
enum class Op { open, create, read, write, seek, size, close, remove, rename };

/// One injected failure: the nth (and, with `times`, the following)
/// operation `op` on a file whose last name component equals `name`
/// (ignoring case; empty matches every file) fails with the POSIX error
/// `error`, or, with error 0, transfers at most `limit` bytes.
struct Fault {
    Op op = Op::read;
    std::string name;
    unsigned nth = 1;
    unsigned times = 1;  ///< 0: every matching operation from the nth on
    int error = 0;
    uint32_t limit = 0;
};

/// What a run is given.
struct Config {
    std::vector<std::string> args;         ///< the program's arguments, unsplit
    std::vector<std::string> environment;  ///< "name=value" entries in order
    std::optional<std::string> input;      ///< standard input; none = the real one
    std::string* output = nullptr;         ///< captured output; null = real stdout
    std::optional<uint64_t> memory;        ///< memory budget in bytes; none = unlimited
    std::vector<Fault> faults;
};

/// Holds the services of one run for its lifetime.  Only one is active.
class Session {
  public:
    explicit Session(Config config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

/// The command-line words: each argument split at blanks and control
/// characters, empty pieces dropped.
const std::vector<std::string>& command_words();

/// The environment block in its own order.
const std::vector<std::string>& environment();

/// Writes text to standard output.
void out(std::string_view text);
/// Writes text and a line end.
void outln(std::string_view text = {});
/// Flushes standard output (before a key wait and at the end).
void flush_console();

/// Reads one byte of standard input; false at its end.
bool input_byte(unsigned char& c);

/// Waits for one keystroke on standard input without echo (a terminal is put
/// into non-canonical mode for the read).  Returns the byte, 0 at end of input.
unsigned char readkey();

/// The largest block the memory budget still allows.
uint64_t largest_free();
/// Takes `bytes` from the budget; false when it does not fit (nothing taken).
bool take_memory(uint64_t bytes);
/// Gives `bytes` back to the budget.
void give_memory(uint64_t bytes);

/// Waits until this run holds the advisory lock of directory `dir` (empty:
/// the current directory), so that two runs sharing a work directory do not
/// work on the same work files at once.  The lock is released when the run
/// ends.  A directory that cannot be opened is not locked (creating files in
/// it fails and is reported then).
void lock_directory(const std::string& dir);

/// The error an injected fault imposes on an operation, if any: returns true
/// when a fault matched; `error` is then its POSIX error (0 for a transfer
/// limited to `limit` bytes).
bool injected(Op op, std::string_view name, int& error, uint32_t& limit);

/// Ends the program with exit code 255 when an interrupt has arrived.
void poll_interrupt();
/// Records an interrupt (called from the signal handler).
void note_interrupt();
/// Forgets an interrupt not yet acted on (one that came while a run was
/// ending belongs to that run).
void drop_interrupt();
/// Installs SIGINT and SIGTERM handlers that note an interrupt.
void install_signal_handlers();

/// Holds interrupts off while it lives (the exit handlers run under one).
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

}  // namespace host
