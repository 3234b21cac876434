#include <csignal>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "host/files.h"
#include "host/platform.h"
#include "host/services.h"
#include "host/sites.h"
#include "host/system.h"

namespace host {

namespace {

struct State {
    Config config;
    std::vector<std::string> words;
    size_t input_pos = 0;
    uint64_t memory_used = 0;
    std::unique_ptr<Services> wrapper;  // in place of the system's services
    std::string pending_out;           // real stdout, not yet written
    bool stdout_gone = false;          // a write to the real stdout failed
    size_t printed = 0;                // bytes of output produced
    int pushback = -1;                 // a byte of standard input put back
};

State* g_state = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;
int g_hold = 0;
bool g_committed = false;
Wrapping g_wrapping = nullptr;

State& state() {
    static State fallback;  // services used outside any Session (unit tests)
    return g_state ? *g_state : fallback;
}

bool is_separator(unsigned char c) { return c <= 32; }

}  // namespace

void set_wrapping(Wrapping make) { g_wrapping = make; }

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
        if (!g_wrapping) {
            delete s;
            throw std::logic_error("faults or a trace asked for without the fault library");
        }
        s->wrapper = g_wrapping(s->config);
        use_services(s->wrapper.get());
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
    system::end_run();
    close_parked();
    if (g_state->wrapper) use_services(nullptr);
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
        const std::string text = std::move(s.pending_out);
        s.pending_out.clear();
        if (!s.stdout_gone) system::write_output(text, s.stdout_gone);
    }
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
    return system::input_byte(c);
}

void unread_input(unsigned char c) { state().pushback = c; }

void tell_terminal(std::string_view text) { system::tell_terminal(std::string(text)); }

void note(std::string_view text) {
    State& s = state();
    if (s.config.notes) {
        s.config.notes->append(text);
        s.config.notes->push_back('\n');
        return;
    }
    system::write_note(std::string(text));
}

bool input_is_terminal() {
    const State& s = state();
    return !s.config.input && s.pushback < 0 && system::input_is_terminal();
}

unsigned char readkey() {
    flush_console();
    State& s = state();
    unsigned char c = 0;
    if (s.config.input || s.pushback >= 0 || !system::input_is_terminal()) {
        return input_byte(c) ? c : 0;
    }
    return system::key(c) ? c : 0;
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

bool interrupt_due() { return g_interrupted && g_hold == 0 && !g_committed; }

bool interrupt_came() { return g_interrupted != 0; }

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

InterruptGuard::InterruptGuard() { ++g_hold; }
InterruptGuard::~InterruptGuard() { --g_hold; }

namespace {

// Runs `step` and turns any end it raises into the exit state.  Returns true
// when the step ended the program.
template <typename F>
bool catch_end(F&& step) {
    try {
        step();
        return false;
    } catch (const Halt& h) {
        exitcode() = h.code;
        erroraddr().reset();
    } catch (const RunError& e) {
        exitcode() = e.code;
        erroraddr() = e.where;
    } catch (const std::bad_alloc&) {
        exitcode() = 203;
        erroraddr() = sites::kAllocFailure;
    }
    return true;
}

}  // namespace

int run_program(const std::function<void()>& body) {
    exitproc() = nullptr;
    erroraddr().reset();
    exitcode() = 0;
    catch_end(body);

    // The handlers run with interrupts held off: a second Ctrl-C must not cut
    // the clean-up short.
    {
        InterruptGuard hold;
        while (exitproc()) {
            ExitProc handler = std::move(exitproc());
            exitproc() = nullptr;
            if (catch_end(handler)) break;
        }
    }
    exitproc() = nullptr;
    drop_interrupt();
    // An interrupt now cuts a blocked write short, but ends nothing more.
    InterruptGuard hold;
    flush_console();
    return exitcode() & 0xFF;
}

}  // namespace host
