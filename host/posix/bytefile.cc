// The byte files' opening, creating, naming and reserving on a POSIX
// system, and the transfers beneath their buffers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/files.h"
#include "host/fastpaths.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/posix/syscalls.h"
#include "host/system.h"

namespace host {

namespace {

// How far ahead of the bytes written a file with a large buffer reserves
// room on the disk.
constexpr int64_t kReserveStep = 1 << 20;

// Room reserved past the end leaves the file's size as it is.
#ifdef FALLOC_FL_KEEP_SIZE
constexpr int kKeepSize = FALLOC_FL_KEEP_SIZE;
#else
constexpr int kKeepSize = 0;
#endif

// Object files the program has put aside, still open, for a later open of
// the same file: the writer goes back and forth between its sources, and a
// descriptor kept costs a stat where an open and a close cost three calls.
struct Parked {
    std::string path;  // the name the file was opened under
    Opened file;
    int fd;
};
std::vector<Parked> g_parked;
constexpr size_t kMostParked = 64;

long long nanos(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// The descriptor put aside for `path`, when `path` still names that file
// and a fresh open would find it as it was opened: neither its mode nor its
// owner changed (a change of either, or of its access list, moves its
// status time too).  `st` then describes it; else -1.
int unpark(const std::string& path, struct stat& st) {
    for (auto p = g_parked.begin(); p != g_parked.end(); ++p) {
        if (p->path != path) continue;
        const Parked found = *p;
        g_parked.erase(p);
        const Opened& was = found.file;
        const bool same = sys::again([&] { return sys::calls.stat(path.c_str(), &st); }) == 0 &&
                          st.st_dev == was.dev && st.st_ino == was.ino && S_ISREG(st.st_mode) &&
                          st.st_mode == was.mode && st.st_uid == was.uid && st.st_gid == was.gid &&
                          nanos(st.st_ctim) == was.ctime;
        if (same) return found.fd;
        sys::release(found.fd);
        return -1;
    }
    return -1;
}

// What decides whether a descriptor kept aside may stand for a fresh open.
Opened identity(const struct stat& st) {
    return Opened{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, nanos(st.st_ctim)};
}

// A whole transfer of n bytes in as many calls as it takes.
template <typename Call>
uint32_t transfer(Call call, uint32_t n, int& error, uint64_t& counter) {
    uint32_t done = 0;
    error = 0;
    while (done < n) {
        ++counter;
        ssize_t got = sys::again([&] { return call(done, n - done); });
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return done;
}

}  // namespace

uint32_t system::read_at(int fd, unsigned char* dst, uint32_t n, int64_t at, int& error,
                         uint64_t& calls) {
    return transfer([&](uint32_t off, uint32_t k) { return sys::calls.pread(fd, dst + off, k, at + off); },
                    n, error, calls);
}

uint32_t system::write_at(int fd, const unsigned char* src, uint32_t n, int64_t at, int& error,
                          uint64_t& calls) {
    return transfer([&](uint32_t off, uint32_t k) { return sys::calls.pwrite(fd, src + off, k, at + off); },
                    n, error, calls);
}

int system::truncate(int fd, int64_t size) {
    return sys::again([&] { return sys::calls.ftruncate(fd, size); }) == 0 ? 0 : errno;
}

// A file system that cannot sync a file (EINVAL) has nothing to put on the
// disk.
int system::sync(int fd) {
    return sys::again([&] { return sys::calls.fsync(fd); }) == 0 || errno == EINVAL ? 0 : errno;
}

// Only a hint: a failure changes nothing of what was written.
void system::start_writing(int fd, int64_t at, int64_t n) {
#ifdef SYNC_FILE_RANGE_WRITE
    sys::again([&] { return sys::calls.sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE); });
#else
    sys::again([&] { return sys::calls.sync_file_range(fd, at, n, 0); });
#endif
}

int system::close(int fd) { return sys::close_file(fd); }

void system::release(int fd) { sys::release(fd); }

// The name as written is tried first: when it opens, every part of it
// exists as written, which is the name the DOS way of finding it gives.
// Only a name that is not there as written is looked for ignoring case.
void ByteFile::sys_open_read() {
    auto opened = [this](int fd, const std::string& path, const struct stat& st) {
        open_as(fd, path, identity(st), st.st_size, S_ISREG(st.st_mode));
    };
    poll_interrupt();
    close_quietly();
    set_ioresult(0);
    const std::string& written = path_.empty() ? name_ : path_;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    struct stat st {};
    std::string path = written;
    int fd = unpark(path, st);
    if (fd >= 0) return opened(fd, path, st);
    fd = sys::open_file(path, kFlags);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        const int missing = errno;
        int error = 0;
        path = resolve(written, error, path_.empty() ? Last::missing : Last::own);
        if (error) return fail(error, false);
        if (path == written) {
            errno = missing;
        } else {
            if ((fd = unpark(path, st)) >= 0) return opened(fd, path, st);
            fd = sys::open_file(path, kFlags);
            if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && path_.empty()) {
                // A remembered listing answered for a name that is gone.
                forget_listings();
                path = resolve(written, error);
                if (error) return fail(error, false);
                if ((fd = unpark(path, st)) >= 0) return opened(fd, path, st);
                fd = sys::open_file(path, kFlags);
            }
        }
    }
    if (fd < 0) {
        set_ioresult(open_code(path, errno));
        return;
    }
    system::Descriptor kept(fd);
    if (sys::again([&] { return sys::calls.fstat(fd, &st); }) != 0) return fail(errno, false);
    opened(kept.hand_on(), path, st);
}

void ByteFile::open_as(int fd, const std::string& path, const Opened& file, int64_t size,
                       bool regular) {
    // The modules of a file are read where the catalogue found them, so the
    // file must be there to be read again: a directory, a pipe, a FIFO or a
    // device cannot be an object file.
    if (!regular) {
        system::release(fd);
        set_ioresult(5);
        return;
    }
    adopt(fd, size, false, false, false);
    opened_ = path;
    file_ = file;
}

void ByteFile::park() {
    set_ioresult(0);
    if (fd_ < 0 || writable_ || opened_.empty()) return close();
    // Without kept descriptors, closed as a parked one is, with nothing to
    // report.
    if (!fast_paths().kept_descriptors) {
        system::release(fd_);
        drop_descriptor();
        return;
    }
    if (g_parked.size() >= kMostParked) {
        sys::release(g_parked.front().fd);
        g_parked.erase(g_parked.begin());
    }
    g_parked.push_back({opened_, file_, fd_});
    drop_descriptor();
}

void close_parked() {
    for (const Parked& p : g_parked) sys::release(p.fd);
    g_parked.clear();
}

bool parked_any() { return !g_parked.empty(); }

void ByteFile::sys_create(bool writethrough) {
    std::string path;
    if (!begin_open(path)) return;
    forget_listings();
    int fd = sys::open_file(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_ioresult(open_code(path, errno));
        return;
    }
    adopt(fd, 0, true, writethrough, false);
}

void ByteFile::sys_create_unnamed() {
    std::string path;
    if (!begin_open(path)) return;
#ifdef O_TMPFILE
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = sys::kLinuxExtras ? sys::open_file(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) : -1;
#else
    int fd = -1;
#endif
    if (fd < 0) {
        // A file system without unnamed files, or a directory that is not
        // there: the named creation does it, or says why not.
        return sys_create(false);
    }
    adopt(fd, 0, true, false, true);
}

void ByteFile::sys_link() {
    if (!check_open()) return;
    if (!unnamed_) return;
    if (!flush()) return;
    int error = 0;
    std::string path =
        resolve(path_.empty() ? name_ : path_, error, path_.empty() ? Last::lookup : Last::own);
    if (error) return fail(error, false);
    forget_listings();
#ifdef AT_EMPTY_PATH
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    auto linked = [&](int dirfd, const char* from, int flags) {
        return sys::again([&] { return sys::calls.linkat(dirfd, from, AT_FDCWD, path.c_str(), flags); });
    };
    if (linked(AT_FDCWD, self.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int failure = errno;
        // Without /proc the descriptor itself can be linked, where allowed.
        if (failure != ENOENT || linked(fd_, "", AT_EMPTY_PATH) != 0) return fail(failure, true);
    }
#endif
    unnamed_ = false;
}

void ByteFile::sys_reserve() {
    if (!check_open()) return;
    if (bufsize_ <= kUsualBuffer || !reservable_) {
        flush();
        return;
    }
    // Reserving room does not meet the process's file size limit, which
    // writing the bytes would.
    if (sizelimit_ == 0) {
        rlimit limit{};
        sizelimit_ = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : UINT64_MAX;
    }
    if (static_cast<uint64_t>(size_) > sizelimit_) return fail(EFBIG, true);
    if (size_ <= reserved_) return;
    // Room is taken a step ahead, but never past the file size limit; only
    // where the disk (or the limit) has not that much is it taken for
    // exactly the bytes written, so that a full disk shows at the write that
    // did not fit.
    const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(sizelimit_, INT64_MAX));
    const int64_t ahead = std::min(std::max(size_, reserved_ + kReserveStep), limit);
    auto allocate = [&](int64_t end) {
        return sys::again([&] {
            return sys::calls.fallocate(fd_, kKeepSize, reserved_, end - reserved_);
        });
    };
    if (allocate(ahead) == 0) {
        reserved_ = ahead;
        return;
    }
    int error = errno;
    if ((error == ENOSPC || error == EDQUOT || error == EFBIG) && ahead > size_) {
        if (allocate(size_) == 0) {
            reserved_ = size_;
            return;
        }
        error = errno;
    }
    if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
        // A file system that cannot reserve room has the bytes written.
        reservable_ = false;
        flush();
        return;
    }
    fail(error, true);
}

}  // namespace host
