// Loaded into a run of the built program (LD_PRELOAD) by the moments test:
// before and after each fsync, linkat, rename and unlink the run makes, it
// tells the test what it is about to do or has done, as one message on the
// socket whose descriptor ZORBSHIM_FD names, and waits for the test's answer.
// The test can so send its signal at exactly that moment.  Without
// ZORBSHIM_FD every call goes straight through.
//
// Built without the sanitizers, so that it needs no runtime of its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int channel() {
    static const int fd = [] {
        const char* value = std::getenv("ZORBSHIM_FD");
        return value ? std::atoi(value) : -1;
    }();
    return fd;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

const char* base(const char* path) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    return slash && slash[1] ? slash + 1 : path ? path : "";
}

// Reports "<when> <op> <name>" and waits for the answer; errno is kept.
void meet(const char* when, const char* op, const char* name) {
    const int fd = channel();
    if (fd < 0) return;
    const int saved = errno;
    char message[512];
    const int n = std::snprintf(message, sizeof message, "%s %s %s", when, op, base(name));
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof message - 1);
    ssize_t sent = -1;
    do {
        sent = ::send(fd, message, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    char answer = 0;
    // A signal that comes while waiting is the point: the handler has run
    // and the wait goes on.
    while (sent >= 0 && ::recv(fd, &answer, 1, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    meet("before", "fsync", target);
    const int result = real(fd);
    meet("after", "fsync", target);
    return result;
}

extern "C" int linkat(int fromdir, const char* from, int todir, const char* to,
                      int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    meet("before", "linkat", to);
    const int result = real(fromdir, from, todir, to, flags);
    meet("after", "linkat", to);
    return result;
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    meet("before", "rename", to);
    const int result = real(from, to);
    meet("after", "rename", to);
    return result;
}

extern "C" int unlink(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("unlink");
    meet("before", "unlink", path);
    const int result = real(path);
    meet("after", "unlink", path);
    return result;
}
