// Helpers for end-to-end runs of the built program: the banner, what the
// catalogue build printed, the expected library, and a run in the
// background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/modules.h"
#include "support/testenv.h"

namespace e2e {

/// The banner line and the empty line behind it.
inline const std::string kBanner = "       ZORBJOIN  rel. 1.5,   1993.02.16\n\n";

/// What a run printed between its banner and the library writer's first
/// line (the rest of the output when the writer never started).
std::string buildtext(const std::string& out);

/// The bytes of a library that holds these modules in this order.
std::string library(const std::vector<modules::Module>& ms);

/// The built binary running in the background in `cwd`, with empty standard
/// input and only the given environment entries.  Killed and reaped when it
/// is still running at the end of its life.
class Running {
  public:
    Running(const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env = {});
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    /// Waits up to `limit` for the end; true when it has ended.
    bool wait_for(std::chrono::milliseconds limit);
    /// The exit code once it has ended (1000 + signal when killed).
    int code() const { return code_; }
    /// What it has printed so far.
    std::string out() const;

  private:
    testenv::TempDir io_;
    pid_t pid_ = -1;
    int code_ = -1;
};

}  // namespace e2e
