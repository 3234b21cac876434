/*
 * Runs the whole program on one fuzz input inside a new temporary directory and turns what the run
 * did into a list of broken rules. check_objectfile and check_world write the input files and
 * build the config, observe records the directory tree and open descriptors on both sides of the
 * run, judge compares the two, and enforce prints the collected lines and aborts. Paths are
 * relative to the current directory, so a RunDir must live from the first written file to the last
 * snapshot. The first snapshot comes after the input files are written, so they count as already
 * there.
 */
#include "fuzz/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "driver/program.h"
#include "fuzz/layout.h"
#include "fuzz/world.h"
#include "host/names.h"
#include "host/platform.h"

namespace fuzzcheck {

namespace {

// Longer inputs are not held to the time limit; one of exactly 65536 bytes still is.
constexpr size_t kTimedInput = 65536;

// Returns what could be read and reports no error: a file that cannot be opened gives the same
// empty string as an empty file.
std::string readall(const std::string& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void walk(const std::string& dir, const std::string& prefix, Snapshot& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // The names are collected and the directory closed before going deeper, so the recursion holds
    // one directory stream open at a time however deep the tree is.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        // Keys carry no leading "./" or "/", because judge looks up the normalized names of the
        // library and work files by plain string comparison.
        const std::string key = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        // lstat does not follow symbolic links, so a link is recorded as `other` and a link to a
        // parent directory cannot make the walk endless. An entry that cannot be examined is
        // skipped.
        if (::lstat(path.c_str(), &st) != 0) continue;
        Node node;
        if (S_ISDIR(st.st_mode)) {
            node.type = Node::directory;
            out[key] = node;
            walk(path, key, out);
        } else if (S_ISREG(st.st_mode)) {
            node.bytes = readall(path);
            out[key] = node;
        } else {
            node.type = Node::other;
            out[key] = node;
        }
    }
}

// Null when the path is absent. The pointer leads into the snapshot and lasts no longer than it
// does.
const Node* find(const Snapshot& s, const std::string& path) {
    auto it = s.find(path);
    return it == s.end() ? nullptr : &it->second;
}

// A path for a message: bytes outside printable ASCII as \xNN.
std::string shown(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        // The backslash is escaped too, as \x5C, so an escape in a message cannot be confused with
        // the same characters in a real name.
        if (c >= 32 && c < 127 && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the backslash, the x, two digits and the final null; `c` is unsigned, so it
            // never needs more than two digits.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which gives the whole path.
std::string basename(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Recognizes the names built by temp_name in driver/writer.cc, such as "zrbjlib.41.0.tmp". More
// than 12 characters are required so that the 8 of the prefix and the 4 of the suffix cannot
// overlap and something stands between them.
bool templibrary(const std::string& path) {
    const std::string name = basename(path);
    return name.size() > 12 && name.compare(0, 8, "zrbjlib.") == 0 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : ", ") + l;
    return "[" + out + "]";
}

// Called by judge for exit code 0 alone. A missing library ends the checks at once; otherwise each
// broken rule adds its own line.
void library_rules(const Observed& run, const Names& names, std::vector<std::string>& bad) {
    const Node* lib = find(run.after, names.library);
    if (!lib || lib->type != Node::file) {
        bad.push_back("exit code 0 but no library file " + shown(names.library));
        return;
    }
    const LibraryWalk walk = walklibrary(lib->bytes);
    const std::string name = shown(names.library);
    if (!walk.fault.empty()) bad.push_back(name + ": " + walk.fault);
    // Where each module was first met, by its identity.
    std::map<Identity, size_t> seen;
    for (const Piece& m : walk.modules) {
        const std::string_view bytes = std::string_view(lib->bytes).substr(m.start, m.size);
        // A module may lie at any offset of any earlier file, so one taken over from an older
        // library counts as known as well.
        const bool known = std::any_of(run.before.begin(), run.before.end(), [&](const auto& e) {
            const std::string& in = e.second.bytes;
            return e.second.type == Node::file &&
                   ::memmem(in.data(), in.size(), bytes.data(), bytes.size()) != nullptr;
        });
        if (!known)
            bad.push_back(name + ": module at byte " + std::to_string(m.start) + " (" +
                          shown(m.identity.key) + ") is in no file that was there before");
        // emplace leaves an existing entry alone, so a third copy of a module is also reported
        // against the first one's position.
        auto [first, fresh] = seen.emplace(m.identity, m.start);
        if (!fresh)
            bad.push_back(name + ": module at byte " + std::to_string(m.start) + " (" +
                          shown(m.identity.key) + ") is the same module as the one at byte " +
                          std::to_string(first->second));
    }
    for (const std::string& work : {names.datafile, names.indexfile})
        if (find(run.after, work) &&
            std::find(names.kept.begin(), names.kept.end(), work) == names.kept.end())
            bad.push_back("exit code 0 but the work file " + shown(work) + " is left");
}

// The run directory: made fresh, current while it lives, then removed.
class RunDir {
  public:
    RunDir() {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so `pattern` then
        // holds the real directory name.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorbfuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::vector<char> buf(4096);
        // The old directory must be noted before the chdir, since the destructor returns to it.
        if (!::getcwd(buf.data(), buf.size())) throw std::runtime_error("getcwd failed");
        saved_ = buf.data();
        if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    // Leaves the directory before deleting it. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    ~RunDir() {
        if (::chdir(saved_.c_str()) != 0) std::perror("chdir back");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;

  private:
    std::string path_;
    std::string saved_;
};

// Makes the directories of `path` (relative); false when one is in the way.
bool makeparents(const std::string& path) {
    // For "a/b/c" this makes "a" and then "a/b"; the last part is left to the caller. A leading
    // slash gives an empty first name, for which mkdir fails, so an absolute path is refused.
    // EEXIST also covers a plain file of that name, and then the next step below it fails.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

void makedir(const std::string& path) {
    if (makeparents(path)) ::mkdir(path.c_str(), 0777);
}

// Failures are silent: the file is then missing or short, and the run is judged by what the
// snapshot finds on disk. A later file of the same name replaces the earlier one.
void writefile(const std::string& path, const std::string& bytes) {
    if (!makeparents(path)) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Nothing is put between `workdir` and the file name, so an empty `workdir` leaves the bare names
// ZRBJWRK.DAT and ZRBJWRK.INX.
Names workfiles(const std::string& library, const std::string& workdir) {
    return Names{normalpath(resolve_name(library)), normalpath(resolve_name(workdir + "ZRBJWRK.DAT")),
                 normalpath(resolve_name(workdir + "ZRBJWRK.INX"))};
}

// The faults of a world that the run is given.  The names of the library
// and the work directory are worked out from the parameter files as they
// are, so a fault that could cut one short or keep it from being found is
// left out; and so is a fault on every removal, which would keep the
// temporary library.
std::vector<host::Fault> runfaults(const std::vector<host::Fault>& faults, const Options& options) {
    // Directories on the way to a parameter file count as well: for "p/a.txt" both "p" and "a.txt"
    // are collected, and a reading fault on either is dropped.
    std::vector<std::string> parts;
    for (const std::string& path : options.paramfiles)
        for (std::string& part : components(path)) parts.push_back(std::move(part));
    std::vector<host::Fault> kept;
    for (const host::Fault& f : faults) {
        const bool reading = f.op == host::Op::open || f.op == host::Op::read ||
                             f.op == host::Op::close || f.op == host::Op::list ||
                             f.op == host::Op::stat;
        // A fault without a name applies to every file, so it would hit the parameter files too;
        // with no parameter file it is kept.
        if (reading && f.name.empty() && !parts.empty()) continue;
        if (reading && std::any_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return host::same_ignoring_case(p, f.name);
            }))
            continue;
        if (f.op == host::Op::remove && f.name.empty()) continue;
        kept.push_back(f);
    }
    return kept;
}

// Runs the program with `config` and records what it did.
Observed observe(host::Config config, size_t inputsize, std::string& output) {
    Observed run;
    run.inputsize = inputsize;
    run.before = snapshot();
    run.fdsbefore = openfds();
    config.output = &output;
    // A run that was given no input gets an empty one.
    if (!config.input) config.input = std::string();
    // The clock covers the program call alone, so the cost of the snapshots, which grows with the
    // tree, does not count against the limit.
    const auto start = std::chrono::steady_clock::now();
    run.code = driver::zorbjoin(std::move(config));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.fdsafter = openfds();
    run.after = snapshot();
    return run;
}

}  // namespace

Snapshot snapshot() {
    Snapshot s;
    walk(".", "", s);
    return s;
}

std::vector<std::string> openfds() {
    std::vector<std::string> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // `own` is the descriptor of this very listing; with it left in, the function would report
        // itself.
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        char target[4096];
        const std::string link = "/proc/self/fd/" + name;
        // readlink adds no final null, so the string is built from the returned length.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        fds.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    ::closedir(d);
    // The order is by text, "10 -> ..." before "2 -> ...", which is enough for comparing two
    // lists.
    std::sort(fds.begin(), fds.end());
    return fds;
}

double timelimit() {
    const char* limit = std::getenv("ZORB_FUZZ_TIME_LIMIT");
    // atof gives 0 for text that is no number, so such a value, zero or a negative one falls back
    // to 1 second, as does an unset variable; "2.5" gives 2.5 seconds.
    double seconds = limit ? std::atof(limit) : 0;
    return seconds > 0 ? seconds : 1.0;
}

std::vector<std::string> judge(const Observed& run, const Names& names) {
    std::vector<std::string> bad;
    if (run.inputsize <= kTimedInput && run.seconds > timelimit())
        bad.push_back("the run took " + std::to_string(run.seconds) + " s");
    if (run.fdsafter != run.fdsbefore)
        bad.push_back("open descriptors before " + joined(run.fdsbefore) + ", after " +
                      joined(run.fdsafter));

    // After a failed run the library is erased from the set and not merely left out, because it
    // may bear the same name as a work file and would then be allowed to change.
    std::set<std::string> allowed{names.datafile, names.indexfile};
    if (run.code == 0)
        allowed.insert(names.library);
    else
        allowed.erase(names.library);
    // The union of both sides is needed: a deleted path is in `before` alone, a created one in
    // `after` alone.
    std::set<std::string> paths;
    for (const auto& e : run.before) paths.insert(e.first);
    for (const auto& e : run.after) paths.insert(e.first);
    for (const std::string& path : paths) {
        const Node* was = find(run.before, path);
        const Node* is = find(run.after, path);
        // A file with such a name that was there before the run is judged like any other file.
        if (is && !was && templibrary(path)) {
            bad.push_back("temporary library " + shown(path) + " left behind");
            continue;
        }
        // Nodes compare by type and bytes, so a file rewritten with the same content counts as
        // unchanged.
        if (allowed.count(path) || (was && is && *was == *is)) continue;
        std::string what = !was ? "created" : !is ? "deleted" : "changed";
        if (path == names.library)
            bad.push_back("exit code " + std::to_string(run.code) + " but the library " +
                          shown(path) + " was " + what);
        else
            bad.push_back(shown(path) + " was " + what);
    }
    if (run.code == 0) library_rules(run, names, bad);
    return bad;
}

Verdict check_objectfile(std::string_view bytes) {
    Verdict v;
    RunDir dir;
    writefile("x.P22", std::string(bytes));
    // These names must match the arguments below: "=lib" names the library lib.P22, and no work
    // directory is given.
    const Names names = workfiles("lib.P22", "");
    host::Config config;
    config.args = {"=lib", "x"};
    const Observed run = observe(std::move(config), bytes.size(), v.output);
    v.code = run.code;
    v.violations = judge(run, names);
    // The expected result comes from the input bytes alone, not from anything the run wrote.
    const Prediction expected = predict(bytes);
    if (run.code != expected.code) {
        v.violations.push_back("exit code " + std::to_string(run.code) + ", the modules of x.P22 give " +
                               std::to_string(expected.code));
    } else if (run.code == 0) {
        // Reached only when both codes are 0. A missing library is already reported by judge, so
        // it adds no second line here.
        const Node* lib = find(run.after, names.library);
        if (lib && lib->bytes != expected.library)
            v.violations.push_back("the library is " + std::to_string(lib->bytes.size()) +
                                   " bytes that differ from the " +
                                   std::to_string(expected.library.size()) +
                                   " bytes the modules of x.P22 give");
    }
    return v;
}

Verdict check_world(std::string_view bytes) {
    Verdict v;
    const World world = parseworld(bytes);
    RunDir dir;
    for (const std::string& d : world.dirs) makedir(d);
    for (const WorldFile& f : world.files) writefile(f.name, f.bytes);
    const std::vector<std::string> words = commandwords(world.args);
    // This first pass serves to find the library name and work directory, which decide where the
    // older library and the stale work files go.
    Options options = modeloptions(words, world.env, world.input);
    if (world.oldlib) writefile(resolve_name(library_name(options.newlib)), *world.oldlib);
    for (const WorldFile& f : world.stale) writefile(resolve_name(options.workdir + f.name), f.bytes);
    // The files just written may themselves be parameter files.
    options = modeloptions(words, world.env, world.input);
    // When the option words already call for a failure, the world is run whatever its number of
    // object words.
    if (options.failure == 0 && options.objects > kMaxObjectWords) {
        v.ran = false;
        return v;
    }
    Names names = workfiles(library_name(options.newlib), options.workdir);

    host::Config config;
    config.args = world.args;
    config.environment = world.env;
    config.input = world.input;
    config.faults = runfaults(world.faults, options);
    // A fault that hits the removal of a work file, in any letter case, makes it rightful for that
    // file to remain, so judge must be told before the run is checked.
    for (const host::Fault& f : config.faults)
        for (const std::string& work : {names.datafile, names.indexfile})
            if (f.op == host::Op::remove && host::same_ignoring_case(basename(work), f.name))
                names.kept.push_back(work);
    // Must be read before `config` is moved away. Faults dropped by runfaults do not count, so a
    // world left with none is still held to the code its option words call for.
    const bool faulty = !config.faults.empty();
    const Observed run = observe(std::move(config), bytes.size(), v.output);
    v.code = run.code;
    v.violations = judge(run, names);
    // A fault may end the run before or instead of what the words call for.
    if (!faulty && options.failure != 0 && run.code != options.failure)
        v.violations.push_back("the option words end the run with exit code " +
                               std::to_string(options.failure) + ", it ended with " +
                               std::to_string(run.code));
    return v;
}

// The abort is what makes the fuzzer record the input as a crash.
void enforce(const Verdict& verdict, const char* target) {
    if (verdict.violations.empty()) return;
    std::fprintf(stderr, "\n==== %s: the run broke a rule (exit code %d)\n", target, verdict.code);
    for (const std::string& line : verdict.violations) std::fprintf(stderr, "  - %s\n", line.c_str());
    // Of an output of 5000 bytes, the first 1000 are dropped and the last 4000 printed.
    const size_t keep = 4000;
    const std::string& out = verdict.output;
    std::fprintf(stderr, "---- output%s:\n%s\n----\n", out.size() > keep ? " (its end)" : "",
                 out.substr(out.size() > keep ? out.size() - keep : 0).c_str());
    std::abort();
}

}  // namespace fuzzcheck
