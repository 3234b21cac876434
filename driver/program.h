// The main program: the start-up order of the units, the banner, the two
// phases, the end of the job and the main exit handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "driver/entry.h"
#include "driver/run.h"
#include "host/platform.h"

namespace driver {

/// The release and build date texts of the banner, and the extensions an
/// object word is looked for with.
inline constexpr std::string_view kRelease = "ZORBJOIN  rel. 1.5,   19";
inline constexpr std::string_view kBuildDate = "93/02/16";
inline constexpr std::string_view kFirstExtension = ".P22";
inline constexpr std::string_view kSecondExtension = ".T22";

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
