// The faulty system calls of a POSIX system: each fails as the armed fault
// says, and hands on to the system's own otherwise.
#include <sys/stat.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include "host/faults/calls.h"
#include "host/posix/syscalls.h"

namespace host::faults {

namespace {
// The calls the faulty ones hand on to.
sys::Calls g_next;

// A call of kind `kind` cut short by a signal.
bool interrupted(unsigned kind) {
    if (!cut_short(kind)) return false;
    errno = EINTR;
    return true;
}

// A call the fault on operation `op` refuses with its error.
bool refusing(Op op) {
    if (!refused(op)) return false;
    errno = g_armed->fault->error;
    return true;
}

template <typename R>
R failure() {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return R(-1);
}

// A call of the table that a signal may cut short and that otherwise goes
// on to the system's own.
template <unsigned Kind, auto Member, typename Signature>
struct Faulty;

template <unsigned Kind, auto Member, typename R, typename... A>
struct Faulty<Kind, Member, R (*)(A...)> {
    static R call(A... a) {
        if (interrupted(Kind)) return failure<R>();
        return (g_next.*Member)(a...);
    }
};

template <unsigned Kind, auto Member>
constexpr auto faulty =
    Faulty<Kind, Member, std::remove_reference_t<decltype(std::declval<sys::Calls&>().*Member)>>::call;

// A close cut short by a signal has still closed the descriptor.
int faulty_close(int fd) {
    if (!interrupted(1)) return g_next.close(fd);
    g_next.close(fd);
    errno = EINTR;
    return -1;
}

int faulty_closedir(DIR* dir) {
    if (!interrupted(19)) return g_next.closedir(dir);
    g_next.closedir(dir);
    errno = EINTR;
    return -1;
}

// A write the disk may tear: it takes part of the bytes, then has no more
// room.  Returns the count of bytes to hand on, or -1 with errno set.
ssize_t tearing(size_t n) {
    size_t share = 0;
    int error = 0;
    if (!torn(n, share, error)) return static_cast<ssize_t>(n);
    if (error == 0) return static_cast<ssize_t>(share);
    errno = error;
    return -1;
}

ssize_t faulty_write(int fd, const void* buf, size_t n) {
    if (interrupted(3)) return -1;
    const ssize_t k = tearing(n);
    return k < 0 ? -1 : g_next.write(fd, buf, static_cast<size_t>(k));
}

ssize_t faulty_pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (interrupted(5)) return -1;
    const ssize_t k = tearing(n);
    return k < 0 ? -1 : g_next.pwrite(fd, buf, static_cast<size_t>(k), at);
}

// A reservation that the fault refuses in its first call.
int faulty_fallocate(int fd, int mode, off_t at, off_t n) {
    if (interrupted(10) || refusing(Op::reserve)) return -1;
    return g_next.fallocate(fd, mode, at, n);
}

// A sync of a file or a directory that the fault refuses in its first call.
int faulty_fsync(int fd) {
    if (interrupted(12) || refusing(Op::sync) || refusing(Op::dirsync)) return -1;
    return g_next.fsync(fd);
}

using C = sys::Calls;

const C kFaulty = {
    faulty<0, &C::open>,      faulty_close,          faulty<2, &C::read>,
    faulty_write,             faulty<4, &C::pread>,  faulty_pwrite,
    faulty<6, &C::fstat>,     faulty<7, &C::stat>,   faulty<8, &C::lstat>,
    faulty<9, &C::faccessat>, faulty_fallocate,      faulty<11, &C::ftruncate>,
    faulty_fsync,    faulty<13, &C::sync_file_range>,
    faulty<14, &C::linkat>,   faulty<15, &C::rename>, faulty<16, &C::unlink>,
    faulty<17, &C::fdopendir>, faulty<18, &C::readdir>, faulty_closedir,
    faulty<20, &C::flock>,    faulty<21, &C::ppoll>,
    // The console's calls are never failed.
    [](int fd) { return g_next.isatty(fd); },
    [](int fd, termios* t) { return g_next.tcgetattr(fd, t); },
    [](int fd, int when, const termios* t) { return g_next.tcsetattr(fd, when, t); },
};

}  // namespace

void put_calls_in_place() {
    g_next = sys::calls;
    sys::calls = kFaulty;
}

void put_calls_back() { sys::calls = g_next; }

}  // namespace host::faults
