// The main program: the start-up order of the units, the banner, the two
// phases, the end of the job and the main exit handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/files.h"
#include "host/platform.h"
#include "store/index.h"

namespace driver {

/// The run state that the two phases and the main exit handler share.
struct RunState {
    bool srcopen = false;
    bool libopen = false;
    bool workopen = false;
    std::string srcname;  ///< the object file open, or last opened, for reading
    std::string libname;  ///< the new library, fixed by the catalogue build
    host::ByteFile source;
    host::ByteFile library;
    store::StoreFile data;  ///< the work catalogue's records
    store::TreeFile index;  ///< the work catalogue's index over module names
};

/// The run state of the current run (after a run, of the last one).
RunState& runstate();

inline constexpr std::string_view kRelease = "ZORBJOIN  rel. 1.5,   19";
inline constexpr std::string_view kBuildDate = "93/02/16";
inline constexpr std::string_view kFirstExtension = ".P22";
inline constexpr std::string_view kSecondExtension = ".T22";
inline constexpr uint16_t kRecordSize = 212;
inline constexpr std::string_view kDataFileName = "ZRBJWRK.DAT";
inline constexpr std::string_view kIndexFileName = "ZRBJWRK.INX";

/// Store settings of the work catalogue: one catalogue record per data
/// record, module names as keys.
inline constexpr uint16_t kKeyLength = 12;
inline constexpr uint16_t kPageSize = 26;
inline constexpr uint16_t kPageBuffers = 28;
inline constexpr uint16_t kMaxHeight = 6;

/// Prints the message and a line end, then ends the program with `code`.
[[noreturn]] void fatal(uint16_t code, std::string_view message);

/// The work of the main program between the banner and the end of the job.
/// The program's own phases are the default; tests put their own in place to
/// reach every kind of end from inside a run.
struct Phases {
    std::function<void()> configure;  ///< configures the record store
    std::function<void()> build;      ///< the catalogue build
    std::function<void()> write;      ///< the library writer
};

/// The program's own phases.
Phases standard_phases();

/// Runs the whole program once with the given services; returns its exit
/// code.  Every unit starts from a clean state.
int zorbjoin(host::Config config, const Phases& phases = standard_phases());

}  // namespace driver
