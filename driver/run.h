// The run state that the main program, the two phases and the main exit
// handler share, and `fatal`, the end of the run with a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/files.h"
#include "store/index.h"

namespace driver {

/// The run state of one run.
struct RunState {
    bool srcopen = false;   ///< an object file is open for reading
    bool libopen = false;   ///< the new library is open for writing
    bool workopen = false;  ///< the two work files are open
    std::string srcname;    ///< the object file open, or last opened, for reading
    std::string libname;    ///< the new library, fixed by the catalogue build
    /// The module being read, for the notes on standard error: where it
    /// begins (-1: none yet) and, once its head is read, its name.
    int64_t modpos = -1;
    bool modnamed = false;
    unsigned char modname[12]{};
    bool makingwork = false;  ///< the work files are being created
    host::ByteFile source;
    host::ByteFile library;
    store::StoreFile data;  ///< the work catalogue's records
    store::TreeFile index;  ///< the work catalogue's index over module names
};

/// The run state of the current run (after a run, of the last one).
RunState& runstate();

/// Makes a fresh run state for a new run.
void reset_runstate();

/// Prints the message and a line end, then ends the program with `code`.
[[noreturn]] void fatal(uint16_t code, std::string_view message);

}  // namespace driver
