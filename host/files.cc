#include "host/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/names.h"
#include "host/platform.h"
#include "host/services.h"
#include "host/syscalls.h"

namespace host {

namespace {

constexpr size_t kBufferSize = 4096;
// How far ahead of the bytes written a file with a large buffer reserves
// room on the disk.
constexpr int64_t kReserveStep = 1 << 20;

uint16_t g_ioresult = 0;
IoStats g_stats;

// pread/pwrite of a whole run, counting the bytes moved in `done` as they
// move; leaves the error of the call that stopped it in `error`.
template <typename Call>
void transfer(Call call, uint32_t n, int& error, uint64_t& counter, uint32_t& done) {
    done = 0;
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
}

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

}  // namespace

uint16_t take_ioresult() {
    uint16_t code = g_ioresult;
    g_ioresult = 0;
    return code;
}

uint16_t peek_ioresult() { return g_ioresult; }
void set_ioresult(uint16_t code) { g_ioresult = code; }
IoStats& io_stats() { return g_stats; }

ByteFile::~ByteFile() { close_quietly(); }

void ByteFile::assign(const std::string& name) {
    name_ = name;
    path_.clear();
}

void ByteFile::assign(const std::string& name, const std::string& path) {
    name_ = name;
    path_ = path;
}

void ByteFile::open_read() { services().open_read(*this); }
void ByteFile::create(bool writethrough) { services().create(*this, writethrough); }
void ByteFile::create_unnamed() { services().create_unnamed(*this); }
void ByteFile::link() { services().link(*this); }
uint32_t ByteFile::read(void* buf, uint32_t n) { return services().read(*this, buf, n); }
uint32_t ByteFile::write(const void* buf, uint32_t n) { return services().write(*this, buf, n); }
void ByteFile::seek(int64_t pos) { services().seek(*this, pos); }
int64_t ByteFile::size() { return services().size(*this); }
void ByteFile::close() { services().close(*this); }

void ByteFile::fail(int error, bool writing) { g_ioresult = dos_code(error, writing); }

bool ByteFile::check_open() {
    poll_interrupt();
    g_ioresult = 0;
    if (fd_ < 0) {
        g_ioresult = 103;
        return false;
    }
    return true;
}

void ByteFile::adopt(int fd, int64_t size, bool writable, bool writethrough, bool unnamed) {
    fd_ = fd;
    writable_ = writable;
    writethrough_ = writethrough;
    unnamed_ = unnamed;
    pos_ = 0;
    size_ = size;
    buf_.clear();
    mirror_.clear();
    opened_.clear();
    reserved_ = 0;
    reservable_ = true;
    sizelimit_ = 0;
    start_ = 0;
    dirty_lo_ = dirty_hi_ = 0;
}

bool ByteFile::begin_open(std::string& path) {
    poll_interrupt();
    close_quietly();
    g_ioresult = 0;
    int error = 0;
    path = resolve(path_.empty() ? name_ : path_, error, path_.empty() ? Last::lookup : Last::own);
    if (error) fail(error, false);
    return error == 0;
}

// The name as written is tried first: when it opens, every part of it
// exists as written, which is the name the DOS way of finding it gives.
// Only a name that is not there as written is looked for ignoring case.
void ByteFile::sys_open_read() {
    poll_interrupt();
    close_quietly();
    g_ioresult = 0;
    const std::string& written = path_.empty() ? name_ : path_;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    struct stat st {};
    std::string path = written;
    int fd = unpark(path, st);
    if (fd >= 0) return open_as(fd, path, st);
    fd = sys::open_file(path, kFlags);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        const int missing = errno;
        int error = 0;
        path = resolve(written, error, path_.empty() ? Last::missing : Last::own);
        if (error) return fail(error, false);
        if (path == written) {
            errno = missing;
        } else {
            if ((fd = unpark(path, st)) >= 0) return open_as(fd, path, st);
            fd = sys::open_file(path, kFlags);
            if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && path_.empty()) {
                // A remembered listing answered for a name that is gone.
                forget_listings();
                path = resolve(written, error);
                if (error) return fail(error, false);
                if ((fd = unpark(path, st)) >= 0) return open_as(fd, path, st);
                fd = sys::open_file(path, kFlags);
            }
        }
    }
    if (fd < 0) {
        g_ioresult = open_code(path, errno);
        return;
    }
    sys::Descriptor opened(fd);
    if (sys::again([&] { return sys::calls.fstat(fd, &st); }) != 0) return fail(errno, false);
    open_as(opened.hand_on(), path, st);
}

void ByteFile::open_as(int fd, const std::string& path, const struct stat& st) {
    // The modules of a file are read where the catalogue found them, so the
    // file must be there to be read again: a directory, a pipe, a FIFO or a
    // device cannot be an object file.
    if (!S_ISREG(st.st_mode)) {
        sys::release(fd);
        g_ioresult = 5;
        return;
    }
    adopt(fd, st.st_size, false, false, false);
    opened_ = path;
    file_ = Opened{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, nanos(st.st_ctim)};
}

void ByteFile::park() {
    g_ioresult = 0;
    if (fd_ < 0 || writable_ || opened_.empty()) return close();
    if (g_parked.size() >= kMostParked) {
        sys::release(g_parked.front().fd);
        g_parked.erase(g_parked.begin());
    }
    g_parked.push_back({opened_, file_, fd_});
    drop_descriptor();
}

void ByteFile::drop_descriptor() {
    fd_ = -1;
    buf_.clear();
    mirror_ = std::vector<std::unique_ptr<unsigned char[]>>();
    dirty_lo_ = dirty_hi_ = 0;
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
        g_ioresult = open_code(path, errno);
        return;
    }
    adopt(fd, 0, true, writethrough, false);
}

void ByteFile::sys_create_unnamed() {
    std::string path;
    if (!begin_open(path)) return;
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = sys::open_file(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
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
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    auto linked = [&](int dirfd, const char* from, int flags) {
        return sys::again([&] { return sys::calls.linkat(dirfd, from, AT_FDCWD, path.c_str(), flags); });
    };
    if (linked(AT_FDCWD, self.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int failure = errno;
        // Without /proc the descriptor itself can be linked, where allowed.
        if (failure != ENOENT || linked(fd_, "", AT_EMPTY_PATH) != 0) return fail(failure, true);
    }
    unnamed_ = false;
}

bool ByteFile::flush() {
    if (dirty_hi_ <= dirty_lo_) return true;
    const size_t lo = dirty_lo_;
    const auto want = static_cast<uint32_t>(dirty_hi_ - lo);
    dirty_lo_ = dirty_hi_ = 0;
    return put_at(start_ + static_cast<int64_t>(lo), buf_.data() + lo, want) == want;
}

uint32_t ByteFile::sys_read(void* buf, uint32_t n) {
    if (!check_open()) return 0;
    if (pos_ >= size_) return 0;
    n = static_cast<uint32_t>(std::min<int64_t>(n, size_ - pos_));
    if (n == 0) return 0;
    auto* dst = static_cast<unsigned char*>(buf);
    if (writethrough_) {
        // Every byte of the file went through this handle.
        mirror_out(pos_, dst, n);
        pos_ += n;
        return n;
    }
    int64_t end = start_ + static_cast<int64_t>(buf_.size());
    if (pos_ >= start_ && pos_ + n <= end) {
        std::memcpy(dst, buf_.data() + (pos_ - start_), n);
        pos_ += n;
        return n;
    }
    if (!flush()) return 0;
    if (n >= bufsize_) {
        const uint32_t done = get_at(pos_, dst, n);
        pos_ += done;
        return done;
    }
    // Nothing beyond the size is ever handed out, so nothing beyond it is
    // read: a file read to its end costs no read that finds nothing.
    const uint32_t fill = static_cast<uint32_t>(std::min<int64_t>(bufsize_, size_ - pos_));
    buf_.resize(fill);
    start_ = pos_;
    const uint32_t got = get_at(start_, buf_.data(), fill);
    buf_.resize(got);
    if (got == 0) return 0;
    uint32_t take = std::min(n, got);
    std::memcpy(dst, buf_.data(), take);
    pos_ += take;
    return take;
}

uint32_t ByteFile::sys_write(const void* buf, uint32_t n) {
    if (!check_open()) return 0;
    // DOS refuses a write through a read-only handle at once.
    if (!writable_) {
        g_ioresult = 5;
        return 0;
    }
    // Nothing to move; in particular a position beyond the end stays there.
    if (n == 0) return 0;
    const auto* src = static_cast<const unsigned char*>(buf);
    if (writethrough_) return write_direct(src, n);
    if (bufsize_ > kBufferSize) return append(src, n);
    int64_t end = start_ + static_cast<int64_t>(buf_.size());
    if (pos_ >= start_ && pos_ <= end && (pos_ - start_) + n <= static_cast<int64_t>(kBufferSize)) {
        into_buffer(src, n);
    } else {
        if (!flush()) return 0;
        if (n >= kBufferSize) return write_large(src, n);
        buf_.assign(src, src + n);
        start_ = pos_;
        dirty_lo_ = 0;
        dirty_hi_ = n;
    }
    pos_ += n;
    size_ = std::max(size_, pos_);
    return n;
}

void ByteFile::into_buffer(const unsigned char* src, uint32_t n) {
    size_t off = static_cast<size_t>(pos_ - start_);
    if (off + n > buf_.size()) buf_.resize(off + n);
    std::memcpy(buf_.data() + off, src, n);
    if (dirty_hi_ <= dirty_lo_) {
        dirty_lo_ = off;
        dirty_hi_ = off + n;
    } else {
        dirty_lo_ = std::min(dirty_lo_, off);
        dirty_hi_ = std::max(dirty_hi_, off + n);
    }
}

uint32_t ByteFile::append(const unsigned char* src, uint32_t n) {
    const uint32_t total = n;
    while (n > 0) {
        // A write away from the end of what the buffer holds starts it anew.
        if (pos_ != start_ + static_cast<int64_t>(buf_.size())) {
            if (!flush()) return 0;
            buf_.clear();
            start_ = pos_;
        }
        const size_t room = bufsize_ - buf_.size();
        const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, room));
        into_buffer(src, k);
        pos_ += k;
        size_ = std::max(size_, pos_);
        src += k;
        n -= k;
        if (buf_.size() == bufsize_) {
            if (!flush()) return 0;
            // Its pages go to the disk while the run goes on, so that the
            // sync at the end waits only for the last of them.  Only a hint:
            // a failure changes nothing of what was written.
            sys::again([&] {
                return sys::calls.sync_file_range(fd_, start_, static_cast<off_t>(bufsize_),
                                                  SYNC_FILE_RANGE_WRITE);
            });
            start_ += static_cast<int64_t>(bufsize_);
            buf_.clear();
        }
    }
    return total;
}

void ByteFile::set_buffer(size_t bytes) { bufsize_ = std::max(bytes, kBufferSize); }

void ByteFile::reserve() { services().reserve(*this); }

void ByteFile::sys_reserve() {
    if (!check_open()) return;
    if (bufsize_ <= kBufferSize || !reservable_) {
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
            return sys::calls.fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_, end - reserved_);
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

uint32_t ByteFile::get_at(int64_t at, unsigned char* dst, uint32_t n) {
    int error = 0;
    uint32_t done = 0;
    transfer([&](uint32_t off, uint32_t k) { return sys::calls.pread(fd_, dst + off, k, at + off); },
             n, error, g_stats.reads, done);
    if (done == 0 && error) fail(error, false);
    return done;
}

uint32_t ByteFile::put_at(int64_t at, const unsigned char* src, uint32_t n) {
    uint32_t done = 0;
    put_at(at, src, n, done);
    return done;
}

void ByteFile::put_at(int64_t at, const unsigned char* src, uint32_t n, uint32_t& done) {
    int error = 0;
    transfer(
        [&](uint32_t off, uint32_t k) { return sys::calls.pwrite(fd_, src + off, k, at + off); },
        n, error, g_stats.writes, done);
    if (done < n) fail(error ? error : ENOSPC, true);
}

uint32_t ByteFile::write_large(const unsigned char* src, uint32_t n) {
    const uint32_t done = put_at(pos_, src, n);
    pos_ += done;
    size_ = std::max(size_, pos_);
    // What the buffer held of that range is stale now.
    buf_.clear();
    start_ = pos_;
    return done;
}

// The mirror is kept in blocks of a fixed size, so that a growing file is
// never copied and never holds twice its size.
constexpr size_t kMirrorBlock = 65536;

template <typename Move>
void ByteFile::each_block(int64_t at, uint32_t n, Move move) {
    size_t pos = static_cast<size_t>(at);
    for (size_t done = 0; done < n;) {
        const size_t block = pos / kMirrorBlock, off = pos % kMirrorBlock;
        const size_t k = std::min<size_t>(n - done, kMirrorBlock - off);
        if (mirror_.size() <= block) mirror_.resize(block + 1);
        if (!mirror_[block]) mirror_[block] = std::make_unique<unsigned char[]>(kMirrorBlock);
        move(mirror_[block].get() + off, done, k);
        pos += k;
        done += k;
    }
}

void ByteFile::mirror_in(int64_t at, const unsigned char* src, uint32_t n) {
    each_block(at, n, [src](unsigned char* m, size_t done, size_t k) { std::memcpy(m, src + done, k); });
}

void ByteFile::mirror_out(int64_t at, unsigned char* dst, uint32_t n) {
    each_block(at, n, [dst](unsigned char* m, size_t done, size_t k) { std::memcpy(dst + done, m, k); });
}

// A write that moves only part of its bytes (a disk that runs full midway,
// a file size limit) is taken back, so that the file holds only whole
// records: the file is cut back to where it ended, and what the write put
// over older bytes is put back from the mirror.  So is a write that an
// interrupt ends midway.
class ByteFile::TakeBack {
  public:
    TakeBack(ByteFile& file, int64_t at) : file_(file), at_(at) {}
    ~TakeBack() {
        if (moved > 0 && !whole) file_.take_back(at_, moved);
    }
    TakeBack(const TakeBack&) = delete;
    TakeBack& operator=(const TakeBack&) = delete;
    uint32_t moved = 0;
    bool whole = false;

  private:
    ByteFile& file_;
    int64_t at_;
};

uint32_t ByteFile::write_direct(const unsigned char* src, uint32_t n) {
    const int64_t at = pos_;
    TakeBack undo(*this, at);
    put_at(at, src, n, undo.moved);
    if (undo.moved < n) return 0;
    undo.whole = true;
    // The mirror stays equal to the file; a gap before the write reads as
    // zeros, as the file's hole does.
    mirror_in(at, src, n);
    pos_ = at + n;
    size_ = std::max(size_, pos_);
    return n;
}

void ByteFile::take_back(int64_t at, uint32_t moved) {
    // The repair is finished even when an interrupt is due; its own
    // failures change nothing of what is reported.
    InterruptGuard hold;
    const int saved = errno;
    const int64_t end = at + moved;
    if (at < size_) {
        const auto over = static_cast<uint32_t>(std::min(end, size_) - at);
        std::vector<unsigned char> old(over);
        mirror_out(at, old.data(), over);
        uint32_t done = 0;
        int error = 0;
        transfer([&](uint32_t off, uint32_t k) {
            return sys::calls.pwrite(fd_, old.data() + off, k, at + off);
        }, over, error, g_stats.writes, done);
    }
    if (end > size_) sys::again([&] { return sys::calls.ftruncate(fd_, size_); });
    errno = saved;
}

void ByteFile::sys_seek(int64_t pos) {
    if (!check_open()) return;
    if (pos < 0) return fail(EINVAL, false);
    pos_ = pos;
}

int64_t ByteFile::position() {
    if (!check_open()) return 0;
    return pos_;
}

int64_t ByteFile::sys_size() {
    if (!check_open()) return 0;
    if (!flush()) return 0;
    return size_;
}

void ByteFile::write_out() {
    if (!check_open()) return;
    flush();
}

void ByteFile::sync() {
    if (!check_open()) return;
    if (!flush()) return;
    // Room reserved beyond the end goes back to the disk: the file keeps
    // only the blocks its bytes need.
    if (reserved_ > size_ && sys::again([&] { return sys::calls.ftruncate(fd_, size_); }) != 0)
        return fail(errno, true);
    reserved_ = std::min(reserved_, size_);
    if (sys::again([&] { return sys::calls.fsync(fd_); }) != 0 && errno != EINVAL)
        fail(errno, true);
}

void ByteFile::sys_close() {
    if (!check_open()) return;
    bool flushed = flush();
    const int fd = fd_;
    drop_descriptor();
    const int close_error = sys::close_file(fd);
    if (!flushed) return;
    if (close_error) fail(close_error, true);
}

void ByteFile::close_quietly() {
    if (fd_ < 0) return;
    // A clean-up runs to its end, and may run while the run is ending.
    InterruptGuard hold;
    uint16_t keep = g_ioresult;
    flush();
    sys::release(fd_);
    drop_descriptor();
    g_ioresult = keep;
}

}  // namespace host
