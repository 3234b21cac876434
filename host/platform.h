// The platform services of one run: command-line words, environment, console,
// standard input, memory budget, injected faults and interrupts.
//
// A run's services are set up by a Session; tests open a Session with their
// own input, captured output, memory budget and fault plan, and the real
// program opens one over the process's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/stop.h"

namespace host {

/// File operations that a fault can be attached to.
enum class Op {
    open, create, read, write, seek, size, close, remove, rename,
    link,     ///< giving an unnamed file its name
    list,     ///< reading a directory to find a name ignoring case (matched against that name)
    lock,     ///< locking a work directory (matched against the directory)
    alloc,    ///< taking memory from the budget: fails as the allocator does (std::bad_alloc)
    stat,     ///< testing whether a name exists as written (matched against that name)
    reserve,  ///< reserving room on the disk for what was written to a file
    sync,     ///< putting a file on the disk
    dirsync,  ///< putting a directory on the disk after a rename into it (matched against the new name)
};

/// One injected failure: the nth (and, with `times`, the following)
/// operation `op` on a file whose last name component equals `name`
/// (ignoring case; empty matches every file) fails with the POSIX error
/// `error`, or, with error 0, transfers at most `limit` bytes.
///
/// Some failures fall on the system calls the operation makes, as the
/// system would fail them, and the program's own handling of them is what
/// runs: EINTR cuts each kind of call the operation makes short once (by an
/// interrupt when `interrupt` is set, else by another signal); a
/// reservation, and the sync of a file or of a directory, fails in its
/// first call; and a write that has both an error
/// and a limit, or a limit on a file that writes through, moves `limit`
/// bytes in its calls and then fails (with `error`, else ENOSPC), as a disk
/// that runs full does.
struct Fault {
    Op op = Op::read;
    std::string name;
    unsigned nth = 1;
    unsigned times = 1;  ///< 0: every matching operation from the nth on
    int error = 0;
    uint32_t limit = 0;
    bool interrupt = false;
};

/// One file operation as the fault injection sees it: the operation, the
/// last component of the name it acts on, for a transfer the bytes asked
/// for, and how much output the run had produced when it began.
struct Traced {
    Op op;
    std::string name;
    uint32_t count = 0;
    size_t printed = 0;
    bool operator==(const Traced&) const = default;
};

/// What a run is given.
struct Config {
    std::vector<std::string> args;         ///< the program's arguments, unsplit
    std::vector<std::string> environment;  ///< "name=value" entries in order
    std::optional<std::string> input;      ///< standard input; none = the real one
    std::string* output = nullptr;         ///< captured output; null = real stdout
    std::string* notes = nullptr;          ///< captured notes; null = real stderr
    std::optional<uint64_t> memory;        ///< memory budget in bytes; none = unlimited
    std::vector<Fault> faults;
    /// When set, every operation a fault could be attached to is appended
    /// here, in order (a fault sweep counts them, then fails each in turn).
    std::vector<Traced>* trace = nullptr;
    /// When set, counts the system calls that faults failed inside an
    /// operation (a test tells so whether a fault met a call at all).
    unsigned* calls_failed = nullptr;
};

class Services;

/// Makes the services that fail a run's faults and record its trace, in
/// place of the system's own.  The fault library (host/faults) sets it; the
/// program itself never asks for faults.
using Wrapping = std::unique_ptr<Services> (*)(const Config& config);
void set_wrapping(Wrapping make);

/// Holds the services of one run for its lifetime.  Only one is active.  A
/// Config that asks for faults or a trace needs the fault library
/// (std::logic_error without it).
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

/// The number the system knows this process by.
unsigned process_id();
/// The process's own arguments after the program's name, and its
/// environment block, as UTF-8 texts (`argc` and `argv` are main's; Windows
/// reads the wide ones of the process instead).
std::vector<std::string> process_arguments(int argc, char** argv);
std::vector<std::string> process_environment();

/// Writes text to standard output.
void out(std::string_view text);
/// The bytes of output the run has produced so far.
size_t printed();
/// Writes text and a line end.
void outln(std::string_view text = {});
/// Flushes standard output (before a key wait and at the end).
void flush_console();
/// Writes `text` and a line end to standard error when it is a terminal,
/// for the person at it; otherwise nothing.  Standard output never sees it.
void tell_terminal(std::string_view text);
/// Writes `text` and a line end to standard error, whatever it is: a note
/// for people that standard output never sees.
void note(std::string_view text);
/// True when the words of standard input would come from a terminal.
bool input_is_terminal();

/// Reads one byte of standard input; false at its end.  Waiting for it is
/// interruptible: an interrupt that arrives at any moment of the wait ends
/// the run with exit code 255 before anything more happens.
bool input_byte(unsigned char& c);
/// Puts one byte back, so that the next `input_byte` delivers it again (a
/// Ctrl-Z that ends a parameter list read from standard input stays unread).
void unread_input(unsigned char c);

/// Reads up to n bytes from descriptor `fd`, waiting as long as it takes;
/// an interrupt that arrives before or during the wait ends the run with
/// exit code 255.  Returns the count (0 at the end), or -1 with errno set.
long wait_read(int fd, void* buf, unsigned long n);

/// Waits for one keystroke on standard input without echo (a terminal is put
/// into non-canonical mode for the read).  Returns the byte, 0 at end of input.
unsigned char readkey();

/// The largest block the memory budget still allows.
uint64_t largest_free();
/// Takes `bytes` from the budget; false when it does not fit (nothing taken).
/// An injected `Op::alloc` fault throws std::bad_alloc instead, as a failing
/// allocator does.
bool take_memory(uint64_t bytes);
/// Gives `bytes` back to the budget.
void give_memory(uint64_t bytes);

/// Waits until this run holds the advisory lock of directory `dir` (empty:
/// the current directory), so that two runs sharing a work directory do not
/// work on the same work files at once.  The lock is released when the run
/// ends.  An interrupt during the wait ends the run with exit code 255.
/// Returns 0 once locked, or the POSIX error of a lock that cannot be taken
/// (a file system without locks, an I/O error).  A directory that does not
/// exist is not locked and answers 0: creating the work files in it fails
/// and is reported then.
int lock_directory(const std::string& dir);

/// Ends the program with exit code 255 when an interrupt has arrived.
void poll_interrupt();
/// True when an interrupt has arrived that ends the run at the next chance.
bool interrupt_due();
/// True when an interrupt has arrived, whether or not it ends the run.
bool interrupt_came();
/// Records an interrupt (called from the signal handler).
void note_interrupt();
/// Forgets an interrupt not yet acted on (one that came while a run was
/// ending belongs to that run).
void drop_interrupt();
/// Installs the handlers of the signals that interrupt a run (SIGINT,
/// SIGTERM, SIGHUP, SIGQUIT), which note an interrupt, unless the process was
/// started with one of them ignored, and unblocks them; ignores SIGPIPE and
/// SIGXFSZ, so that a reader that went away or a file-size limit is a failed
/// write instead of the end of the process.
void install_signal_handlers();

/// Holds interrupts off until the run ends: from the moment the new library
/// replaces the old one, the run goes on to its normal end.  An interrupt
/// that came before is acted on first.
void commit_point();

/// Holds interrupts off while it lives (the exit handlers run under one).
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

}  // namespace host
