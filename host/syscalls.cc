#include "host/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/files.h"

namespace host::sys {

namespace {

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
    ::fallocate,
    ::ftruncate,
    ::fsync,
    ::sync_file_range,
    ::linkat,
    ::rename,
    ::unlink,
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::flock,
    ::ppoll,
};

}  // namespace

Calls calls = kSystem;

const Calls& system_calls() { return kSystem; }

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
