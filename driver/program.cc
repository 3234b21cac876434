#include "driver/program.h"

#include "driver/catalogue.h"
#include "driver/listing.h"
#include "driver/writer.h"
#include "host/platform.h"
#include "host/stop.h"
#include "store/datafile.h"
#include "store/index.h"
#include "store/store.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/keywait.h"
#include "zorbunit/options.h"

namespace driver {

namespace {

void mainexit(const host::ExitProc& previous) {
    RunState& run = runstate();
    if (run.srcopen && run.source.is_open()) run.source.close_quietly();
    if (run.libopen && run.library.is_open()) run.library.close_quietly();
    discard_templib();
    if (run.workopen) {
        // Closed properly, so that both are left consistent on disk.
        if (run.data.file.is_open()) store::closedata(run.data);
        if (run.index.file.is_open()) store::closetree(run.index);
    }
    if (host::erroraddr()) zorbunit::runtimereport(zorbunit::kMainCaller);
    host::exitproc() = previous;
}

std::string banner() {
    std::string date(kBuildDate);
    return "       " + std::string(kRelease) + date.substr(0, 2) + "." + date.substr(3, 2) + "." +
           date.substr(6, 2);
}

void main_program(const Phases& phases) {
    zorbunit::keywait_startup();
    zorbunit::readparameters();
    store::store_startup();

    host::ExitProc previous = host::exitproc();
    host::exitproc() = [previous] { mainexit(previous); };

    host::outln(banner());
    host::outln();
    runstate().srcname.clear();

    phases.configure();
    phases.build();
    phases.write();

    host::outln();
    host::outln("--   end of job.");
    host::outln();
    host::halt(0);
}

}  // namespace

Phases standard_phases() {
    Phases p;
    p.configure = [] {
        store::storeconfig(kRecordSize, kKeyLength, kPageSize, kPageBuffers, kMaxHeight);
        if (!store::storeok) fatal(203, "!  Problems with heapsize in kestafile config");
    };
    p.build = [] {
        RunState& run = runstate();
        buildcatalogue(run.srcname, run.libname, kFirstExtension, kSecondExtension, kRecordSize,
                       run.workopen, kDataFileName, kIndexFileName, run.data, run.index);
    };
    p.write = [] {
        RunState& run = runstate();
        writelib(run.srcname, run.libname, run.data, run.index);
    };
    return p;
}

int zorbjoin(host::Config config, const Phases& phases) {
    host::Session session(std::move(config));
    reset_runstate();
    zorbunit::reset_diagnostics();
    zorbunit::reset_options();
    store::reset_store();
    reset_writer();
    reset_listing();
    return host::run_program([&] { main_program(phases); });
}

}  // namespace driver
