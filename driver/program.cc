#include "driver/program.h"

#include "host/platform.h"
#include "host/stop.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/keywait.h"
#include "zorbunit/options.h"

namespace driver {

namespace {

RunState* g_run = nullptr;

void mainexit(const host::ExitProc& previous) {
    RunState& run = runstate();
    if (run.srcopen && run.source.is_open()) run.source.close_quietly();
    if (run.libopen && run.library.is_open()) run.library.close_quietly();
    if (host::erroraddr()) zorbunit::runtimereport(zorbunit::kMainCaller);
    host::exitproc() = previous;
}

std::string banner() {
    std::string date(kBuildDate);
    return "       " + std::string(kRelease) + date.substr(0, 2) + "." + date.substr(3, 2) + "." +
           date.substr(6, 2);
}

void mainprogram() {
    zorbunit::keywait_startup();
    zorbunit::readparameters();

    host::ExitProc previous = host::exitproc();
    host::exitproc() = [previous] { mainexit(previous); };

    host::outln(banner());
    host::outln();
    runstate().srcname.clear();

    // The store configuration and the two phases are not built yet.
    fatal(1, "!  the catalogue build and library writer are not available in this build");
}

}  // namespace

RunState& runstate() {
    static RunState fallback;
    return g_run ? *g_run : fallback;
}

void fatal(uint16_t code, std::string_view message) {
    host::outln(message);
    host::halt(code);
}

int zorbjoin(host::Config config) {
    host::Session session(std::move(config));
    RunState run;
    g_run = &run;
    zorbunit::reset_diagnostics();
    zorbunit::reset_options();
    int code = host::run_program(mainprogram);
    g_run = nullptr;
    return code;
}

}  // namespace driver
