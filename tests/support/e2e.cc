#include "support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace e2e {

std::string buildtext(const std::string& out) {
    if (out.compare(0, kBanner.size(), kBanner) != 0) return "(no banner) " + out;
    std::string rest = out.substr(kBanner.size());
    return rest.substr(0, rest.find("\n--   ZORBJOIN "));
}

std::string library(const std::vector<modules::Module>& ms) {
    return modules::objectfile(ms, true);
}

Running::Running(const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env) {
    io_.write("stdin", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, io_.at("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, io_.at("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::string binary = std::filesystem::absolute(ZORBJOIN_BINARY).string();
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
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Running::out() const { return io_.read("stdout"); }

}  // namespace e2e
