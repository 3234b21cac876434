// Helpers for end-to-end runs of the built program: the banner, what the
// catalogue build printed and the expected library.
#pragma once

#include <string>
#include <vector>

#include "objbuilder/modules.h"
#include "support/testenv.h"

namespace e2e {

/// The banner line and the empty line behind it.
inline const std::string kBanner = "       ZORBJOIN  rel. 1.5,   1993.02.16\n\n";

/// What a run printed between its banner and the library writer's first
/// line (the rest of the output when the writer never started).
std::string buildtext(const std::string& out);

/// The bytes of a library that holds these modules in this order.
std::string library(const std::vector<modules::Module>& ms);

}  // namespace e2e
