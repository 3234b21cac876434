/*
 * Reads a file byte by byte from a buffer refilled in chunks. The public methods go through
 * services(), where a wrapper can step in, and the sys_ methods do the work. A negative fd_ means
 * closed, and next_ is the index of the next unread byte in buf_.
 */
#include "host/textfile.h"

#include <cerrno>
#include <utility>

#include "host/files.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/services.h"
#include "host/system.h"

namespace host {

namespace {

constexpr size_t kChunk = 4096;

}  // namespace

TextFile::~TextFile() { close_quietly(); }

TextFile::TextFile(TextFile&& other) noexcept { *this = std::move(other); }

TextFile& TextFile::operator=(TextFile&& other) noexcept {
    if (this == &other) return *this;
    // Frees the descriptor held so far, which would leak once fd_ is overwritten; the source gets
    // -1, so its destructor closes nothing.
    close_quietly();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    next_ = std::exchange(other.next_, 0);
    other.buf_.clear();
    return *this;
}

void TextFile::open(const std::string& name) { services().open(*this, name); }
bool TextFile::get(unsigned char& c) { return services().get(*this, c); }
void TextFile::close() { services().close(*this); }


bool TextFile::begin_open(const std::string& name, std::string& path) {
    poll_interrupt();
    close_quietly();
    set_ioresult(0);
    name_ = name;
    buf_.clear();
    next_ = 0;
    int error = 0;
    path = resolve(name, error);
    if (error) set_ioresult(dos_code(error));
    return error == 0;
}

bool TextFile::sys_get(unsigned char& c) {
    poll_interrupt();
    set_ioresult(0);
    if (fd_ < 0) {
        set_ioresult(103);
        return false;
    }
    if (next_ >= buf_.size()) {
        buf_.resize(kChunk);
        // May return fewer bytes than asked: after 10, buf_ shrinks to 10 and the eleventh get
        // reads again. At 0, the end of the file, get returns false with ioresult still 0; a
        // negative count sets it from errno.
        long got = wait_read(fd_, buf_.data(), buf_.size());
        if (got <= 0) {
            buf_.clear();
            next_ = 0;
            if (got < 0) set_ioresult(dos_code(errno, false));
            return false;
        }
        buf_.resize(static_cast<size_t>(got));
        next_ = 0;
    }
    c = buf_[next_++];
    return true;
}

void TextFile::sys_close() {
    set_ioresult(0);
    if (fd_ < 0) {
        set_ioresult(103);
        return;
    }
    // fd_ becomes -1 even if the close fails, so the destructor does not close the same number
    // twice.
    const int error = system::close(std::exchange(fd_, -1));
    buf_.clear();
    next_ = 0;
    if (error) set_ioresult(dos_code(error, false));
}

void TextFile::close_quietly() {
    if (fd_ < 0) return;
    system::release(fd_);
    fd_ = -1;
    buf_.clear();
    next_ = 0;
}

}  // namespace host
