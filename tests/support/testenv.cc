#include "support/testenv.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
    std::ofstream f(at(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + at(name));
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

Result run(host::Config config) {
    Result r;
    if (!config.input) config.input = std::string();
    config.output = &r.out;
    r.code = driver::zorbjoin(std::move(config));
    return r;
}

Result run_args(const std::vector<std::string>& args) {
    host::Config config;
    config.args = args;
    return run(std::move(config));
}

Running::Running(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& input, const std::vector<std::string>& env) {
    io_.write("stdin", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, io_.at("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, io_.at("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::string binary = fs::absolute(ZORBJOIN_BINARY).string();
    std::vector<std::string> words = args;
    std::vector<char*> argv{binary.data()};
    for (std::string& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = env;
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

Running::~Running() {
    if (code_ >= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool Running::wait_for(std::chrono::milliseconds limit) {
    if (code_ >= 0) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Running::out() const { return io_.read("stdout"); }

Result run_binary(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input, const std::vector<std::string>& env) {
    Running running(args, cwd, input, env);
    running.wait_for(std::chrono::hours(1));
    return Result{running.code(), running.out()};
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace testenv
