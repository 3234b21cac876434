// The system calls of the host's services, all through one table, so that
// the fault wrapper (host/faults.h) can put a function of its own in the
// place of any of them and fail it the way the system does: cut short by a
// signal, moving only part of its bytes, or refusing.  Nothing outside
// host/ calls them.
//
// Every call is made through `again`, which repeats a call that a signal
// cut short (EINTR), unless the signal is an interrupt that is due: then the
// run ends there, with exit code 255 and nothing more printed.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <string>

#include "host/platform.h"

namespace host::sys {

struct Calls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t at);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t at);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*faccessat)(int dirfd, const char* path, int mode, int flags);
    int (*fallocate)(int fd, int mode, off_t at, off_t n);
    int (*ftruncate)(int fd, off_t size);
    int (*fsync)(int fd);
    int (*sync_file_range)(int fd, off_t at, off_t n, unsigned flags);
    int (*linkat)(int fromdir, const char* from, int todir, const char* to, int flags);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    DIR* (*fdopendir)(int fd);
    dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*flock)(int fd, int operation);
    int (*ppoll)(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask);
    int (*isatty)(int fd);
    int (*tcgetattr)(int fd, termios* t);
    int (*tcsetattr)(int fd, int when, const termios* t);
};

/// True where the build uses the calls only Linux has (unnamed files and
/// their linking through /proc, sync_file_range, fallocate, ppoll); the
/// plain POSIX build puts portable ones in their place.
#ifdef ZORB_PLAIN_POSIX
inline constexpr bool kLinuxExtras = false;
#else
inline constexpr bool kLinuxExtras = true;
#endif

/// The calls in use: the system's own, unless a test has put others in the
/// place of some.
extern Calls calls;
/// The system's own calls.
const Calls& system_calls();

/// Runs `call` (a system call returning -1 on failure) until no signal cuts
/// it short.  A signal that is an interrupt due ends the run right there.
template <typename Call>
auto again(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
        poll_interrupt();
    }
}

/// Waits as ppoll(2) does, the signals of `mask` let through only while it
/// waits.
int wait(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask);

/// Opens `path` as open(2) does, again after a signal.  At the limit of
/// open files the descriptors the program put aside (ByteFile::park) give
/// way first.  Returns the descriptor, or -1 with errno set.
int open_file(const std::string& path, int flags, mode_t mode = 0);

/// Closes a descriptor of an operation; a close cut short by a signal has
/// still released it.  Returns 0 or the error.
int close_file(int fd);

/// Closes a descriptor in a clean-up: no error is of interest and nothing
/// ends the run here.
void release(int fd);

/// Whether `path` names an entry as written (lstat): 0 when it does, the
/// POSIX error otherwise (ENOENT or ENOTDIR when it is not there).
int lookup(const std::string& path);

}  // namespace host::sys
