/*
 * Gives the tests scratch directories and runs the whole program, either inside the test process
 * or as a separate one. The in-process helpers fill a host::Config and end in the one `run` that
 * calls driver::zorbjoin with the output directed into the Result. run_in also changes the current
 * directory through InDir; that directory belongs to the whole process, so such runs must not
 * overlap in threads. run_binary goes through a Running instead and leaves this process's
 * directory alone.
 */
#include "support/testenv.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

#include "driver/program.h"
#include "host/fastpaths.h"

namespace fs = std::filesystem;

namespace testenv {

namespace {

// ZORB_FAST_PATHS=off runs the tests with every fast path of the program
// off, the plain way, which must give the same results.
const bool g_fast_paths_read = [] {
    // The initialiser does the work and the variable only gives it a place to run. When the
    // setting is absent or is anything but "off", the fast paths stay as they are.
    const char* set = std::getenv("ZORB_FAST_PATHS");
    if (set != nullptr && std::string_view(set) == "off") host::set_all_fast_paths(false);
    return true;
}();

}  // namespace

TempDir::TempDir() {
    // A new name of random letters, open to this user alone.
    static std::mt19937_64 random(std::random_device{}() ^
                                  static_cast<uint64_t>(std::chrono::steady_clock::now()
                                                            .time_since_epoch()
                                                            .count()));
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const fs::path top = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "zorbtest-";
        // sizeof counts the closing NUL too: 37 - 1 leaves the 36 letters and digits to draw from.
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        std::error_code ec;
        // create_directory gives false for a name already taken as well as for an error; either
        // way another name is tried, and after 100 failures the constructor throws.
        if (!fs::create_directory(top / name, ec)) continue;
        fs::permissions(top / name, fs::perms::owner_all, fs::perm_options::replace, ec);
        path_ = utf8(top / name);
        return;
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    // The file system calls report through ec instead of throwing, since an exception that leaves
    // a destructor ends the process.
    std::error_code ec;
    // Give back any write bit a test took away, so that everything goes.
    for (auto it = fs::recursive_directory_iterator(native(path_), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(native(path_), ec);
}

std::string TempDir::at(const std::string& name) const { return path_ + "/" + name; }

void TempDir::write(const std::string& name, const std::string& bytes) const {
    put_file(at(name), bytes);
}

void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(native(path), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open shows here as well, because write does nothing on a stream that has already
    // failed.
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream f(native(at(name)), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + at(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool TempDir::exists(const std::string& name) const { return fs::exists(native(at(name))); }

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(native(path_))) names.push_back(utf8(e.path().filename()));
    // directory_iterator promises no order; sorting lets a test compare the whole list.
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
    // The program writes into r while it runs, so r must stay in place until zorbjoin returns. An
    // output the caller had set is replaced.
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

Result run_binary(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input, const std::vector<std::string>& env) {
    Running running(args, cwd, input, env);
    // Returns as soon as the program ends. Should the hour run out, the code stays -1 and the
    // destructor of `running` kills the program.
    running.wait_for(std::chrono::hours(1));
    return Result{running.code(), running.out()};
}

std::string lf_lines(const std::string& out) {
#ifdef _WIN32
    std::string lf;
    // "a\r\nb\n" becomes "a\nb<no CR>\n": a CR directly before LF is dropped, a LF without one is
    // marked, and a CR anywhere else is kept.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) lf += "<no CR>";
        lf += out[i];
    }
    return lf;
#else
    return out;
#endif
}

uint16_t word16le(const std::string& bytes, size_t at) {
    // The bytes 0x34 0x12 give 0x1234. The casts to unsigned char keep a byte such as 0x80 from
    // being sign-extended into the high half. Both `at` and `at + 1` must lie inside `bytes`.
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::vector<std::string> temporaries(const TempDir& dir) {
    std::vector<std::string> found;
    for (const std::string& name : dir.list())
        if (name.starts_with("zrbjlib.") && name.ends_with(".tmp")) found.push_back(name);
    return found;
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace testenv
