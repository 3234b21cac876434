#include "host/stop.h"

#include <new>

#include "host/platform.h"
#include "host/sites.h"

namespace host {

namespace {

// How the program is ending: the exit-handler chain, the run-time error's
// location, the exit code.
struct State {
    ExitProc exitproc;
    std::optional<Location> erroraddr;
    int exitcode = 0;
};

State g_state;

}  // namespace

ExitProc& exitproc() { return g_state.exitproc; }
std::optional<Location>& erroraddr() { return g_state.erroraddr; }
int& exitcode() { return g_state.exitcode; }

void halt(int code) { throw Halt{code & 0xFF}; }

void runerror(int code, Location where) { throw RunError{code & 0xFF, where}; }

namespace {

// Runs `step` and turns any end it raises into the exit state.  Returns true
// when the step ended the program.
template <typename F>
bool catch_end(F&& step) {
    try {
        step();
        return false;
    } catch (const Halt& h) {
        g_state.exitcode = h.code;
        g_state.erroraddr.reset();
    } catch (const RunError& e) {
        g_state.exitcode = e.code;
        g_state.erroraddr = e.where;
    } catch (const std::bad_alloc&) {
        g_state.exitcode = 203;
        g_state.erroraddr = sites::kAllocFailure;
    }
    return true;
}

}  // namespace

int run_program(const std::function<void()>& body) {
    g_state = {};
    catch_end(body);

    // The handlers run with interrupts held off: a second Ctrl-C must not cut
    // the clean-up short.
    {
        InterruptGuard hold;
        while (g_state.exitproc) {
            ExitProc handler = std::move(g_state.exitproc);
            g_state.exitproc = nullptr;
            if (catch_end(handler)) break;
        }
    }
    g_state.exitproc = nullptr;
    drop_interrupt();
    // An interrupt now cuts a blocked write short, but ends nothing more.
    InterruptGuard hold;
    flush_console();
    return g_state.exitcode & 0xFF;
}

}  // namespace host
