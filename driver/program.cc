/*
 * Runs the whole program once: it resets the units' state, starts them up, prints the banner, runs
 * the three phases in order and halts with code 0. zorbjoin sets up the session and the clean
 * state, and main_program does the work under the host's run_program. The phases share their files
 * and names through the run state, which mainexit also uses to close what is still open. The
 * phases come in as functions, so a caller can replace them.
 */
#include "driver/program.h"

#include "driver/catalogue.h"
#include "driver/listing.h"
#include "driver/notes.h"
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

// Works from the flags in the run state, since a run can end at any stage. Each file is also
// checked for being open, so one that never opened is left alone.
void mainexit(const host::ExitProc& previous) {
    RunState& run = runstate();
    explain_end(host::exitcode(), host::erroraddr().has_value());
    if (run.srcopen && run.source.is_open()) run.source.close_quietly();
    if (run.libopen && run.library.is_open()) run.library.close_quietly();
    discard_templib();
    if (run.workopen) {
        // Closed properly, so that both are left consistent on disk.
        if (run.data.file.is_open()) store::closedata(run.data);
        if (run.index.file.is_open()) store::closetree(run.index);
    }
    if (host::erroraddr()) zorbunit::runtimereport(zorbunit::kMainCaller);
    // Puts back the handler that was current when main_program installed this one.
    host::exitproc() = previous;
}

// kRelease ends in the century "19", so the build date "93/02/16" completes it to "1993.02.16".
std::string banner() {
    std::string date(kBuildDate);
    return "       " + std::string(kRelease) + date.substr(0, 2) + "." + date.substr(3, 2) + "." +
           date.substr(6, 2);
}

// What "zorbjoin --help" prints: the words of a run, for a user who tries
// the usual request first.
constexpr const char* kUsage[] = {
    "Usage: zorbjoin [/DATE] [=NEWLIB[-WORKDIR]] [SOURCEPATH-DIR] [PARAMIN-FILE] OBJECTFILE...",
    "Joins VQ3700 object files into one object library: each module once (the one",
    "met last, or with /DATE the one compiled last), in the order first met, each",
    "listed on standard output as it is written.",
    "",
    "  =NEWLIB          the new library (NEWLIB.P22 when none is named; .P22 is",
    "                   added to a name without an extension)",
    "  =NEWLIB-WORKDIR  also the directory of the two work files; =-WORKDIR alone",
    "                   names only that (default: $ZORBWORK, else the current one)",
    "  OBJECTFILE       an object file; without an extension .P22, then .T22 is",
    "                   tried",
    "  SOURCEPATH-DIR   DIR/ in front of the object words that follow",
    "  PARAMIN-FILE     more words from FILE; PARAMIN- alone: from standard input",
    "  /DATE            keep the module compiled last instead of the one met last",
    "  HELP             the program's own help text",
    "  --help           this text;  --version  the version line",
    "",
    "Words are taken in lower case and names follow the 8.3 rule (8 characters,",
    "an extension of 3). A word that begins with / is an option, so name an",
    "object file by a relative path or through SOURCEPATH-.",
    "See man zorbjoin for the whole of it.",
};

// "--help" or "--version" as the only word, answered on standard output;
// nothing is created.
void unix_request() {
    const std::vector<std::string>& words = host::command_words();
    // With more than one word, or none, the words are left to the normal argument handling.
    if (words.size() != 1) return;
    if (words.front() == "--version") {
        const std::string line = banner();
        // The banner's leading blanks are meant for the run's own output and are dropped here.
        host::outln(line.substr(line.find_first_not_of(' ')));
        host::halt(0);
    }
    if (words.front() == "--help") {
        for (const char* line : kUsage) host::outln(line);
        host::halt(0);
    }
}

void main_program(const Phases& phases) {
    // Comes before any unit starts and before mainexit is installed, so a plain request for help
    // touches no work file.
    unix_request();
    zorbunit::keywait_startup();
    zorbunit::readparameters();
    store::store_startup();

    host::ExitProc previous = host::exitproc();
    // The previous handler is captured by value, because the local variable is gone once
    // main_program has been left. An end during the start-up calls above does not pass through
    // mainexit.
    host::exitproc() = [previous] { mainexit(previous); };

    host::outln(banner());
    host::outln();
    runstate().srcname.clear();

    // The order is fixed: the build needs a configured store, and the writer reads the data and
    // index files that the build leaves open.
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
        // storeconfig reports failure through storeok, so it is tested before anything uses the
        // store.
        if (!store::storeok) fatal(203, "!  Problems with heapsize in kestafile config");
    };
    p.build = [] {
        // The run state is fetched when the phase runs, not when the phases are put together.
        // zorbjoin replaces the RunState object after its default argument was made, so a
        // reference taken earlier would dangle.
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
    // State from the previous run stays readable until this point, so these resets must come
    // before main_program. References to the old run state are invalid from here on.
    reset_runstate();
    zorbunit::reset_diagnostics();
    zorbunit::reset_options();
    store::reset_store();
    reset_writer();
    reset_listing();
    return host::run_program([&] { main_program(phases); });
}

}  // namespace driver
