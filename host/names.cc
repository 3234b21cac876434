#include "host/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/files.h"
#include "host/platform.h"
#include "host/services.h"
#include "host/sysops.h"

namespace host {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool missing(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The rename is on the disk only once its directory is; a failure here
// changes nothing of what the rename did, so it is not reported.
void sync_directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fsync(fd) == 0) ++io_stats().dirsyncs;
    ::close(fd);
}

// What a directory held when it was last read: for every name folded to
// lower case, the entry of that name ignoring case that sorts first.  A job
// of thousands of object files looks each one up in the same directory, so
// reading the directory once instead of at every lookup keeps the lookups
// linear.
struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    std::unordered_map<std::string, std::string> first;
    std::unordered_set<std::string> names;  // every entry as it is spelt
};

// Directories change while their listing is trusted only through this
// program, which forgets every listing when it changes one; a change by
// another process shows in the directory's modification time, unless it
// falls within the clock tick of the reading itself, so a listing read that
// soon after a change is not kept.
constexpr long kRacyNanos = 50'000'000;

std::unordered_map<std::string, Listing> g_listings;
constexpr size_t kMostListings = 64;

std::string folded(std::string_view name) {
    std::string f(name);
    for (char& c : f) c = fold(c);
    return f;
}

long long nanos(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Reads `dir` into `listing`; false with `error` set when it cannot be read,
// false with no error when it is not there.
bool readlisting(const std::string& dir, Listing& listing, int& error) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
        return false;
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            error = errno;
            break;
        }
        std::string entry = e->d_name;
        auto [at, fresh] = listing.first.try_emplace(folded(entry), entry);
        if (!fresh && entry < at->second) at->second = entry;
        listing.names.insert(std::move(entry));
    }
    ::closedir(d);
    return error == 0;
}

// The entry of the listing equal to `component` ignoring case that sorts
// first; `component` itself when there is none.
std::string entry_for(const Listing& listing, const std::string& component) {
    auto hit = listing.first.find(folded(component));
    return hit == listing.first.end() ? component : hit->second;
}

// The directory whose kept listing was found current during the lookup
// going on, so that the listing is not checked twice in one lookup.
std::string g_checked;

// The kept listing of `path` when the directory has not changed since it
// was read, else none (and it is dropped).
const Listing* current_listing(const std::string& path) {
    auto cached = g_listings.find(path);
    if (cached == g_listings.end()) return nullptr;
    if (g_checked == path) return &cached->second;
    const Listing& l = cached->second;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino &&
        nanos(st.st_mtim) == nanos(l.mtime)) {
        g_checked = path;
        return &l;
    }
    g_listings.erase(cached);
    return nullptr;
}

// Whether `component` of directory `dir` is missing as written: from the
// kept listing where it is current, else from the directory itself.
bool missing_in(const std::string& dir, const std::string& component) {
    if (const Listing* l = current_listing(dir.empty() ? "." : dir))
        return l->names.count(component) == 0;
    return missing(dir + component);
}

void lookup_done() { g_checked.clear(); }

}  // namespace

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string resolve(const std::string& name, int& error) {
    error = 0;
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
            missing_in(done, component)) {
            component = services().find(done, component, error);
            if (error) {
                lookup_done();
                return done + component;
            }
        }
        done += component;
        if (slash == std::string::npos) break;
        done += '/';
        start = slash + 1;
    }
    lookup_done();
    return done;
}

std::string full_path(const std::string& name) {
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

bool names_directory(const std::string& name) {
    int error = 0;
    std::string path = resolve(name, error);
    return error == 0 && is_directory(path);
}

uint16_t replaceable(const std::string& name) {
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return dos_code(error);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return 5;
    // The rename replaces a link itself, whatever it points to.
    if (S_ISLNK(st.st_mode)) return 0;
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return dos_code(errno, true);
    return 0;
}

uint16_t erase(const std::string& name) { return services().remove(name); }

uint16_t rename_file(const std::string& from, const std::string& to) {
    return services().rename(from, to);
}

void forget_listings() {
    g_listings.clear();
    g_checked.clear();
}

// The entry of `dir` equal to `component` ignoring case that sorts first;
// `error` tells why the directory could not be read.  A directory that does
// not exist holds no entry: the name stays as written and its open reports.
std::string sys::find(const std::string& dir, const std::string& component, int& error) {
    const std::string path = dir.empty() ? "." : dir;
    if (const Listing* l = current_listing(path)) return entry_for(*l, component);
    struct stat st {};
    const bool statted = ::stat(path.c_str(), &st) == 0;
    Listing listing;
    if (!readlisting(path, listing, error)) return component;
    std::string found = entry_for(listing, component);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (statted && nanos(now) - nanos(st.st_mtim) > kRacyNanos) {
        if (g_listings.size() >= kMostListings) g_listings.clear();
        listing.dev = st.st_dev;
        listing.ino = st.st_ino;
        listing.mtime = st.st_mtim;
        g_listings.emplace(path, std::move(listing));
    }
    return found;
}

uint16_t sys::remove(const std::string& name) {
    poll_interrupt();
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return dos_code(error);
    if (is_directory(path)) return 5;
    forget_listings();
    if (::unlink(path.c_str()) != 0) return open_code(path, errno);
    return 0;
}

uint16_t sys::rename(const std::string& from, const std::string& to) {
    poll_interrupt();
    int error = 0;
    std::string source = resolve(from, error);
    if (error) return dos_code(error);
    std::string target = resolve(to, error);
    if (error) return dos_code(error);
    forget_listings();
    if (::rename(source.c_str(), target.c_str()) != 0) {
        int failure = errno;
        if (failure != ENOENT) return dos_code(failure, true);
        // A missing entry is the source's when it is gone, else the target's
        // directory.
        return open_code(exists(source) ? target : source, failure);
    }
    sync_directory(target);
    return 0;
}

}  // namespace host
