// The byte files' opening and creating on Windows, and the transfers
// beneath their buffers.
#include <algorithm>
#include <cerrno>

#include "host/files.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/system.h"
#include "host/windows/syscalls.h"

namespace host {

namespace {

// Other programs may read, write, rename and delete a file this one holds,
// as they may on POSIX: the library is renamed over an older one.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OVERLAPPED at_offset(int64_t at) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    return o;
}

// A whole transfer of n bytes at `at` in as many calls as it takes; the
// handles are synchronous, so each call is done when it returns.
template <typename Call>
uint32_t transfer(Call call, uint32_t n, int64_t at, int& error, uint64_t& counter) {
    uint32_t done = 0;
    error = 0;
    while (done < n) {
        ++counter;
        DWORD moved = 0;
        OVERLAPPED o = at_offset(at + done);
        if (!sys::again([&] { return call(done, n - done, &moved, &o); })) {
            // Reading at or past the end finds nothing: no failure.
            if (::GetLastError() != ERROR_HANDLE_EOF) error = sys::last_error();
            break;
        }
        if (moved == 0) break;
        done += moved;
    }
    return done;
}

}  // namespace

uint32_t system::read_at(int fd, unsigned char* dst, uint32_t n, int64_t at, int& error,
                         uint64_t& calls) {
    const HANDLE h = sys::handle_of(fd);
    return transfer(
        [&](uint32_t off, uint32_t k, DWORD* got, OVERLAPPED* o) {
            return sys::calls.ReadFile(h, dst + off, k, got, o);
        },
        n, at, error, calls);
}

uint32_t system::write_at(int fd, const unsigned char* src, uint32_t n, int64_t at, int& error,
                          uint64_t& calls) {
    const HANDLE h = sys::handle_of(fd);
    return transfer(
        [&](uint32_t off, uint32_t k, DWORD* put, OVERLAPPED* o) {
            return sys::calls.WriteFile(h, src + off, k, put, o);
        },
        n, at, error, calls);
}

int system::truncate(int fd, int64_t size) {
    const HANDLE h = sys::handle_of(fd);
    LARGE_INTEGER to{};
    to.QuadPart = size;
    if (!sys::again([&] { return sys::calls.SetFilePointerEx(h, to, nullptr, FILE_BEGIN); }))
        return sys::last_error();
    return sys::again([&] { return sys::calls.SetEndOfFile(h); }) ? 0 : sys::last_error();
}

// A handle that cannot be flushed (EINVAL) has nothing to put on the disk.
int system::sync(int fd) {
    const HANDLE h = sys::handle_of(fd);
    if (sys::again([&] { return sys::calls.FlushFileBuffers(h); })) return 0;
    const int error = sys::last_error();
    return error == EINVAL ? 0 : error;
}

// The system writes a file's pages out by itself; there is no call to
// start them on their way.
void system::start_writing(int, int64_t, int64_t) {}

int system::close(int fd) { return sys::close_file(fd); }

void system::release(int fd) { sys::release(fd); }

// The name as written is tried first: the file system finds it whatever
// its case.  Only a name that is not there as written is resolved, which
// finds it as written again unless the services in use answer otherwise.
void ByteFile::sys_open_read() {
    poll_interrupt();
    close_quietly();
    set_ioresult(0);
    const std::string& written = path_.empty() ? name_ : path_;
    constexpr DWORD kAccess = GENERIC_READ;
    std::string path = written;
    int error = 0;
    int fd = sys::open_file(path, kAccess, kShareAll, OPEN_EXISTING, error);
    if (fd < 0 && not_there(error)) {
        const int missing = error;
        int failure = 0;
        path = resolve(written, failure, path_.empty() ? Last::missing : Last::own);
        if (failure) return fail(failure, false);
        if (path == written) error = missing;
        else fd = sys::open_file(path, kAccess, kShareAll, OPEN_EXISTING, error);
    }
    if (fd < 0) {
        set_ioresult(open_code(path, error));
        return;
    }
    system::Descriptor kept(fd);
    const HANDLE h = sys::handle_of(fd);
    // A directory does not open without backup semantics; a device, a pipe
    // or the console is no disk file.
    const bool disk = sys::calls.GetFileType(h) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info{};
    if (disk && !sys::calls.GetFileInformationByHandle(h, &info)) return fail(sys::last_error(), false);
    const Opened file{info.dwVolumeSerialNumber,
                      uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
                      info.dwFileAttributes,
                      0,
                      0,
                      static_cast<long long>(uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                             info.ftLastWriteTime.dwLowDateTime)};
    const int64_t size =
        static_cast<int64_t>(uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
    open_as(kept.hand_on(), path, file, size,
            disk && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY));
}

void ByteFile::open_as(int fd, const std::string& path, const Opened& file, int64_t size,
                       bool regular) {
    // The modules of a file are read where the catalogue found them, so the
    // file must be there to be read again: a directory, a pipe or a device
    // cannot be an object file.
    if (!regular) {
        system::release(fd);
        set_ioresult(5);
        return;
    }
    adopt(fd, size, false, false, false);
    opened_ = path;
    file_ = file;
}

// No handle is kept aside here: an open costs what a check that the name
// still names the same file would.  A file read only is closed as a parked
// one is, with nothing to report.
void ByteFile::park() {
    set_ioresult(0);
    if (fd_ < 0 || writable_ || opened_.empty()) return close();
    system::release(fd_);
    drop_descriptor();
}

void close_parked() {}

bool parked_any() { return false; }

void ByteFile::sys_create(bool writethrough) {
    std::string path;
    if (!begin_open(path)) return;
    forget_listings();
    int error = 0;
    int fd = sys::open_file(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_ALWAYS, error);
    if (fd < 0) {
        set_ioresult(open_code(path, error));
        return;
    }
    adopt(fd, 0, true, writethrough, false);
}

// Windows has no files without a name: the named creation does it.
void ByteFile::sys_create_unnamed() { sys_create(false); }

// A file made by create_unnamed has its name already.
void ByteFile::sys_link() {
    if (!check_open()) return;
}

// No reservation without writing: the bytes are written out, so that a
// full disk shows here all the same.
void ByteFile::sys_reserve() {
    if (!check_open()) return;
    flush();
}

}  // namespace host
