// Whole-program runs for the fuzz targets and their regression test: one
// input is run in a fresh directory of its own, and what the run did is
// checked against what every run must do.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

/// An entry of a directory tree: a directory, a file with its bytes, or
/// something else.
struct Node {
    enum Type { directory, file, other } type = file;
    std::string bytes;
    bool operator==(const Node&) const = default;
};

/// Every entry under the current directory by its relative path.
using Snapshot = std::map<std::string, Node>;
Snapshot snapshot();

/// The open file descriptors of this process, "N -> what it is", in order.
std::vector<std::string> openfds();

/// What one run was seen to do.
struct Observed {
    int code = 0;
    double seconds = 0;
    size_t inputsize = 0;
    Snapshot before, after;
    std::vector<std::string> fdsbefore, fdsafter;
};

/// Where the run keeps its library and its work files (relative paths in
/// normal form, as in a Snapshot).
struct Names {
    std::string library, datafile, indexfile;
    /// Work files that an injected fault keeps from being removed.
    std::vector<std::string> kept{};
};

/// Longest run allowed for an input of up to 64 KiB, in seconds
/// (ZORB_FUZZ_TIME_LIMIT overrides it for slow machines).
double timelimit();

/// What the run did wrong, one line each; empty when it kept every rule:
/// it ended in time; it left no descriptor open and no temporary library
/// behind; it created, changed or deleted nothing but the library and the
/// two work files, and the library only with exit code 0; with exit code 0
/// the library is whole modules of kinds 1 to 6, no two of them the same
/// module, each found byte for byte in a file that was there before, then
/// exactly the stop mark 00 00, and the work files are gone.
std::vector<std::string> judge(const Observed& run, const Names& names);

/// The outcome of one checked run.
struct Verdict {
    bool ran = true;  ///< false: the input was not run (see check_world)
    int code = 0;
    std::string output;
    std::vector<std::string> violations;
};

/// `bytes` as the object file x.P22, built with "=lib x" and empty standard
/// input; the exit code and library must also be what the file's modules
/// give.
Verdict check_objectfile(std::string_view bytes);

/// `bytes` as a world (see world.h); without an injected fault, the run must
/// also end with the code that the option words call for, when they call
/// for one.  A world of
/// more than `kMaxObjectWords` object words is not run: the work it asks
/// for grows with the words times the modules of the files they name, past
/// any fixed time.
inline constexpr unsigned long kMaxObjectWords = 16;
Verdict check_world(std::string_view bytes);

/// Prints every violation with the run's exit code and output, then aborts;
/// does nothing when there is none.
void enforce(const Verdict& verdict, const char* target);

}  // namespace fuzzcheck
