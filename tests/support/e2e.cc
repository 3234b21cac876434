/*
 * Builds the text and library bytes that end-to-end tests compare a run against, and cuts the
 * build's part out of a run's output.
 */
#include "support/e2e.h"

#include <filesystem>

#include "host/names.h"

namespace e2e {

std::string fullname(const testenv::TempDir& dir, const std::string& name) {
#ifdef _WIN32
    return host::full_path(dir.at(name));
#else
    // canonical resolves symbolic links in the directory, which must exist; the file itself need
    // not.
    return std::filesystem::canonical(dir.path()).string() + "/" + name;
#endif
}

std::string opening(const std::string& libpath, bool bydate) {
    return "\n--   ZORBJOIN " + std::string(bydate ? " /DATE  " : "") + std::string(19, ' ') +
           "newlib file: " + libpath + "\n\n" + kHeader + "\n\n";
}

std::string buildtext(const std::string& out) {
    // Output without the banner comes back whole behind a marker, so that a failed comparison
    // shows it.
    if (out.compare(0, kBanner.size(), kBanner) != 0) return "(no banner) " + out;
    std::string rest = out.substr(kBanner.size());
    return rest.substr(0, rest.find("\n--   ZORBJOIN "));
}

std::string library(const std::vector<modules::Module>& ms) {
    return modules::objectfile(ms, true);
}

}  // namespace e2e
