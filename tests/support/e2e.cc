#include "support/e2e.h"

namespace e2e {

std::string buildtext(const std::string& out) {
    if (out.compare(0, kBanner.size(), kBanner) != 0) return "(no banner) " + out;
    std::string rest = out.substr(kBanner.size());
    return rest.substr(0, rest.find("\n--   ZORBJOIN "));
}

std::string library(const std::vector<modules::Module>& ms) {
    return modules::objectfile(ms, true);
}

}  // namespace e2e
