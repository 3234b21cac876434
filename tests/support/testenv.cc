#include "support/testenv.h"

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
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver/program.h"

namespace fs = std::filesystem;

namespace testenv {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zorbtest-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back any write bit a test took away, so that everything goes.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string& name) const { return path_ + "/" + name; }

void TempDir::write(const std::string& name, const std::string& bytes) const {
    put_file(at(name), bytes);
}

void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream f(at(name), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + at(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool TempDir::exists(const std::string& name) const { return fs::exists(at(name)); }

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

InDir::InDir(const std::string& dir) : saved_(fs::current_path().string()) {
    fs::current_path(dir);
}

InDir::~InDir() {
    std::error_code ec;
    fs::current_path(saved_, ec);
}

Result run(host::Config config) { return run(std::move(config), driver::standard_phases()); }

Result run(host::Config config, const driver::Phases& phases) {
    Result r;
    if (!config.input) config.input = std::string();
    config.output = &r.out;
    r.code = driver::zorbjoin(std::move(config), phases);
    return r;
}

Result run_args(const std::vector<std::string>& args) {
    host::Config config;
    config.args = args;
    return run(std::move(config));
}

Result run_in(const std::string& dir, host::Config config) {
    InDir in(dir);
    return run(std::move(config));
}

Result run_in(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& input) {
    host::Config config;
    config.args = args;
    config.environment = env;
    config.input = input;
    return run_in(dir, std::move(config));
}

Result run_in(const std::string& dir, const std::vector<std::string>& args,
              const driver::Phases& phases) {
    host::Config config;
    config.args = args;
    InDir in(dir);
    return run(std::move(config), phases);
}

Running::Running(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& input, const std::vector<std::string>& env)
    : Running(args, cwd, Start{.input = input, .env = env}) {}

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

    std::string binary =
        fs::absolute(start.program.empty() ? std::string(ZORBJOIN_BINARY) : start.program).string();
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
        lower.rlim_cur = std::min<rlim_t>(*l.value, l.saved.rlim_max);
        l.set = ::setrlimit(l.resource, &lower) == 0;
    }
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    for (Limit& l : limits)
        if (l.set) ::setrlimit(l.resource, &l.saved);
    for (size_t i = 0; i < start.ignored.size(); ++i) ::sigaction(start.ignored[i], &kept[i], nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1]})
        if (fd >= 0) ::close(fd);
    if (rc != 0) {
        close_input();
        close_output();
        throw std::runtime_error("cannot start " + binary);
    }
}

Running::~Running() {
    close_input();
    close_output();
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
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        // Short pauses first, so that a quick end is seen quickly.
        std::this_thread::sleep_for(pause);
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
    while (done < bytes.size()) {
        ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error == EPIPE && !sigismember(&saved, SIGPIPE)) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipe, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return error == 0;
}

void Running::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::string Running::read_output(size_t n) {
    std::string got(n, '\0');
    ssize_t r = -1;
    while (output_ >= 0 && (r = ::read(output_, got.data(), n)) < 0 && errno == EINTR) {
    }
    got.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return got;
}

void Running::close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

Result run_binary(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input, const std::vector<std::string>& env) {
    Running running(args, cwd, input, env);
    running.wait_for(std::chrono::hours(1));
    return Result{running.code(), running.out()};
}

uint16_t word16le(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::vector<std::string> temporaries(const TempDir& dir) {
    std::vector<std::string> found;
    for (const std::string& name : dir.list())
        if (name.starts_with("zrbjlib.") && name.ends_with(".tmp")) found.push_back(name);
    return found;
}

namespace {
constexpr uid_t kNobody = 65534;
}

void give_to_plain_user(const std::string& path) {
    if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error("cannot give " + path + " to nobody");
}

int as_plain_user(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                                 ::setuid(kNobody) != 0))
            ::_exit(127);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

Terminal::Terminal(int fd) : fd_(fd) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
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
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace testenv
