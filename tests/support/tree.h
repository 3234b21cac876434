// The files and directories under a job's directory, as whole-run tests
// set them up and compare them.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace testenv {

struct Tree {
    std::map<std::string, std::string> files;  ///< by name relative to the root, with "/"
    std::set<std::string> dirs;
    bool operator==(const Tree&) const = default;
};

/// Everything under `root`.
Tree snapshot(const std::filesystem::path& root);

/// Empties `root` and puts `tree` there.
void restore(const std::filesystem::path& root, const Tree& tree);

/// The entries in which two trees differ, a directory with "/" at its end.
std::string differences(const Tree& a, const Tree& b);

}  // namespace testenv
