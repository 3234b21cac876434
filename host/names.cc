#include "host/names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "host/platform.h"

namespace host {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `dir` equal to `component` ignoring case that sorts first.
std::string match_in(const std::string& dir, const std::string& component) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return component;
    std::string best;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string entry = e->d_name;
        if (same_ignoring_case(entry, component) && (!found || entry < best)) {
            best = entry;
            found = true;
        }
    }
    ::closedir(d);
    return found ? best : component;
}

}  // namespace

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string resolve(const std::string& name) {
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
        if (!component.empty() && component != "." && component != ".." &&
            !exists(done + component)) {
            component = match_in(done, component);
        }
        done += component;
        if (slash == std::string::npos) break;
        done += '/';
        start = slash + 1;
    }
    return done;
}

std::string fullpath(const std::string& name) {
    std::string joined = name;
    if (name.empty() || name[0] != '/') {
        std::vector<char> buf(4096);
        std::string cwd = ::getcwd(buf.data(), buf.size()) ? buf.data() : "/";
        joined = cwd + "/" + name;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        std::string part = joined.substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string result;
    for (const std::string& p : parts) result += "/" + p;
    return result.empty() ? "/" : result;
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
        case EDQUOT: return 101;
        case EIO: return writing ? 29 : 30;
        default: return 5;
    }
}

uint16_t open_code(const std::string& name, int error) {
    if (error != ENOENT) return dos_code(error);
    size_t slash = name.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    return is_directory(dir) ? 2 : 3;
}

uint16_t erase(const std::string& name) {
    poll_interrupt();
    int error = 0;
    uint32_t limit = 0;
    if (injected(Op::remove, name, error, limit) && error) return dos_code(error);
    std::string path = resolve(name);
    if (is_directory(path)) return 5;
    if (::unlink(path.c_str()) != 0) return open_code(path, errno);
    return 0;
}

uint16_t rename_file(const std::string& from, const std::string& to) {
    poll_interrupt();
    int error = 0;
    uint32_t limit = 0;
    if (injected(Op::rename, to, error, limit) && error) return dos_code(error);
    std::string source = resolve(from);
    std::string target = resolve(to);
    if (::rename(source.c_str(), target.c_str()) != 0) {
        int failure = errno;
        // A missing entry is the source's when it is gone, else the target's
        // directory.
        return open_code(exists(source) ? target : source, failure);
    }
    return 0;
}

}  // namespace host
