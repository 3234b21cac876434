#include "host/stop.h"

#include <new>

#include "host/platform.h"
#include "host/sites.h"

namespace host {

namespace {
ExitProc g_exitproc;
std::optional<Location> g_erroraddr;
int g_exitcode = 0;
}  // namespace

ExitProc& exitproc() { return g_exitproc; }
std::optional<Location>& erroraddr() { return g_erroraddr; }
int& exitcode() { return g_exitcode; }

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
        g_exitcode = h.code;
        g_erroraddr.reset();
    } catch (const RunError& e) {
        g_exitcode = e.code;
        g_erroraddr = e.where;
    } catch (const std::bad_alloc&) {
        g_exitcode = 203;
        g_erroraddr = sites::kAllocFailure;
    }
    return true;
}

}  // namespace

int run_program(const std::function<void()>& body) {
    g_exitproc = nullptr;
    g_erroraddr.reset();
    g_exitcode = 0;

    catch_end(body);

    // The handlers run with interrupts held off: a second Ctrl-C must not cut
    // the clean-up short.
    {
        InterruptGuard hold;
        while (g_exitproc) {
            ExitProc handler = std::move(g_exitproc);
            g_exitproc = nullptr;
            if (catch_end(handler)) break;
        }
    }
    g_exitproc = nullptr;
    drop_interrupt();
    flush_console();
    return g_exitcode & 0xFF;
}

}  // namespace host
