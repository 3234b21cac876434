#include "host/stop.h"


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

}  // namespace host
