// Helpers shared by the tests: temporary directories and whole-program runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "objbuilder/paths.h"

namespace driver {
struct Phases;
}

namespace testenv {

/// True where the build has the calls only Linux has: a library being
/// written has no name until it is complete (so a killed run leaves no
/// temporary library), and room is reserved ahead of the writes.
#if defined(ZORB_PLAIN_POSIX) || defined(_WIN32)
inline constexpr bool kLinuxExtras = false;
#else
inline constexpr bool kLinuxExtras = true;
#endif

/// A fresh directory under the system's temporary directory, removed with
/// everything in it at the end of its life.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    /// The full name of `name` inside the directory.
    std::string at(const std::string& name) const;
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    /// The entries of the directory, sorted.
    std::vector<std::string> list() const;

  private:
    std::string path_;
};

/// The names the tests handle are UTF-8 on every system, as the program's.
using modules::native;
using modules::utf8;

/// Writes `bytes` to the file of the full name `path`.
void put_file(const std::string& path, const std::string& bytes);

/// Makes `dir` the current directory while it lives.
class InDir {
  public:
    explicit InDir(const std::string& dir);
    ~InDir();
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

  private:
    std::string saved_;
};

struct Result {
    int code = -1;
    std::string out;
};

/// Runs the whole program in this process with `config` (its output is
/// captured; standard input is empty unless the config gives one), in the
/// current directory.
Result run(host::Config config);
/// The same with the program's phases replaced by `phases`.
Result run(host::Config config, const driver::Phases& phases);
/// The same with only arguments.
Result run_args(const std::vector<std::string>& args);
/// Runs the whole program in this process with `dir` as the current
/// directory while it runs (the one before is restored after it).
Result run_in(const std::string& dir, host::Config config);
/// The same with the arguments, the only environment entries it gets and
/// its standard input, as the built binary would be run in `dir`.
Result run_in(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, const std::string& input = "");
/// The same with only arguments and the program's phases replaced by `phases`.
Result run_in(const std::string& dir, const std::vector<std::string>& args,
              const driver::Phases& phases);

/// How a Running is started.
struct Start {
    std::string input{};             ///< the bytes of standard input, unless it is a pipe
    /// The program to run: the built zorbjoin unless another is given.
    std::string program{};
    std::vector<std::string> env{};  ///< the only environment entries it gets
    /// Standard input is a pipe that this side writes (write_input) and
    /// closes (close_input).
    bool input_pipe = false;
    /// Standard output is a pipe that this side reads (read_output) and
    /// closes (close_output).
    bool output_pipe = false;
    /// A limit on the size of the files it writes (RLIMIT_FSIZE), in bytes.
    std::optional<uint64_t> filesize{};
    /// A limit on the descriptors it may have open (RLIMIT_NOFILE).
    std::optional<uint64_t> files{};
    /// Signals it starts with ignored (as under nohup) or blocked.
    std::vector<int> ignored{};
    std::vector<int> blocked{};
};

/// The built zorbjoin binary running in the background in `cwd`, with the
/// given standard input and only the given environment entries.  It starts
/// with no signal blocked and every signal's default action, whatever this
/// process has set, but for what its Start says.  Killed and reaped when it is still running at the end
/// of its life.
class Running {
  public:
    Running(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& input = "", const std::vector<std::string>& env = {});
    Running(const std::vector<std::string>& args, const std::string& cwd, const Start& start);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits up to `limit` for the end; true when it has ended.
    bool wait_for(std::chrono::milliseconds limit);
    /// The exit code once it has ended (1000 + signal when killed).
    int code() const { return code_; }
    /// What it has printed so far (standard output not piped).
    std::string out() const;

    /// Writes to a piped standard input; false when the program no longer
    /// reads it.
    bool write_input(const std::string& bytes);
    /// Closes this side of a piped standard input: the program meets its end.
    void close_input();
    /// Reads up to `n` bytes of a piped standard output, waiting for the
    /// first; empty at its end.
    std::string read_output(size_t n);
    /// Closes this side of a piped standard output: the reader is gone.
    void close_output();

  private:
    TempDir io_;
    pid_t pid_ = -1;
    int code_ = -1;
    int input_ = -1;   // this side of a piped standard input
    int output_ = -1;  // this side of a piped standard output
    void* process_ = nullptr;  // the process handle (Windows)
};

/// Runs the built zorbjoin binary in `cwd` with the arguments, the given
/// standard input and environment entries (the only ones it gets).
Result run_binary(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input = "", const std::vector<std::string>& env = {});

/// The output of a built program with its lines ending in "\n": on
/// Windows each line ends in CR LF, and a line end without its CR is shown
/// as "<no CR>" so that a comparison fails.
std::string lf_lines(const std::string& out);

/// Runs `body` in a child process of a user without the privileges of root
/// (nobody, when this process runs as root; else this process's own user),
/// so that file permissions hold for it, and returns what `body` returns
/// (1000 + the signal when the child was killed).  What `body` touches must
/// be open to that user.
int as_plain_user(const std::function<int()>& body);

/// Whether this process may write a file whatever its mode says: root on
/// POSIX; nobody on Windows, where a read-only file is read-only for all.
bool writes_past_modes();

/// Makes `path` the file of the user `as_plain_user` runs as, so that its
/// body may change the file's mode.
void give_to_plain_user(const std::string& path);

/// Bytes from a list of values 0 to 255.
std::string bytes(std::initializer_list<int> values);
/// The little-endian word at byte `at` of `bytes` (work files store their
/// words so).
uint16_t word16le(const std::string& bytes, size_t at);
/// The temporary libraries a run left in `dir`.
std::vector<std::string> temporaries(const TempDir& dir);

/// A pseudo-terminal whose slave side stands in for descriptor `fd` of this
/// process (standard input or standard error) while it lives.
class Terminal {
  public:
    explicit Terminal(int fd);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool ready() const { return saved_ >= 0; }
    /// The master side, non-blocking: what is typed goes in, what the
    /// program writes comes out.
    int master() const { return master_; }
    /// What the program has written to the terminal so far.
    std::string written() const;

  private:
    int fd_;
    int master_ = -1;
    int saved_ = -1;
};

}  // namespace testenv
