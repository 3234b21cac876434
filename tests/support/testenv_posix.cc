// The parts of the test helpers that only POSIX has: programs started with
// posix_spawn, runs as another user, pseudo-terminals.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/testenv.h"

namespace fs = std::filesystem;

namespace testenv {

// Gathers what the child needs in spawn actions and attributes, changes this process's own signal
// actions and limits only around posix_spawn, and puts them back straight after. Both belong to
// the whole process, so other threads are subject to them during that time.
Running::Running(const std::vector<std::string>& args, const std::string& cwd,
                 const Start& start) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, so that no other program started here
    // holds this run's ends open; dup2 gives the child its own.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (start.input_pipe) {
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        // This side keeps the write end; the read end is closed once the child has its copy.
        input_ = in[1];
    } else {
        io_.write("stdin", start.input);
        posix_spawn_file_actions_addopen(&actions, 0, io_.at("stdin").c_str(), O_RDONLY, 0);
    }
    if (start.output_pipe) {
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        output_ = out[0];
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, io_.at("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask, defaults;
    sigemptyset(&mask);
    for (int sig : start.blocked) sigaddset(&mask, sig);
    // Starts from every signal reset to its default action; the ignored ones are taken out below,
    // or the start would undo the ignoring.
    sigfillset(&defaults);
    // An ignored signal stays ignored across the start; this process ignores
    // it only while starting the child.
    std::vector<struct sigaction> kept(start.ignored.size());
    for (size_t i = 0; i < start.ignored.size(); ++i) {
        sigdelset(&defaults, start.ignored[i]);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(start.ignored[i], &ignore, &kept[i]);
    }
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The child changes to `cwd` before the binary is executed, so a relative name must be made
    // absolute against this process's directory first.
    std::string binary =
        fs::absolute(start.program.empty() ? std::string(ZORBJOIN_BINARY) : start.program).string();
    // argv and envp hold pointers into these writable copies, so `words` and `entries` must stay
    // alive and unchanged until posix_spawn returns.
    std::vector<std::string> words = args;
    std::vector<char*> argv{binary.data()};
    for (std::string& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = start.env;
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child inherits the limits; this process has them only while
    // starting the child.
    struct Limit {
        int resource;
        std::optional<uint64_t> value;
        rlimit saved{};
        bool set = false;
    };
    Limit limits[] = {{RLIMIT_FSIZE, start.filesize}, {RLIMIT_NOFILE, start.files}};
    for (Limit& l : limits) {
        if (!l.value || ::getrlimit(l.resource, &l.saved) != 0) continue;
        rlimit lower = l.saved;
        // Only the soft limit changes, capped at the hard one. The hard limit is left alone so
        // that the old soft limit can be put back without privileges.
        lower.rlim_cur = std::min<rlim_t>(*l.value, l.saved.rlim_max);
        l.set = ::setrlimit(l.resource, &lower) == 0;
    }
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    for (Limit& l : limits)
        if (l.set) ::setrlimit(l.resource, &l.saved);
    for (size_t i = 0; i < start.ignored.size(); ++i) ::sigaction(start.ignored[i], &kept[i], nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. With out[1] still open here, read_output would not meet
    // the end of the output; with in[0] open, a write to a program that has gone would not fail.
    for (int fd : {in[0], out[1]})
        if (fd >= 0) ::close(fd);
    // The destructor does not run for an object whose constructor throws, so this side's pipe ends
    // are closed here.
    if (rc != 0) {
        close_input();
        close_output();
        throw std::runtime_error("cannot start " + binary);
    }
}

Running::~Running() {
    close_input();
    close_output();
    // A code means that wait_for has already reaped the child, and its pid may by now belong to
    // another process, which must not be killed.
    if (code_ >= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool Running::wait_for(std::chrono::milliseconds limit) {
    if (code_ >= 0) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::chrono::microseconds pause(100);
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs. A child can be reaped only once, so the
        // outcome is kept in code_ and later calls return early.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 1009.
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            return true;
        }
        // Tested after waitpid, so that a limit of zero still looks once.
        if (std::chrono::steady_clock::now() >= until) return false;
        // Short pauses first, so that a quick end is seen quickly.
        std::this_thread::sleep_for(pause);
        // Doubles from 100 microseconds up to 3200, then stays at 5000.
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

std::string Running::out() const { return io_.read("stdout"); }

bool Running::write_input(const std::string& bytes) {
    if (input_ < 0) return false;
    // A reader that has gone must not end this process: SIGPIPE is held
    // back during the write and a pending one taken away.
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    size_t done = 0;
    int error = 0;
    // A pipe may take only part of the bytes, so `done` counts what has gone in. The write blocks
    // while the pipe is full and the program does not read.
    while (done < bytes.size()) {
        ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The pending signal is taken with a zero timeout before the old mask returns, or it would be
    // delivered at that moment. When the caller already had SIGPIPE blocked, it is left pending.
    if (error == EPIPE && !sigismember(&saved, SIGPIPE)) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipe, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return error == 0;
}

void Running::close_input() {
    if (input_ >= 0) ::close(input_);
    // The -1 makes a second call do nothing, as when the destructor follows a close made by the
    // test.
    input_ = -1;
}

std::string Running::read_output(size_t n) {
    std::string got(n, '\0');
    ssize_t r = -1;
    // Repeats only after an interrupting signal. One successful read may bring fewer than n bytes;
    // with output_ closed, r stays -1 and the result is empty.
    while (output_ >= 0 && (r = ::read(output_, got.data(), n)) < 0 && errno == EINTR) {
    }
    got.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return got;
}

void Running::close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

namespace {
constexpr uid_t kNobody = 65534;
}

bool writes_past_modes() { return ::geteuid() == 0; }

void give_to_plain_user(const std::string& path) {
    // Without root there is nothing to change, as as_plain_user then keeps this process's own
    // user.
    if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error("cannot give " + path + " to nobody");
}

int as_plain_user(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        // The groups go before the user: after setuid the process has no right left to change
        // them. If a step fails the child exits with 127 rather than run `body` with root's
        // privileges.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                                 ::setuid(kNobody) != 0))
            ::_exit(127);
        // Stays 126 when `body` throws. The child leaves by _exit, so exit handlers and buffered
        // output inherited from the parent are not run or written twice.
        int code = 126;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "as_plain_user: %s\n", e.what());
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status carries only the low 8 bits, so a `body` that returns 256 would arrive as 0;
    // its results must lie in 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

Terminal::Terminal(int fd) : fd_(fd) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // On each early return saved_ is still -1, so ready() is false and the destructor leaves fd_
    // untouched.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // The duplicate keeps the original file open for the destructor to put back. After the dup2,
    // fd_ itself holds the slave open, so the extra descriptor can go.
    saved_ = ::dup(fd_);
    ::dup2(slave, fd_);
    ::close(slave);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
}

Terminal::~Terminal() {
    if (saved_ >= 0) {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
}

std::string Terminal::written() const {
    std::string out;
    char buf[256];
    // The loop ends when the non-blocking master has nothing more to give. Bytes read are used up,
    // so a second call returns only what was written since the first.
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace testenv
