// The console, the interrupt signals and the work-directory locks of a
// POSIX system.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/names.h"
#include "host/platform.h"
#include "host/posix/syscalls.h"
#include "host/system.h"

extern char** environ;

namespace host {

namespace {

// The signals that interrupt a run.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How long a wait for a busy work-directory lock sleeps between attempts.
constexpr long kLockRetryNanos = 10'000'000;

int g_stdout_kind = -1;    // 1: a regular file, 0: anything else; -1: not known
std::vector<int> g_locks;  // directories locked by the run going on

void on_signal(int) { note_interrupt(); }

// Keeps the interrupt signals blocked while it lives, so that a blocking
// wait can let them through only inside ppoll: a signal that lands before
// the wait begins stays pending and cuts the wait short as soon as it starts,
// one that lands while the wait returns is delivered when the mask is
// restored and seen by the check that follows.  So no interrupt is ever
// slept through.
class Blocked {
  public:
    Blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kInterrupts) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
        open_ = saved_;
        for (int sig : kInterrupts) sigdelset(&open_, sig);
    }
    ~Blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

    /// True when an interrupt is due; the caller leaves the scope and ends.
    bool interrupted() const { return interrupt_due(); }
    /// ppoll with the interrupt signals let through.
    int wait(pollfd* fds, nfds_t n, const timespec* timeout) {
        return sys::wait(fds, n, timeout, &open_);
    }

  private:
    sigset_t saved_;
    sigset_t open_;
};

bool writes_plainly() {
    if (g_stdout_kind < 0) {
        struct stat st {};
        g_stdout_kind = sys::calls.fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    }
    return g_stdout_kind == 1;
}

// The terminal on `fd` reads single keys, unechoed and with no signal keys,
// while this lives; its mode before is restored however the scope is left.
class RawTerminal {
  public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (sys::calls.tcgetattr(fd_, &saved_) != 0) return;
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        set_ = sys::calls.tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    ~RawTerminal() {
        if (set_) sys::calls.tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool set_ = false;
};

}  // namespace

// Writes to the real standard output.  A reader that stops reading (a
// paused pager, a FIFO nobody reads) makes this a wait like the others: an
// interrupt ends the wait at once, nothing more is printed, and the run ends
// with 255 where the interrupt is due.  So the output goes, but to a regular
// file, in pieces the reader has room for, each after a wait for that room
// in which the interrupts get through.  A reader that went away (EPIPE, with
// SIGPIPE ignored) or any other failure drops the output from then on; the
// run itself goes on.
void system::write_output(const std::string& text, bool& gone) {
    const bool plainly = writes_plainly();
    size_t done = 0;
    bool interrupted = false;
    {
        Blocked blocked;
        while (!gone && done < text.size()) {
            if ((interrupted = blocked.interrupted())) break;
            size_t piece = text.size() - done;
            if (!plainly) {
                // An interrupt that came but does not end the run (after the
                // commit point, during the clean-up) still ends a wait.
                const timespec now{0, 0};
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                const int ready = blocked.wait(&p, 1, interrupt_came() ? &now : nullptr);
                if ((interrupted = blocked.interrupted() || (interrupt_came() && ready == 0))) break;
                if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
                piece = std::min<size_t>(piece, PIPE_BUF);
            }
            ssize_t n = sys::calls.write(STDOUT_FILENO, text.data() + done, piece);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) gone = true;  // nowhere left to report to
            else done += static_cast<size_t>(n);
        }
    }
    if (!interrupted) return;
    gone = true;
    poll_interrupt();
}

long wait_read(int fd, void* buf, unsigned long n) {
    long got = -1;
    int error = 0;
    bool interrupted = false;
    {
        Blocked blocked;
        for (;;) {
            if ((interrupted = blocked.interrupted())) break;
            pollfd p{fd, POLLIN, 0};
            int ready = blocked.wait(&p, 1, nullptr);
            if ((interrupted = blocked.interrupted())) break;
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                // A read that could block would be out of reach of a signal.
                error = errno;
                break;
            }
            got = sys::calls.read(fd, buf, n);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            error = got < 0 ? errno : 0;
            break;
        }
    }
    // A signal held back while the read finished arrives as the mask is
    // restored.
    if (interrupted || interrupt_due()) poll_interrupt();
    errno = error;
    return got;
}

// One byte at a time: what follows belongs to whoever reads on.
bool system::input_byte(unsigned char& c) { return wait_read(STDIN_FILENO, &c, 1) == 1; }

bool system::input_is_terminal() { return sys::calls.isatty(STDIN_FILENO) == 1; }

bool system::key(unsigned char& c) {
    RawTerminal raw(STDIN_FILENO);
    return system::input_byte(c);
}

void system::tell_terminal(const std::string& text) {
    if (sys::calls.isatty(STDERR_FILENO) == 1) write_note(text);
}

void system::write_note(const std::string& text) {
    const std::string line = text + '\n';
    // A note that cannot be written is no reason to stop the run.
    if (sys::calls.write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

unsigned process_id() { return static_cast<unsigned>(::getpid()); }

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return entries;
}

void system::end_run() {
    for (int fd : g_locks) sys::release(fd);
    g_locks.clear();
}

int system::lock(const std::string& name) {
    poll_interrupt();
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return error;
    int fd = sys::open_file(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing directory is reported when the work files are created.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return 0;
        return errno;
    }
    g_locks.push_back(fd);
    // flock itself cannot wait under a signal mask, so a busy lock is tried
    // again after a short sleep in which the interrupt signals get through.
    bool interrupted = false;
    bool told = false;
    {
        Blocked blocked;
        for (;;) {
            if ((interrupted = blocked.interrupted())) break;
            if (sys::calls.flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = errno;
                break;
            }
            if (errno == EWOULDBLOCK && !told) {
                tell_terminal("waiting for another ZORBJOIN run using work directory " +
                              full_path(name) + " ...");
                told = true;
            }
            const timespec pause{0, kLockRetryNanos};
            blocked.wait(nullptr, 0, &pause);
        }
    }
    if (interrupted || interrupt_due()) poll_interrupt();
    return error;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns so the end is seen
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int sig : kInterrupts) {
        // A signal the run was started to ignore (nohup, a background job)
        // stays ignored.
        struct sigaction was {};
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
        sigaddset(&interrupts, sig);
    }
    // A mask inherited from the parent would hold interrupts back outside the
    // waits, where nothing looks for them.
    ::pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace host
