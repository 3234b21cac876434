#include "host/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>

#include "host/names.h"

namespace host {

namespace {

struct State {
    Config config;
    std::vector<std::string> words;
    size_t input_pos = 0;
    uint64_t memory_used = 0;
    std::vector<unsigned> fault_seen;  // matching operations met, per fault
    std::string pending_out;           // real stdout, not yet written
    std::vector<int> locks;            // directories locked by this run
};

State* g_state = nullptr;
volatile sig_atomic_t g_interrupted = 0;
int g_hold = 0;

State& state() {
    static State fallback;  // services used outside any Session (unit tests)
    return g_state ? *g_state : fallback;
}

bool is_separator(unsigned char c) { return c <= 32; }

void write_stdout(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report to
        done += static_cast<size_t>(n);
    }
}

void on_signal(int) { g_interrupted = 1; }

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
    s->fault_seen.assign(s->config.faults.size(), 0);
    g_state = s;
    g_interrupted = 0;
    g_hold = 0;
}

Session::~Session() {
    flush_console();
    for (int fd : g_state->locks) ::close(fd);
    delete g_state;
    g_state = nullptr;
}

const std::vector<std::string>& command_words() { return state().words; }

const std::vector<std::string>& environment() { return state().config.environment; }

void out(std::string_view text) {
    State& s = state();
    if (s.config.output) {
        s.config.output->append(text);
    } else {
        s.pending_out.append(text);
        if (s.pending_out.size() >= 8192) flush_console();
    }
}

void outln(std::string_view text) {
    out(text);
    out("\n");
}

void flush_console() {
    State& s = state();
    if (!s.config.output && !s.pending_out.empty()) {
        write_stdout(s.pending_out);
        s.pending_out.clear();
    }
}

bool input_byte(unsigned char& c) {
    State& s = state();
    if (s.config.input) {
        if (s.input_pos >= s.config.input->size()) return false;
        c = static_cast<unsigned char>((*s.config.input)[s.input_pos++]);
        return true;
    }
    for (;;) {
        poll_interrupt();
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

unsigned char readkey() {
    flush_console();
    State& s = state();
    unsigned char c = 0;
    if (s.config.input || !::isatty(STDIN_FILENO)) {
        return input_byte(c) ? c : 0;
    }
    termios saved{};
    bool raw = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios t = saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    bool got = false;
    try {
        got = input_byte(c);
    } catch (...) {
        if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        throw;
    }
    if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got ? c : 0;
}

uint64_t largest_free() {
    const State& s = state();
    if (!s.config.memory) return std::numeric_limits<uint64_t>::max();
    return *s.config.memory > s.memory_used ? *s.config.memory - s.memory_used : 0;
}

bool take_memory(uint64_t bytes) {
    if (bytes > largest_free()) return false;
    state().memory_used += bytes;
    return true;
}

void give_memory(uint64_t bytes) {
    State& s = state();
    s.memory_used = bytes > s.memory_used ? 0 : s.memory_used - bytes;
}

void lock_directory(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : resolve(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    state().locks.push_back(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return;
        poll_interrupt();
    }
}

bool injected(Op op, std::string_view name, int& error, uint32_t& limit) {
    State& s = state();
    std::string_view base = name.substr(name.find_last_of('/') + 1);
    for (size_t i = 0; i < s.config.faults.size(); ++i) {
        const Fault& f = s.config.faults[i];
        if (f.op != op || (!f.name.empty() && !same_ignoring_case(f.name, base))) continue;
        unsigned seen = ++s.fault_seen[i];
        if (seen < f.nth) continue;
        if (f.times != 0 && seen >= f.nth + f.times) continue;
        error = f.error;
        limit = f.limit;
        return true;
    }
    return false;
}

void poll_interrupt() {
    if (g_interrupted && g_hold == 0) {
        g_interrupted = 0;
        halt(255);
    }
}

void note_interrupt() { g_interrupted = 1; }

void drop_interrupt() { g_interrupted = 0; }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns so the end is seen
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

InterruptGuard::InterruptGuard() { ++g_hold; }
InterruptGuard::~InterruptGuard() { --g_hold; }

}  // namespace host
