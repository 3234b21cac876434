#include "host/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/fastpaths.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/services.h"
#include "host/system.h"

namespace host {

namespace {

uint16_t g_ioresult = 0;
IoStats g_stats;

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

bool ByteFile::begin_open(std::string& path) {
    poll_interrupt();
    close_quietly();
    set_ioresult(0);
    int error = 0;
    path = resolve(path_.empty() ? name_ : path_, error, path_.empty() ? Last::lookup : Last::own);
    if (error) fail(error, false);
    return error == 0;
}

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

void ByteFile::drop_descriptor() {
    fd_ = -1;
    buf_.clear();
    mirror_ = std::vector<std::unique_ptr<unsigned char[]>>();
    dirty_lo_ = dirty_hi_ = 0;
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
        // Every byte of the file went through this handle.  Without the
        // copy, straight from the file: the buffer's window is not kept
        // up to date by writes through.
        if (!fast_paths().read_copy) {
            const uint32_t got = get_at(pos_, dst, n);
            pos_ += got;
            return got;
        }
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
    if (bufsize_ > kUsualBuffer) return append(src, n);
    int64_t end = start_ + static_cast<int64_t>(buf_.size());
    if (pos_ >= start_ && pos_ <= end && (pos_ - start_) + n <= static_cast<int64_t>(kUsualBuffer)) {
        into_buffer(src, n);
    } else {
        if (!flush()) return 0;
        if (n >= kUsualBuffer) return write_large(src, n);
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
            system::start_writing(fd_, start_, static_cast<int64_t>(bufsize_));
            start_ += static_cast<int64_t>(bufsize_);
            buf_.clear();
        }
    }
    return total;
}

void ByteFile::set_buffer(size_t bytes) { bufsize_ = std::max(bytes, kUsualBuffer); }

void ByteFile::reserve() { services().reserve(*this); }

uint32_t ByteFile::get_at(int64_t at, unsigned char* dst, uint32_t n) {
    int error = 0;
    const uint32_t done = system::read_at(fd_, dst, n, at, error, g_stats.reads);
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
    done = system::write_at(fd_, src, n, at, error, g_stats.writes);
    // A write that moved less and said nothing found the disk full.
    if (done < n) g_ioresult = error ? dos_code(error, true) : 101;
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
        int error = 0;
        system::write_at(fd_, old.data(), over, at, error, g_stats.writes);
    }
    if (end > size_) system::truncate(fd_, size_);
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

void ByteFile::sync() { services().sync(*this); }

void ByteFile::sys_sync() {
    if (!check_open()) return;
    if (!flush()) return;
    // Room reserved beyond the end goes back to the disk: the file keeps
    // only the blocks its bytes need.
    if (reserved_ > size_) {
        if (const int error = system::truncate(fd_, size_)) return fail(error, true);
    }
    reserved_ = std::min(reserved_, size_);
    if (const int error = system::sync(fd_)) fail(error, true);
}

void ByteFile::sys_close() {
    if (!check_open()) return;
    bool flushed = flush();
    const int fd = fd_;
    drop_descriptor();
    const int close_error = system::close(fd);
    if (!flushed) return;
    if (close_error) fail(close_error, true);
}

void ByteFile::close_quietly() {
    if (fd_ < 0) return;
    // A clean-up runs to its end, and may run while the run is ending.
    InterruptGuard hold;
    uint16_t keep = g_ioresult;
    flush();
    system::release(fd_);
    drop_descriptor();
    g_ioresult = keep;
}

}  // namespace host
