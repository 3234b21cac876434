// What names are on a POSIX system: directory listings read to find a
// name ignoring case, the DOS codes of its errors, deleting, renaming.
#include "host/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/files.h"
#include "host/fastpaths.h"
#include "host/platform.h"
#include "host/services.h"
#include "host/posix/syscalls.h"
#include "host/system.h"

namespace host {

namespace {

bool exists(const std::string& path) { return sys::lookup(path) == 0; }

int stat_of(const std::string& path, struct stat& st) {
    return sys::again([&] { return sys::calls.stat(path.c_str(), &st); });
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat_of(path, st) == 0 && S_ISDIR(st.st_mode);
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
};

// A kept listing answers only the lookups of names that are not there as
// written, and each of its answers is checked against the directory before
// it is used, so no memory of it can hide a file added, renamed or removed.
// It is dropped when this program changes a directory and when the
// directory's modification time moves, so that a case variant added later
// which sorts first is taken too, unless it came within the time stamp's
// tick.

std::unordered_map<std::string, Listing> g_listings;

// Set while a name is resolved for an open that follows at once: the open
// then checks the kept listings' answers itself, and one that fails is
// resolved again with every answer checked.
bool g_open_checks = false;
constexpr size_t kMostListings = 64;

std::string folded(std::string_view name) {
    std::string f(name);
    for (char& c : f) c = fold_case(c);
    return f;
}

long long nanos(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// An open directory stream, closed however its reading ends.
struct Closing {
    void operator()(DIR* d) const {
        const int saved = errno;
        sys::calls.closedir(d);
        errno = saved;
    }
};
using Stream = std::unique_ptr<DIR, Closing>;

// Reads `dir` into `listing`; false with `error` set when it cannot be read,
// false with no error when it is not there.
bool readlisting(const std::string& dir, Listing& listing, int& error) {
    const int fd = sys::open_file(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (!not_there(errno)) error = errno;
        return false;
    }
    system::Descriptor guard(fd);
    DIR* opened = nullptr;
    while (!(opened = sys::calls.fdopendir(fd)) && errno == EINTR) poll_interrupt();
    Stream d(opened);
    if (!d) {
        error = errno;
        return false;
    }
    guard.hand_on();
    for (;;) {
        errno = 0;
        dirent* e = sys::calls.readdir(d.get());
        if (!e && errno == EINTR) {
            // A read cut short by a signal starts the listing again.
            poll_interrupt();
            ::rewinddir(d.get());
            listing = Listing{};
            continue;
        }
        if (!e) {
            error = errno;
            break;
        }
        std::string entry = e->d_name;
        auto [at, fresh] = listing.first.try_emplace(folded(entry), entry);
        if (!fresh && entry < at->second) at->second = entry;
    }
    return error == 0;
}

// The entry of the listing equal to `component` ignoring case that sorts
// first; `component` itself when there is none.
std::string entry_for(const Listing& listing, const std::string& component) {
    auto hit = listing.first.find(folded(component));
    return hit == listing.first.end() ? component : hit->second;
}

// The answer the kept listing of `path` gives for `component`, when the
// directory has not changed since it was read and the entry is there now;
// else none, and the listing is dropped.  A check that could not look sets
// `error`.
std::optional<std::string> kept_answer(const std::string& path, const std::string& dir,
                                       const std::string& component, int& error) {
    auto cached = g_listings.find(path);
    if (cached == g_listings.end()) return std::nullopt;
    const Listing& l = cached->second;
    struct stat st {};
    if (stat_of(path, st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino &&
        nanos(st.st_mtim) == nanos(l.mtime)) {
        auto hit = l.first.find(folded(component));
        if (hit != l.first.end()) {
            const int there = g_open_checks ? 0 : services().lookup(dir + hit->second);
            if (there == 0) return hit->second;
            if (!not_there(there)) error = there;
        }
    }
    g_listings.erase(path);
    return std::nullopt;
}

}  // namespace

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

uint16_t open_code(const std::string& name, int error) {
    if (error != ENOENT) return dos_code(error);
    size_t slash = name.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    return is_directory(dir) ? 2 : 3;
}

bool same_directory(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    int ea = 0, eb = 0;
    const std::string ra = resolve(a, ea), rb = resolve(b, eb);
    if (ea == 0 && eb == 0 && stat_of(ra, sa) == 0 && stat_of(rb, sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return full_path(a) == full_path(b);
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
    if (sys::again([&] { return sys::calls.lstat(path.c_str(), &st); }) != 0)
        return not_there(errno) ? 0 : dos_code(errno);
    if (S_ISDIR(st.st_mode)) return 5;
    // The rename replaces a link itself, whatever it points to.
    if (S_ISLNK(st.st_mode)) return 0;
    auto writable = [&] { return sys::calls.faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS); };
    if (sys::again(writable) != 0) return dos_code(errno, true);
    return 0;
}

void forget_listings() { g_listings.clear(); }

void system::open_checks_answers(bool on) { g_open_checks = on; }

int system::lookup(const std::string& path) { return sys::lookup(path); }

// The entry of `dir` equal to `component` ignoring case that sorts first;
// `error` tells why the directory could not be read.  A directory that does
// not exist holds no entry: the name stays as written and its open reports.
std::string system::find(const std::string& dir, const std::string& component, int& error) {
    const std::string path = dir.empty() ? "." : dir;
    if (std::optional<std::string> kept = kept_answer(path, dir, component, error)) return *kept;
    if (error) return component;
    struct stat st {};
    const bool statted = stat_of(path, st) == 0;
    Listing listing;
    if (!readlisting(path, listing, error)) return component;
    std::string found = entry_for(listing, component);
    if (statted && fast_paths().kept_listings) {
        if (g_listings.size() >= kMostListings) g_listings.clear();
        listing.dev = st.st_dev;
        listing.ino = st.st_ino;
        listing.mtime = st.st_mtim;
        g_listings.emplace(path, std::move(listing));
    }
    return found;
}

uint16_t system::remove(const std::string& name) {
    poll_interrupt();
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return dos_code(error);
    if (is_directory(path)) return 5;
    forget_listings();
    if (sys::again([&] { return sys::calls.unlink(path.c_str()); }) != 0)
        return open_code(path, errno);
    return 0;
}

uint16_t system::rename(const std::string& from, const std::string& to) {
    poll_interrupt();
    int error = 0;
    std::string source = resolve(from, error);
    if (error) return dos_code(error);
    std::string target = resolve(to, error);
    if (error) return dos_code(error);
    forget_listings();
    if (sys::again([&] { return sys::calls.rename(source.c_str(), target.c_str()); }) != 0) {
        int failure = errno;
        if (failure != ENOENT) return dos_code(failure, true);
        // A missing entry is the source's when it is gone, else the target's
        // directory.
        return open_code(exists(source) ? target : source, failure);
    }
    return 0;
}

int system::sync_directory(const std::string& name) {
    int error = 0;
    const std::string written = name.substr(0, name_start(name));
    const std::string dir = written.empty() ? "." : resolve(written, error);
    if (error) return error;
    int fd = sys::open_file(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    system::Descriptor guard(fd);
    return sys::again([&] { return sys::calls.fsync(fd); }) == 0 ? 0 : errno;
}

}  // namespace host
