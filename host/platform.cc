#include "host/platform.h"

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
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <new>

#include "host/faults.h"
#include "host/files.h"
#include "host/names.h"
#include "host/services.h"
#include "host/syscalls.h"
#include "host/sysops.h"

namespace host {

namespace {

struct State {
    Config config;
    std::vector<std::string> words;
    size_t input_pos = 0;
    uint64_t memory_used = 0;
    std::unique_ptr<FaultyServices> faults;  // in place of the system's services
    std::string pending_out;           // real stdout, not yet written
    bool stdout_gone = false;          // a write to the real stdout failed
    int stdout_kind = -1;              // 1: a regular file, 0: anything else; -1: not known
    size_t printed = 0;                // bytes of output produced
    int pushback = -1;                 // a byte of standard input put back
    std::vector<int> locks;            // directories locked by this run
};

State* g_state = nullptr;
volatile sig_atomic_t g_interrupted = 0;
int g_hold = 0;
bool g_committed = false;

// The signals that interrupt a run.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How long a wait for a busy work-directory lock sleeps between attempts.
constexpr long kLockRetryNanos = 10'000'000;

State& state() {
    static State fallback;  // services used outside any Session (unit tests)
    return g_state ? *g_state : fallback;
}

bool is_separator(unsigned char c) { return c <= 32; }

void on_signal(int) { g_interrupted = 1; }

bool interrupt_due() { return g_interrupted && g_hold == 0 && !g_committed; }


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
        return sys::calls.ppoll(fds, n, timeout, &open_);
    }

  private:
    sigset_t saved_;
    sigset_t open_;
};

bool writes_plainly(State& s) {
    if (s.stdout_kind < 0) {
        struct stat st {};
        s.stdout_kind = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    }
    return s.stdout_kind == 1;
}

// Writes to the real standard output.  A reader that stops reading (a
// paused pager, a FIFO nobody reads) makes this a wait like the others: an
// interrupt ends the wait at once, nothing more is printed, and the run ends
// with 255 where the interrupt is due.  So the output goes, but to a regular
// file, in pieces the reader has room for, each after a wait for that room
// in which the interrupts get through.  A reader that went away (EPIPE, with
// SIGPIPE ignored) or any other failure drops the output from then on; the
// run itself goes on.
void write_stdout(State& s, const std::string& text) {
    const bool plainly = writes_plainly(s);
    size_t done = 0;
    bool interrupted = false;
    {
        Blocked blocked;
        while (!s.stdout_gone && done < text.size()) {
            if ((interrupted = blocked.interrupted())) break;
            size_t piece = text.size() - done;
            if (!plainly) {
                // An interrupt that came but does not end the run (after the
                // commit point, during the clean-up) still ends a wait.
                const timespec now{0, 0};
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                const int ready = blocked.wait(&p, 1, g_interrupted ? &now : nullptr);
                if ((interrupted = blocked.interrupted() || (g_interrupted && ready == 0))) break;
                if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
                piece = std::min<size_t>(piece, PIPE_BUF);
            }
            ssize_t n = sys::calls.write(STDOUT_FILENO, text.data() + done, piece);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) s.stdout_gone = true;  // nowhere left to report to
            else done += static_cast<size_t>(n);
        }
    }
    if (!interrupted) return;
    s.stdout_gone = true;
    poll_interrupt();
}

}  // namespace

Session::Session(Config config) {
    auto* s = new State;
    s->config = std::move(config);
    for (const std::string& arg : s->config.args) {
        std::string word;
        for (unsigned char c : arg) {
            if (is_separator(c)) {
                if (!word.empty()) s->words.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(c));
            }
        }
        if (!word.empty()) s->words.push_back(word);
    }
    if (!s->config.faults.empty() || s->config.trace || s->config.calls_failed) {
        s->faults = std::make_unique<FaultyServices>(s->config.faults, s->config.trace,
                                                     s->config.calls_failed);
        use_services(s->faults.get());
    }
    // An interrupt that came since the handlers were installed belongs to
    // this run: it is acted on at the first chance, not forgotten.
    g_state = s;
    g_hold = 0;
    g_committed = false;
}

Session::~Session() {
    // What is left over of an interrupt belonged to the run that has ended.
    g_interrupted = 0;
    {
        InterruptGuard hold;
        flush_console();
    }
    for (int fd : g_state->locks) sys::release(fd);
    close_parked();
    if (g_state->faults) use_services(nullptr);
    delete g_state;
    g_state = nullptr;
}

const std::vector<std::string>& command_words() { return state().words; }

const std::vector<std::string>& environment() { return state().config.environment; }

void out(std::string_view text) {
    State& s = state();
    s.printed += text.size();
    if (s.config.output) {
        s.config.output->append(text);
    } else {
        s.pending_out.append(text);
        if (s.pending_out.size() >= 8192) flush_console();
    }
}

size_t printed() { return state().printed; }

void outln(std::string_view text) {
    out(text);
    out("\n");
}

void flush_console() {
    State& s = state();
    if (!s.config.output && !s.pending_out.empty()) {
        write_stdout(s, s.pending_out);
        s.pending_out.clear();
    }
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

bool input_byte(unsigned char& c) {
    State& s = state();
    if (s.pushback >= 0) {
        c = static_cast<unsigned char>(s.pushback);
        s.pushback = -1;
        return true;
    }
    if (s.config.input) {
        if (s.input_pos >= s.config.input->size()) return false;
        c = static_cast<unsigned char>((*s.config.input)[s.input_pos++]);
        return true;
    }
    // One byte at a time: what follows belongs to whoever reads on.
    return wait_read(STDIN_FILENO, &c, 1) == 1;
}

void unread_input(unsigned char c) { state().pushback = c; }

void tell_terminal(std::string_view text) {
    if (!::isatty(STDERR_FILENO)) return;
    std::string line(text);
    line += '\n';
    // A note that cannot be written is no reason to stop the run.
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

bool input_is_terminal() {
    const State& s = state();
    return !s.config.input && s.pushback < 0 && ::isatty(STDIN_FILENO);
}

namespace {

// The terminal on `fd` reads single keys, unechoed and with no signal keys,
// while this lives; its mode before is restored however the scope is left.
class RawTerminal {
  public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        set_ = ::tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    ~RawTerminal() {
        if (set_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool set_ = false;
};

}  // namespace

unsigned char readkey() {
    flush_console();
    State& s = state();
    unsigned char c = 0;
    if (s.config.input || s.pushback >= 0 || !::isatty(STDIN_FILENO)) {
        return input_byte(c) ? c : 0;
    }
    RawTerminal raw(STDIN_FILENO);
    return input_byte(c) ? c : 0;
}

uint64_t largest_free() {
    const State& s = state();
    if (!s.config.memory) return std::numeric_limits<uint64_t>::max();
    return *s.config.memory > s.memory_used ? *s.config.memory - s.memory_used : 0;
}

bool take_memory(uint64_t bytes) {
    services().allocate();
    if (bytes > largest_free()) return false;
    state().memory_used += bytes;
    return true;
}

void give_memory(uint64_t bytes) {
    State& s = state();
    s.memory_used = bytes > s.memory_used ? 0 : s.memory_used - bytes;
}

int lock_directory(const std::string& dir) { return services().lock(dir.empty() ? "." : dir); }

int sys::lock(const std::string& name) {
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
    state().locks.push_back(fd);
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

void poll_interrupt() {
    if (interrupt_due()) {
        g_interrupted = 0;
        halt(255);
    }
}

void commit_point() {
    poll_interrupt();
    g_committed = true;
}

void note_interrupt() { g_interrupted = 1; }

void drop_interrupt() { g_interrupted = 0; }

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

InterruptGuard::InterruptGuard() { ++g_hold; }
InterruptGuard::~InterruptGuard() { --g_hold; }

}  // namespace host
