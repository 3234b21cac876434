#include "host/posix/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>

#include "host/files.h"

namespace host::sys {

namespace {

#ifdef ZORB_PLAIN_POSIX
// What the calls only Linux has do where they are missing: a reservation
// and a write-out hint the file system does not offer, and a wait built on
// pselect, which lets the same signals through as ppoll.
int no_fallocate(int, int, off_t, off_t) {
    errno = EOPNOTSUPP;
    return -1;
}
int no_sync_file_range(int, off_t, off_t, unsigned) { return 0; }
int pselect_poll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    int top = -1;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].events & POLLIN) FD_SET(fds[i].fd, &in);
        if (fds[i].events & POLLOUT) FD_SET(fds[i].fd, &out);
        top = std::max(top, fds[i].fd);
    }
    const int ready = ::pselect(top + 1, &in, &out, nullptr, timeout, mask);
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
        fds[i].revents = 0;
        if (FD_ISSET(fds[i].fd, &in)) fds[i].revents |= POLLIN;
        if (FD_ISSET(fds[i].fd, &out)) fds[i].revents |= POLLOUT;
    }
    return ready;
}
#endif

const Calls kSystem = {
    // open(2) takes its mode as a variadic argument.
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::close,
    ::read,
    ::write,
    ::pread,
    ::pwrite,
    ::fstat,
    ::stat,
    ::lstat,
    ::faccessat,
#ifdef ZORB_PLAIN_POSIX
    no_fallocate,
#else
    ::fallocate,
#endif
    ::ftruncate,
    ::fsync,
#ifdef ZORB_PLAIN_POSIX
    no_sync_file_range,
#else
    ::sync_file_range,
#endif
    ::linkat,
    ::rename,
    ::unlink,
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::flock,
#ifdef ZORB_PLAIN_POSIX
    pselect_poll,
#else
    ::ppoll,
#endif
    ::isatty,
    ::tcgetattr,
    ::tcsetattr,
};

}  // namespace

Calls calls = kSystem;

const Calls& system_calls() { return kSystem; }

int wait(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    return calls.ppoll(fds, n, timeout, mask);
}

int open_file(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        const int fd = again([&] { return calls.open(path.c_str(), flags, mode); });
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !parked_any()) return fd;
        close_parked();
    }
}

int close_file(int fd) {
    if (calls.close(fd) == 0) return 0;
    // On this system a close cut short by a signal has released the
    // descriptor: it is not repeated.
    if (errno != EINTR) return errno;
    poll_interrupt();
    return 0;
}

void release(int fd) {
    const int saved = errno;
    calls.close(fd);
    errno = saved;
}

int lookup(const std::string& path) {
    struct stat st {};
    return again([&] { return calls.lstat(path.c_str(), &st); }) == 0 ? 0 : errno;
}

}  // namespace host::sys
