// A fault sweep over whole runs.  Each job runs once without faults while
// every operation a fault can be attached to is recorded; then it runs again
// once for every recorded operation and every way that operation can fail.
// Each run must either build the very library of the clean run, with the
// same output, or end with one of the program's reports for its exit code,
// leaving an older library as it was, no temporary library anywhere, the
// work files closed, and a tree in which the next run builds the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZORB_SWEEP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORB_SWEEP_SANITIZED 1
#endif
#endif
#ifdef ZORB_SWEEP_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "driver/program.h"
#include "host/names.h"
#include "host/platform.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"
#include "support/tree.h"

namespace {

namespace fs = std::filesystem;
using host::Op;
using modules::Module;
using testenv::differences;
using testenv::restore;
using testenv::snapshot;
using testenv::Tree;

const std::string kLibrary = "out/lib.P22";
const std::string kWorkDir = "work";
const std::string kData = "ZRBJWRK.DAT";
const std::string kIndex = "ZRBJWRK.INX";

// How long one run may take, even under the sanitizers, before the sweep
// counts it as one that does not end.
constexpr auto kRunLimit = std::chrono::seconds(30);

const char* opname(Op op) {
    switch (op) {
        case Op::open: return "open";
        case Op::create: return "create";
        case Op::read: return "read";
        case Op::write: return "write";
        case Op::seek: return "seek";
        case Op::size: return "size";
        case Op::close: return "close";
        case Op::remove: return "remove";
        case Op::rename: return "rename";
        case Op::link: return "link";
        case Op::list: return "list";
        case Op::lock: return "lock";
        case Op::alloc: return "alloc";
        case Op::stat: return "stat";
        case Op::reserve: return "reserve";
        case Op::sync: return "sync";
        case Op::dirsync: return "directory sync";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// The jobs.

Module module(uint16_t kind, const std::string& name, std::vector<modules::Pair> params, int day,
              unsigned seed) {
    Module m;
    m.kind = kind;
    m.name = name;
    m.params = std::move(params);
    m.date = modules::dateword(1993, 2, day);
    m.time = modules::timeword(10, 9, static_cast<int>(seed));
    m.code = modules::filler(40 + 7 * seed, seed);
    return m;
}

struct Job {
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // besides the directories out/ and work/
    std::vector<Module> expected;              // the library the job builds
};

// Three object files, one of them named in another case than on disk and
// one found under its second extension, with a module replaced by a later
// one of the same name and parameters, one of that name with other
// parameters, a SUM module passed over, externals and links; the library
// goes to out/ (where an older one is), the work files to work/.
Job mixed(bool bydate) {
    Module p1 = module(2, "P1", {{1, 2}}, 1, 1);
    Module q = module(3, "Q", {}, 10, 2);
    Module sum = module(0, "", {}, 1, 3);
    Module r = module(3, "R", {{4, 5}, {6, 7}}, 2, 4);
    r.externals = {{"EXTA", {{1, 2}}, {{3, 4}, {5, 6}}}, {"EXTB", {}, {{7, 8}}}};
    r.links = 2;
    Module p1again = module(2, "P1", {{1, 2}}, 5, 5);
    Module p1other = module(2, "P1", {{1, 3}}, 1, 6);
    Module s = module(1, "S", {}, 3, 7);
    Module qolder = module(3, "Q", {}, 3, 8);
    Module t = module(6, "T", {}, 4, 9);

    Job job;
    job.args = {"=out/lib-work", "alpha", "beta", "GAMMA"};
    if (bydate) job.args.insert(job.args.begin(), "/DATE");
    job.files["alpha.P22"] = modules::objectfile({p1, q, sum, r});
    job.files["BETA.P22"] = modules::objectfile({p1again, p1other, s});
    job.files["gamma.t22"] = modules::objectfile({qolder, t});
    job.files[kLibrary] = modules::objectfile({module(2, "OLD", {}, 1, 10)});
    // The newer P1 wins either way; the later Q only without /DATE.
    job.expected = {p1again, bydate ? q : qolder, r, p1other, s, t};
    return job;
}

// The library is one of its own object files: rebuilt from its old
// contents and a file that replaces one of its modules.
Job amongitsinputs() {
    Module x = module(2, "X", {}, 1, 11);
    Module y = module(3, "Y", {{2, 2}}, 1, 12);
    Module ynew = module(3, "Y", {{2, 2}}, 2, 13);
    Module z = module(1, "Z", {}, 2, 14);
    Job job;
    job.args = {"=out/lib-work", "out/lib", "delta"};
    job.files[kLibrary] = modules::objectfile({x, y});
    job.files["delta.P22"] = modules::objectfile({ynew, z});
    job.expected = {x, ynew, z};
    return job;
}

// ---------------------------------------------------------------------------
// The tree a job runs in.

bool templib(const std::string& name) {
    const std::string base = fs::path(name).filename().string();
    return base.starts_with("zrbjlib.") && base.ends_with(".tmp");
}

// The temporary libraries anywhere in the tree.
std::vector<std::string> templibs(const Tree& t) {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : t.files)
        if (templib(name)) found.push_back(name);
    return found;
}

// ---------------------------------------------------------------------------
// Runs, and a guard against one that does not end.

// Ends the whole test process when a run goes on beyond kRunLimit, naming
// it: a run in this process cannot be stopped otherwise.
class Watchdog {
  public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void begin(const std::string& what) {
        std::lock_guard<std::mutex> l(m_);
        what_ = what;
        deadline_ = std::chrono::steady_clock::now() + kRunLimit;
        ++generation_;
        active_ = true;
        cv_.notify_all();
    }
    void end() {
        std::lock_guard<std::mutex> l(m_);
        active_ = false;
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> l(m_);
        while (!done_) {
            if (!active_) {
                cv_.wait(l);
                continue;
            }
            const uint64_t generation = generation_;
            const auto deadline = deadline_;
            if (cv_.wait_until(l, deadline) == std::cv_status::timeout && active_ &&
                generation == generation_) {
                std::fprintf(stderr, "fault sweep: %s did not end within %lld s\n", what_.c_str(),
                             static_cast<long long>(kRunLimit.count()));
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool active_ = false;
    uint64_t generation_ = 0;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// The run going on, named when a sanitizer ends the process in its midst.
std::string g_running;

}  // namespace

#ifdef ZORB_SWEEP_SANITIZED
namespace {
void name_running() {
    if (!g_running.empty()) std::fprintf(stderr, "fault sweep: in %s\n", g_running.c_str());
}
}  // namespace

// Called by the undefined-behaviour checks before each report (which ends
// the process); the address checks call the death callback instead.
extern "C" void __ubsan_on_report() { name_running(); }
#endif

namespace {

struct Outcome {
    int code = -1;
    std::string out;
    std::vector<host::Traced> trace;
    unsigned calls_failed = 0;  // system calls the fault failed
};

Outcome run(Watchdog& dog, const std::string& what, const fs::path& root, const Job& job,
            std::vector<host::Fault> faults = {}) {
    testenv::InDir in(root.string());
    Outcome o;
    host::Config config;
    config.args = job.args;
    config.faults = std::move(faults);
    config.trace = &o.trace;
    config.calls_failed = &o.calls_failed;
    dog.begin(what);
    g_running = what;
    testenv::Result r = testenv::run(std::move(config));
    g_running.clear();
    dog.end();
    o.code = r.code;
    o.out = std::move(r.out);
    return o;
}

// ---------------------------------------------------------------------------
// The ways an operation fails.

// `signal` and `interrupt` cut the system calls of the operation short
// (EINTR), by a signal that is no interrupt or by one that is; `torn` makes
// a write move some bytes and then find the disk full; `toolarge` is a
// file-size limit.
enum class Way {
    denied, full, ioerror, toomany, shorter, nothing, nomemory, signal, interrupt, torn, toolarge
};

const char* wayname(Way w) {
    switch (w) {
        case Way::denied: return "EACCES";
        case Way::full: return "ENOSPC";
        case Way::ioerror: return "EIO";
        case Way::toomany: return "EMFILE";
        case Way::shorter: return "short transfer";
        case Way::nothing: return "read of nothing";
        case Way::nomemory: return "bad_alloc";
        case Way::signal: return "EINTR";
        case Way::interrupt: return "EINTR by an interrupt";
        case Way::torn: return "torn write";
        case Way::toolarge: return "EFBIG";
    }
    return "?";
}

std::vector<Way> ways(Op op) {
    std::vector<Way> w;
    switch (op) {
        case Op::alloc: return {Way::nomemory};
        case Op::read: w = {Way::denied, Way::ioerror, Way::shorter, Way::nothing}; break;
        case Op::write: w = {Way::denied, Way::full, Way::ioerror, Way::shorter, Way::torn}; break;
        case Op::create: w = {Way::denied, Way::full, Way::ioerror, Way::toomany}; break;
        case Op::close: w = {Way::denied, Way::full, Way::ioerror}; break;
        case Op::reserve: w = {Way::full, Way::toolarge, Way::ioerror}; break;
        case Op::sync: w = {Way::denied, Way::full, Way::ioerror}; break;
        case Op::dirsync: w = {Way::denied, Way::ioerror}; break;
        case Op::open:
        case Op::list:
        case Op::stat:
        case Op::lock: w = {Way::denied, Way::ioerror, Way::toomany}; break;
        default: w = {Way::denied, Way::ioerror}; break;
    }
    w.push_back(Way::signal);
    w.push_back(Way::interrupt);
    return w;
}

// A transfer a few bytes short: work-file records have a fixed size; object
// files and the library move words of two bytes and blocks of any size, so
// one byte falls short of all of them but a block of one byte.
uint32_t shortlimit(const std::string& name) {
    if (host::same_ignoring_case(name, kData)) return driver::kRecordSize - 3;
    if (host::same_ignoring_case(name, kIndex))
        return (driver::kKeyLength + 5) * driver::kPageSize + 3 - 3;
    return 1;
}

host::Fault fault(const host::Traced& t, unsigned nth, Way w) {
    host::Fault f{t.op, t.name, nth, 1, 0, 0};
    switch (w) {
        case Way::denied: f.error = EACCES; break;
        case Way::full: f.error = ENOSPC; break;
        case Way::ioerror: f.error = EIO; break;
        case Way::toomany: f.error = EMFILE; break;
        case Way::shorter: f.limit = shortlimit(t.name); break;
        case Way::nothing: break;
        case Way::nomemory: f.error = ENOMEM; break;
        case Way::signal: f.error = EINTR; break;
        case Way::interrupt:
            f.error = EINTR;
            f.interrupt = true;
            break;
        case Way::torn:
            f.error = ENOSPC;
            f.limit = shortlimit(t.name);
            break;
        case Way::toolarge: f.error = EFBIG; break;
    }
    return f;
}

// Record sizes of the two work files: a catalogue entry, and an index page.
constexpr size_t kDataRecord = driver::kRecordSize;
constexpr size_t kIndexRecord = (driver::kKeyLength + 5) * driver::kPageSize + 3;

// Whether a report that names `file` names the one a fault on an operation
// of `faulted` falls on: the file itself, or, for a name looked up on the
// way to it, one of its directories.
bool names(const std::string& file, const std::string& faulted, Op op) {
    if (host::same_ignoring_case(fs::path(file).filename().string(), faulted)) return true;
    if (op != Op::stat && op != Op::list) return false;
    for (const auto& part : fs::path(file))
        if (host::same_ignoring_case(part.string(), faulted)) return true;
    return false;
}

bool workfile(const std::string& name) {
    return host::same_ignoring_case(name, kData) || host::same_ignoring_case(name, kIndex);
}

// The exit codes a failure of this kind may end a run with.  Reading a
// directory or testing a name to find a file is reading.  A work-file
// record that cannot be read or written whole (at the place it was to go)
// is 100 or 101 whatever the cause.  A call cut short by a signal is
// repeated, and so is a reservation refused for want of room, for exactly
// what is needed: neither may end a run with a report.  Nor may a directory
// that could not be put on the disk after the rename, which changes nothing
// of the rename.
// A POSIX system reserves the library's room ahead and takes a refused
// step again for exactly what is needed; Windows reserves nothing but
// writes the bytes out, so a full disk there is the write's.
#ifdef _WIN32
constexpr bool kReservesAhead = false;
#else
constexpr bool kReservesAhead = true;
#endif

std::set<int> codes(const host::Traced& t, Way w) {
    const Op op = t.op;
    if (w == Way::signal || w == Way::interrupt) return {};
    if (kReservesAhead && op == Op::reserve && (w == Way::full || w == Way::toolarge)) return {};
    if (op == Op::dirsync) return {};
    if (op == Op::lock) return {5};
    const bool reading = op == Op::read || op == Op::open || op == Op::seek || op == Op::size ||
                         op == Op::list || op == Op::stat;
    std::set<int> c;
    switch (w) {
        case Way::denied: c = {5}; break;
        case Way::full: c = {101}; break;
        case Way::toomany: c = {4}; break;
        case Way::ioerror: c = {reading ? 30 : 29}; break;
        case Way::shorter:
        case Way::nothing: c = {op == Op::read ? 100 : 101}; break;
        case Way::nomemory: c = {203}; break;
        case Way::torn: c = {101}; break;
        case Way::toolarge: c = {5}; break;
        case Way::signal:
        case Way::interrupt: break;
    }
    if (workfile(t.name) && (op == Op::read || op == Op::seek)) c.insert(100);
    if (workfile(t.name) && op == Op::write) c.insert(101);
    return c;
}

// ---------------------------------------------------------------------------
// The reports a run may end with.

// The message of a code the reports print, or none for a code outside the
// message table (the report then goes on on the same line).
std::optional<std::string> message(int code) {
    static const std::map<int, std::string> kText = {
        {2, "File not found"},        {3, "Path not found"},         {4, "Too many open files"},
        {5, "File access denied"},    {6, "Invalid file handle"},    {100, "Read past end of file"},
        {101, "Disk full"},           {103, "File not open"},        {201, "Out of range"},
        {203, "Heap overflow"},
    };
    auto it = kText.find(code);
    if (it == kText.end()) return std::nullopt;
    return it->second;
}

enum class Form { samelibrary, filereport, storereport, runtimereport, fatalline, interrupted, count };

const char* formname(Form f) {
    switch (f) {
        case Form::samelibrary: return "same library";
        case Form::interrupted: return "interrupted";
        case Form::filereport: return "file I/O error report";
        case Form::storereport: return "store report";
        case Form::runtimereport: return "run-time error report";
        case Form::fatalline: return "fatal line";
        case Form::count: break;
    }
    return "?";
}

struct Report {
    Form form;
    size_t start;               // where the report begins in the output
    std::optional<std::string> file;  // the file it names, if its form names one
};

const std::string kTerminated = " Program terminated.\n";

// Reads decimal digits at `at`; -1 without any.
long digits(const std::string& s, size_t& at) {
    size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - from < 6) ++at;
    return at == from ? -1 : std::stol(s.substr(from, at - from));
}

bool take(const std::string& s, size_t& at, const std::string& text) {
    if (s.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}

// A name up to the end of its line.
std::optional<std::string> line(const std::string& s, size_t& at) {
    size_t end = s.find('\n', at);
    if (end == std::string::npos || end == at) return std::nullopt;
    std::string text = s.substr(at, end - at);
    at = end + 1;
    return text;
}

// "<code>   <message>\n", or "<code>   " alone for a code without one.
bool codepart(const std::string& s, size_t& at, int code) {
    if (digits(s, at) != code || !take(s, at, "   ")) return false;
    std::optional<std::string> text = message(code);
    return !text || take(s, at, *text + "\n");
}

// "\n**  File I/O Error <code>   <message>\n File <name>\n Program terminated.\n"
std::optional<Report> filereport(const std::string& out, int code) {
    const size_t start = out.rfind("\n**  File I/O Error ");
    if (start == std::string::npos) return std::nullopt;
    size_t at = start + 20;
    if (!codepart(out, at, code) || !take(out, at, " File ")) return std::nullopt;
    std::optional<std::string> name = line(out, at);
    if (!name || out.compare(at, std::string::npos, kTerminated) != 0) return std::nullopt;
    return Report{Form::filereport, start, name};
}

// "\n** KestaFile I/O Error <code>   <message>\nFile <name>\n Record <n>\n Program terminated.\n"
std::optional<Report> storereport(const std::string& out, int code) {
    const size_t start = out.rfind("\n** KestaFile I/O Error ");
    if (start == std::string::npos) return std::nullopt;
    size_t at = start + 24;
    if (!codepart(out, at, code) || !take(out, at, "File ")) return std::nullopt;
    std::optional<std::string> name = line(out, at);
    if (!name || !take(out, at, " Record ") || digits(out, at) < 0 || !take(out, at, "\n") ||
        out.compare(at, std::string::npos, kTerminated) != 0)
        return std::nullopt;
    return Report{Form::storereport, start, name};
}

bool hexword(const std::string& s, size_t& at) {
    for (int i = 0; i < 4; ++i, ++at)
        if (at >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at])) ||
            std::islower(static_cast<unsigned char>(s[at])))
            return false;
    return true;
}

// "<caller>\n*** Runtime error ( <code>): <message>,  called from SSSS:OOOO\n"
// then a "  File closed: <name>" line for each file nobody closed before,
// and " Program terminated.\n".
std::optional<Report> runtimereport(const std::string& out, int code) {
    const size_t head = out.rfind("*** Runtime error ( ");
    if (head == std::string::npos) return std::nullopt;
    std::optional<size_t> start;
    for (const std::string caller : {"**  Called from ZORBJOIN:   ", "!  error  in zorbunit. "}) {
        const std::string before = caller + "\n";
        if (head >= before.size() && out.compare(head - before.size(), before.size(), before) == 0)
            start = head - before.size();
    }
    if (!start) return std::nullopt;
    size_t at = head + 20;
    const std::optional<std::string> text = message(code);
    if (digits(out, at) != code || !take(out, at, "): ") ||
        !take(out, at, text ? *text : "Error code " + std::to_string(code)) ||
        !take(out, at, ",  called from ") || !hexword(out, at) || !take(out, at, ":") ||
        !hexword(out, at) || !take(out, at, "\n"))
        return std::nullopt;
    while (take(out, at, "  File closed: "))
        if (!line(out, at)) return std::nullopt;
    if (out.compare(at, std::string::npos, kTerminated) != 0) return std::nullopt;
    return Report{Form::runtimereport, *start, std::nullopt};
}

// The one-line ends that concern the run's surroundings rather than its
// object files: the job's work directory that cannot be locked, with the
// reason (code 5), and a store without memory (203).  The object files are
// well formed, so a line that calls one of them malformed would be a wrong
// report.
std::optional<Report> fatalline(const std::string& out, int code, const std::string& workdir,
                                int error) {
    const std::string lock = "!  work directory " + workdir + " cannot be locked: " +
                             std::strerror(error) + "\n";
    if (code == 5 && out.ends_with(lock))
        return Report{Form::fatalline, out.size() - lock.size(), std::nullopt};
    const std::string heap = "!  Problems with heapsize in kestafile config\n";
    if (code == 203 && out.ends_with(heap))
        return Report{Form::fatalline, out.size() - heap.size(), std::nullopt};
    return std::nullopt;
}

std::optional<Report> report(const std::string& out, int code, const std::string& workdir,
                             int error) {
    if (code <= 0 || !out.ends_with("\n")) return std::nullopt;
    for (auto r : {filereport(out, code), storereport(out, code), runtimereport(out, code),
                   fatalline(out, code, workdir, error)})
        if (r) return r;
    return std::nullopt;
}

// The last lines of an output, for failure messages.
std::string tail(const std::string& out) {
    size_t at = out.size();
    for (int lines = 0; lines < 8 && at > 1; ++lines) {
        const size_t end = out.rfind('\n', at - 2);
        at = end == std::string::npos ? 0 : end + 1;
    }
    return out.substr(at);
}

// ---------------------------------------------------------------------------
// The sweep.

struct JobCase {
    const char* what;
    Job (*make)();
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.what; }

class FaultSweep : public ::testing::TestWithParam<JobCase> {};

TEST_P(FaultSweep, EveryFailingOperationEndsInAReportOrTheSameLibrary) {
    const JobCase& c = GetParam();
    const Job job = c.make();
    testenv::TempDir dir;
    const fs::path root = dir.path();
    Tree start;
    start.dirs = {"out", kWorkDir};
    start.files = job.files;
    restore(root, start);
    const std::string workdir = (fs::canonical(root) / kWorkDir).string();
    Watchdog dog;
#ifdef ZORB_SWEEP_SANITIZED
    __sanitizer_set_death_callback(name_running);
#endif

    // The clean run: the library of the job, the work files gone.
    const Outcome clean = run(dog, std::string(c.what) + " without faults", root, job);
    ASSERT_EQ(clean.code, 0) << clean.out;
    const std::string library = e2e::library(job.expected);
    Tree done = start;
    done.files[kLibrary] = library;
    ASSERT_EQ(snapshot(root), done) << "the clean run's tree";
    ASSERT_TRUE(clean.out.starts_with(e2e::kBanner) && clean.out.ends_with(e2e::kEndOfJob))
        << clean.out;
    ASSERT_FALSE(clean.trace.empty());

    // The commit point: the library's rename, after which an interrupt no
    // longer ends the run.
    size_t commit = 0;
    while (commit < clean.trace.size() &&
           !(clean.trace[commit].op == Op::rename &&
             host::same_ignoring_case(clean.trace[commit].name, fs::path(kLibrary).filename().string())))
        ++commit;
    ASSERT_LT(commit, clean.trace.size());

    std::map<Form, unsigned> outcomes;
    std::vector<std::string> violations;
    unsigned runs = 0;
    const auto t0 = std::chrono::steady_clock::now();

    for (size_t i = 0; i < clean.trace.size(); ++i) {
        const host::Traced& t = clean.trace[i];
        // A fault counts the operations it matches: those of its kind on a
        // file of that name ignoring case, or all of its kind without a name.
        unsigned nth = 1;
        for (size_t j = 0; j < i; ++j)
            if (clean.trace[j].op == t.op &&
                (t.name.empty() || host::same_ignoring_case(clean.trace[j].name, t.name)))
                ++nth;
        for (Way w : ways(t.op)) {
            const host::Fault f = fault(t, nth, w);
            std::ostringstream name;
            name << c.what << ": " << opname(t.op) << " " << (t.name.empty() ? "(any)" : t.name)
                 << " #" << nth << " (operation " << i + 1 << " of " << clean.trace.size()
                 << ") " << wayname(w);
            std::vector<std::string> wrong;

            restore(root, start);
            const Outcome o = run(dog, name.str(), root, job, {f});
            ++runs;
            const Tree after = snapshot(root);

            // Up to the failing operation the run did what the clean run did.
            if (o.trace.size() <= i ||
                !std::equal(clean.trace.begin(), clean.trace.begin() + static_cast<long>(i) + 1,
                            o.trace.begin()))
                wrong.push_back("its operations up to the fault differ from the clean run's");
            if (driver::runstate().data.file.is_open() || driver::runstate().index.file.is_open())
                wrong.push_back("a work file is left open");
            if (std::vector<std::string> tmp = templibs(after); !tmp.empty())
                wrong.push_back("a temporary library is left: " + tmp.front());

            // An interrupt that cut a call short before the commit point ends
            // the run there: exit code 255, nothing printed after the
            // operation began.
            const bool ends = w == Way::interrupt && o.calls_failed > 0 && i < commit;
            Form form = Form::samelibrary;
            if (ends) {
                form = Form::interrupted;
                if (o.code != 255) wrong.push_back("an interrupt due did not end the run with 255");
                if (o.out != clean.out.substr(0, t.printed))
                    wrong.push_back("it printed more after the interrupt than before it");
            }
            if (o.code == 0 && !ends) {
                if (o.out != clean.out) wrong.push_back("exit 0 with another output");
                auto lib = after.files.find(kLibrary);
                if (lib == after.files.end())
                    wrong.push_back("exit 0 without a library");
                else if (lib->second != library)
                    wrong.push_back("exit 0 with another library, of " +
                                    std::to_string(lib->second.size()) + " bytes, not " +
                                    std::to_string(library.size()));
                // Past the commit point a work file that cannot be deleted
                // (or found to be deleted) stays; nothing else may differ
                // from the clean run's tree.
                Tree expect = done;
                Tree seen = after;
                seen.files[kLibrary] = library;
                for (const std::string& file : {kData, kIndex}) {
                    const std::string left = kWorkDir + "/" + file;
                    if (i > commit && after.files.contains(left))
                        expect.files[left] = after.files.at(left);
                }
                if (seen != expect)
                    wrong.push_back("exit 0, but these differ from the clean run's tree: " +
                                    differences(seen, expect));
            } else {
                std::optional<Report> r = report(o.out, o.code, workdir, f.error);
                if (ends) {
                } else if (!r) {
                    wrong.push_back("exit " + std::to_string(o.code) +
                                    " without the report of that code at the end");
                } else {
                    form = r->form;
                    if (!clean.out.starts_with(o.out.substr(0, r->start)))
                        wrong.push_back("what it printed before the report is not what the "
                                        "clean run printed");
                    // The library is reported by its own name while it is
                    // written under a temporary one.
                    const std::string faulted =
                        templib(t.name) ? fs::path(kLibrary).filename().string() : t.name;
                    if (r->file && !faulted.empty() && !names(*r->file, faulted, t.op))
                        wrong.push_back("the report names " + *r->file);
                }
                // A work directory that cannot be found for its lock is one
                // that cannot be locked.
                const bool lockline = t.op == Op::stat && form == Form::fatalline && o.code == 5;
                if (!ends && !lockline && !codes(t, w).contains(o.code))
                    wrong.push_back("exit code " + std::to_string(o.code) + " for this failure");
                auto lib = after.files.find(kLibrary);
                if (lib == after.files.end() || lib->second != start.files.at(kLibrary))
                    wrong.push_back("the older library was changed");
                for (const auto& [file, record] : {std::pair{kData, kDataRecord}, {kIndex, kIndexRecord}}) {
                    auto left = after.files.find(kWorkDir + "/" + file);
                    if (left != after.files.end() && left->second.size() % record != 0)
                        wrong.push_back(file + " is left with a part of a record, in " +
                                        std::to_string(left->second.size()) + " bytes");
                }

                // The next run succeeds over what this one left.
                const Outcome again = run(dog, name.str() + ", the run after it", root, job);
                const Tree next = snapshot(root);
                if (again.code != 0 || again.out != clean.out || next != done)
                    wrong.push_back("the next run without faults ends with " +
                                    std::to_string(again.code) + ", unlike the clean run in " +
                                    (again.out != clean.out ? "its output; " : "") +
                                    differences(next, done) + "\n" + tail(again.out));
            }

            if (wrong.empty()) {
                ++outcomes[form];
                continue;
            }
            std::string text = name.str() + ": exit " + std::to_string(o.code);
            for (const std::string& why : wrong) text += "\n    " + why;
            violations.push_back(text + "\n    output ends:\n" + tail(o.out));
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::ostringstream summary;
    summary << "fault sweep " << c.what << ": " << clean.trace.size() << " operations, " << runs
            << " faulted runs in " << std::fixed << std::setprecision(1) << seconds << " s:";
    for (int f = 0; f < static_cast<int>(Form::count); ++f)
        summary << (f ? ", " : " ") << outcomes[static_cast<Form>(f)] << " "
                << formname(static_cast<Form>(f));
    summary << ", " << violations.size() << " violating";
    std::cout << summary.str() << std::endl;

    constexpr size_t kShown = 40;
    for (size_t v = 0; v < violations.size() && v < kShown; ++v) ADD_FAILURE() << violations[v];
    EXPECT_EQ(violations.size(), 0u) << (violations.size() > kShown ? "the first are shown" : "");
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, FaultSweep,
                         ::testing::Values(JobCase{"Mixed", [] { return mixed(false); }},
                                           JobCase{"MixedByDate", [] { return mixed(true); }},
                                           JobCase{"LibraryAmongItsInputs", amongitsinputs}),
                         [](const ::testing::TestParamInfo<JobCase>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
