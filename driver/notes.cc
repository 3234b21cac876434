/*
 * Writes explanatory notes for reports that do not say which module or word they concern.
 * reading_module and module_named record progress in the run state, and note_module and
 * explain_end read it back when something goes wrong. note_cut works from its arguments alone.
 */
#include "driver/notes.h"

#include <cstring>

#include "driver/run.h"
#include "host/names.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/options.h"
#include "zorbunit/text.h"
#include "zorbunit/textfmt.h"

namespace driver {

void reading_module(int64_t position) {
    RunState& run = runstate();
    run.modpos = position;
    // Until the new head is read, a note must not show the previous module's name.
    run.modnamed = false;
}

void module_named(const zorbunit::ModuleHead& head) {
    RunState& run = runstate();
    std::memcpy(run.modname, head.name, sizeof run.modname);
    run.modnamed = true;
}

void note_module(std::string_view what, bool look) {
    const RunState& run = runstate();
    // Without an open source file and a recorded position there is no module to point to.
    if (!run.srcopen || run.modpos < 0) return;
    std::string text = "in `" + run.srcname + "`, the module ";
    if (run.modnamed) text += zorbunit::nametext(run.modname) + " ";
    text += "at byte " + std::to_string(run.modpos) + ": " + std::string(what);
    if (look) text += "; `zorbdump --check " + run.srcname + "` shows its modules";
    zorbunit::note(text);
}

void explain_end(int code, bool runtime_error) {
    const RunState& run = runstate();
    // Code 100 has two meanings: as a run-time error the file ended too early, as a plain exit
    // code a move would have left the file.
    if (runtime_error)
        note_module(code == 100 ? "the file ends inside this module" : "the run-time error above came while reading it");
    else if (code == 100)
        note_module("a part of this module reaches outside the file");
    const std::string& word = zorbunit::workword;
    if (code == 3 && run.makingwork && !word.empty()) {
        // The library the word named, as the run took it unless a later
        // word named another.
        std::string library, directory;
        zorbunit::splitoption(zorbunit::lower(zorbunit::cut(word)), library, directory);
        std::string text = "`" + word + "` names ";
        // The default library name is replaced by the one the run actually uses.
        if (!library.empty())
            text += "the library `" + (library == zorbunit::newlib ? run.libname : library) + "` and ";
        zorbunit::note(text + "the work directory `" + zorbunit::workdirectory +
                       "`: in an `=` word, a `-` begins the work directory");
    }
}

void note_cut(std::string_view what, const std::string& word, const std::string& taken) {
    const size_t start = host::name_start(word);
    const std::string_view tail = std::string_view(word).substr(start);
    std::string rule;
    // start is also the length of the directory part. "abcdefghij.p22" has 10 characters before
    // its dot and so gets only the second rule; a word within both limits gets no note.
    if (start > 67) rule = "a directory keeps 67 characters";
    if (tail.substr(0, tail.find('.')).size() > 8)
        rule += std::string(rule.empty() ? "" : "; ") + "a name keeps 8 characters before its extension";
    if (rule.empty()) return;
    zorbunit::note(std::string(what) + " `" + word + "` is taken as `" + taken + "`: " + rule);
}

}  // namespace driver
