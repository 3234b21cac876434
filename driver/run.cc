#include "driver/run.h"

#include <memory>

#include "host/platform.h"
#include "host/stop.h"

namespace driver {

namespace {

// Kept after the run ends until the next one starts, so that what the exit
// handlers left can be looked at.
std::unique_ptr<RunState> g_run = std::make_unique<RunState>();

}  // namespace

RunState& runstate() { return *g_run; }

void reset_runstate() { g_run = std::make_unique<RunState>(); }

void fatal(uint16_t code, std::string_view message) {
    host::outln(message);
    host::halt(code);
}

}  // namespace driver
