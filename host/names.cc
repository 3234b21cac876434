#include "host/names.h"

#include <cerrno>

#include "host/services.h"
#include "host/system.h"

namespace host {

bool not_there(int error) { return error == ENOENT || error == ENOTDIR; }

size_t name_start(std::string_view name) {
    size_t start = 0;
#ifdef _WIN32
    if (name.size() >= 2 && name[1] == ':') start = 2;
#endif
    for (size_t i = start; i < name.size(); ++i)
        if (is_separator(name[i])) start = i + 1;
    return start;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold_case(a[i]) != fold_case(b[i])) return false;
    return true;
}

std::string resolve(const std::string& name, int& error, Last last) {
    error = 0;
    struct Checks {
        explicit Checks(bool on) { system::open_checks_answers(on); }
        ~Checks() { system::open_checks_answers(false); }
    } checks(last == Last::missing);
    std::string done;  // the resolved prefix, ending in "/" when not empty
    size_t start = 0;
    if (!name.empty() && name[0] == '/') {
        done.push_back('/');
        start = 1;
    }
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string component =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool final = slash == std::string::npos;
        if (!component.empty() && component != "." && component != ".." &&
            !(final && last == Last::own)) {
            // A name is taken as written when it is there so; one that could
            // not be looked for fails the lookup.
            const bool as_written = done == name.substr(0, start);
            const int there = final && last == Last::missing && as_written
                                  ? ENOENT
                                  : services().lookup(done + component);
            if (not_there(there)) component = services().find(done, component, error);
            else if (there != 0) error = there;
            if (error) return done + component;
        }
        done += component;
        if (slash == std::string::npos) break;
        done += '/';
        start = slash + 1;
    }
    return done;
}

uint16_t dos_code(int error, bool writing) {
    switch (error) {
        case 0: return 0;
        case ENOENT: return 2;
        case ENOTDIR:
        case ENAMETOOLONG: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return 5;
        case EBADF: return 6;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return 101;
        case EIO: return writing ? 29 : 30;
        // Anything else, a sharing violation on Windows among them, is a
        // refusal.
        default: return 5;
    }
}

uint16_t erase(const std::string& name) { return services().remove(name); }

// The rename is on the disk only once its directory is; a failure of that
// changes nothing of what the rename did, so it is not reported.
uint16_t rename_file(const std::string& from, const std::string& to) {
    const uint16_t code = services().rename(from, to);
    if (code == 0) services().sync_directory(to);
    return code;
}

}  // namespace host
