// Helpers for end-to-end runs of the built program: the banner, the writer's
// opening lines, the end of job, what the catalogue build printed and the
// expected library.
#pragma once

#include <string>
#include <vector>

#include "objbuilder/modules.h"
#include "support/testenv.h"

namespace e2e {

/// The banner line and the empty line behind it.
inline const std::string kBanner = "       ZORBJOIN  rel. 1.5,   1993.02.16\n\n";

/// The column header of the writer's listing.
inline const std::string kHeader = "      nr  kind      name          object date       version   ";

/// The last lines of a run that ended normally.
inline const std::string kEndOfJob = "\n--   end of job.\n\n";

/// The full path the writer prints for the file `name` of `dir` (on
/// Windows its full Windows path).
std::string fullname(const testenv::TempDir& dir, const std::string& name);

/// What the writer prints before its first "--  from file:  " line, for the
/// library at `libpath` (and with /DATE when it orders by date).
std::string opening(const std::string& libpath, bool bydate = false);

/// What a run printed between its banner and the library writer's first
/// line (the rest of the output when the writer never started).
std::string buildtext(const std::string& out);

/// The bytes of a library that holds these modules in this order.
std::string library(const std::vector<modules::Module>& ms);

}  // namespace e2e
