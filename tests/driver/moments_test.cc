// Signals at every moment of a whole run of the built program, with an older
// library of the same name in place: SIGINT, SIGTERM and SIGHUP must end the
// run with exit code 255 and the older library as it was (or, once the
// library is being renamed into place, let the run end normally with the new
// one), and SIGKILL must leave either the older library or the complete new
// one.  The moments are spread over a long run by time, and, to hit each
// step of the run's end exactly, placed at the file operations of the end by
// a shim loaded into the run that stops it before and after each of them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/program.h"
#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using modules::Module;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long an end that is due soon may take on a loaded machine.
constexpr auto kLimit = 60s;

const std::string kLibrary = "lib.P22";
const std::string kData = "ZRBJWRK.DAT";
const std::string kIndex = "ZRBJWRK.INX";
constexpr int64_t kDataRecord = driver::kRecordSize;
constexpr int64_t kIndexRecord = (driver::kKeyLength + 5) * driver::kPageSize + 3;

// The run under test builds the library from one of these, with the older
// library present; the run after it builds it from next.P22.
const std::string kLong = "long";    // long enough to be hit at many moments
const std::string kShort = "short";  // for the moments at the file operations
const std::string kNext = "next";

std::vector<Module> series(const std::string& prefix, unsigned count, size_t code) {
    std::vector<Module> ms;
    for (unsigned i = 0; i < count; ++i) {
        Module m;
        m.name = prefix + std::to_string(i);
        m.code = modules::filler(code, i);
        ms.push_back(m);
    }
    return ms;
}

struct Input {
    std::string object;   // the object file
    std::string library;  // the library built from it
};

Input input(const std::vector<Module>& ms) {
    return Input{modules::objectfile(ms), e2e::library(ms)};
}

// The object files, written once into a directory of their own, and what
// the libraries built from them are.
class Inputs {
  public:
    Inputs() {
        for (const std::string& name : {kLong, kShort, kNext})
            dir_.write(name + ".P22", of(name).object);
    }
    const testenv::TempDir& dir() const { return dir_; }
    const Input& of(const std::string& name) const {
        return name == kLong ? long_ : name == kShort ? short_ : next_;
    }
    const std::string& older() const { return older_.library; }

  private:
    Input long_ = input(series("L", 20000, 32));
    Input short_ = input(series("S", 300, 100));
    Input next_ = input(series("N", 3, 50));
    Input older_ = input(series("OLD", 5, 70));
    testenv::TempDir dir_;
};

const Inputs& inputs() {
    static const Inputs in;
    return in;
}

// What a library is, in words, for checks that would otherwise print
// megabytes of bytes.
std::string describe(const std::string& library) {
    if (library == inputs().older()) return "the older library";
    for (const std::string& name : {kLong, kShort, kNext})
        if (library == inputs().of(name).library) return "the library of " + name + ".P22";
    return "a library of " + std::to_string(library.size()) + " bytes that no run makes";
}

std::string older() { return describe(inputs().older()); }
std::string newer(const std::string& object) { return describe(inputs().of(object).library); }

std::string signame(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGKILL: return "SIGKILL";
    }
    return std::to_string(sig);
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// True once a process has its own handler for `sig`.
bool handles(pid_t pid, int sig) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    return std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1) & 1;
}

// The index has a root page once it has a page besides its header; the root
// page's number is put into the header only when the index is closed.
bool index_unclosed(const testenv::TempDir& dir) {
    if (!dir.exists(kIndex)) return false;
    const std::string index = dir.read(kIndex);
    return static_cast<int64_t>(index.size()) > kIndexRecord && testenv::word16le(index, 4) == 0;
}

// A directory with the object files and the older library, where a run
// under test builds the library anew and works.
class Scene {
  public:
    Scene() {
        for (const std::string& name : {kLong, kShort, kNext}) {
            const std::string file = name + ".P22";
            std::error_code ec;
            fs::create_hard_link(inputs().dir().at(file), dir_.at(file), ec);
            if (ec) fs::copy_file(inputs().dir().at(file), dir_.at(file));
        }
        dir_.write(kLibrary, inputs().older());
    }
    const testenv::TempDir& dir() const { return dir_; }
    static std::vector<std::string> args(const std::string& object) { return {"=lib", object}; }

    /// What a run stopped by an interrupt leaves: the older library as it
    /// was, no temporary library, and the work files (when the run got as far
    /// as `built`, they must be there) closed and whole.
    void check_stopped(bool built) const {
        EXPECT_EQ(describe(dir_.read(kLibrary)), older());
        EXPECT_EQ(testenv::temporaries(dir_), std::vector<std::string>{}) << "a temporary library is left";
        for (const auto& [name, record] :
             {std::pair{kData, kDataRecord}, std::pair{kIndex, kIndexRecord}}) {
            if (!built && !dir_.exists(name)) continue;
            ASSERT_TRUE(dir_.exists(name)) << name << " is gone";
            EXPECT_EQ(fs::file_size(dir_.at(name)) % record, 0u) << name << " ends inside a record";
        }
        EXPECT_FALSE(index_unclosed(dir_)) << kIndex << " was not closed";
        for (const std::string& name : dir_.list())
            EXPECT_TRUE(name == kData || name == kIndex || name.ends_with(".P22"))
                << "left behind: " << name;
    }

    /// What a run that ended normally leaves: the new library from `object`
    /// and nothing else of its own.
    void check_complete(const std::string& object) const {
        EXPECT_EQ(describe(dir_.read(kLibrary)), newer(object));
        EXPECT_EQ(dir_.list(), (std::vector<std::string>{kLibrary, kLong + ".P22",
                                                         kNext + ".P22", kShort + ".P22"}));
    }

    /// The next normal run, of another object file, succeeds over whatever
    /// the run under test left, and leaves nothing of its own.
    void check_next() const {
        const std::vector<std::string> before = testenv::temporaries(dir_);
        const testenv::Result r = testenv::run_binary(args(kNext), dir_.path());
        EXPECT_EQ(r.code, 0) << "the next run fails; it ends with:\n"
                             << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 600));
        EXPECT_EQ(describe(dir_.read(kLibrary)), newer(kNext)) << "after the next run";
        EXPECT_EQ(testenv::temporaries(dir_), before);
        EXPECT_FALSE(dir_.exists(kData) || dir_.exists(kIndex)) << "the next run left work files";
    }

  private:
    testenv::TempDir dir_;
};

// What the killed runs left, for the figures.
struct Killed {
    int older = 0, newer = 0, temporary = 0, unclosed = 0;
};

// What SIGKILL leaves: the older library or the complete new one, never
// anything else; a temporary library left is the complete new one.
void check_killed(const Scene& scene, const std::string& object, Killed& seen) {
    const testenv::TempDir& dir = scene.dir();
    const std::string library = describe(dir.read(kLibrary));
    if (library == older()) ++seen.older;
    else if (library == newer(object)) ++seen.newer;
    else ADD_FAILURE() << "left as the library: " << library;
    const std::vector<std::string> left = testenv::temporaries(dir);
    seen.temporary += !left.empty();
    EXPECT_LE(left.size(), 1u);
    // A library written under a name of its own is left as far as it got.
    if (testenv::kLinuxExtras) {
        for (const std::string& name : left) EXPECT_EQ(describe(dir.read(name)), newer(object)) << name;
    }
    seen.unclosed += index_unclosed(dir);
}

int killcode(int sig) { return 1000 + sig; }

// ---------------------------------------------------------------------------
// Moments spread over the whole run by time

// Waits until a run has its signal handlers, the moment from which its time
// is counted, and returns that moment.
Clock::time_point handlers_in(const testenv::Running& run) {
    const auto limit = Clock::now() + kLimit;
    while (!handles(run.pid(), SIGINT) || !handles(run.pid(), SIGTERM) ||
           !handles(run.pid(), SIGHUP) || !handles(run.pid(), SIGQUIT)) {
        if (Clock::now() >= limit) throw std::runtime_error("the run never installs its handlers");
        std::this_thread::sleep_for(50us);
    }
    return Clock::now();
}

// Fractions of the run's length: spread over it, denser over its end (the
// library being written and put in place), and past it.
std::vector<double> moments() {
    std::vector<double> f;
    for (int i = 0; i < 15; ++i) f.push_back(0.85 * i / 15);
    for (int i = 0; i < 12; ++i) f.push_back(0.85 + 0.15 * i / 12);
    for (double past : {1.02, 1.1, 1.3}) f.push_back(past);
    return f;
}

// How long the long run takes when nothing stops it: the middle of three
// runs, measured once.
std::chrono::microseconds run_length() {
    static const std::chrono::microseconds length = [] {
        std::vector<std::chrono::microseconds> lengths;
        for (int i = 0; i < 3; ++i) {
            Scene scene;
            testenv::Running run(Scene::args(kLong), scene.dir().path());
            const Clock::time_point started = handlers_in(run);
            while (!run.wait_for(1ms))
                if (Clock::now() - started > kLimit) throw std::runtime_error("the run does not end");
            lengths.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
            EXPECT_EQ(run.code(), 0);
            scene.check_complete(kLong);
        }
        std::sort(lengths.begin(), lengths.end());
        return lengths[1];
    }();
    return length;
}

class AcrossTheRun : public ::testing::TestWithParam<int> {};

TEST_P(AcrossTheRun, LeavesTheOlderLibraryOrTheNewOne) {
    const int sig = GetParam();
    const std::chrono::microseconds length = run_length();
    ASSERT_FALSE(HasFailure()) << "the long run does not succeed on its own";

    int stopped = 0, completed = 0;
    Killed killed;
    const std::vector<double> fractions = moments();
    for (double f : fractions) {
        const auto at = std::chrono::duration_cast<std::chrono::microseconds>(length * f);
        SCOPED_TRACE(signame(sig) + " at " + std::to_string(at.count()) + " us (" +
                     std::to_string(static_cast<int>(f * 100)) + "% of the run)");
        Scene scene;
        testenv::Running run(Scene::args(kLong), scene.dir().path());
        std::this_thread::sleep_until(handlers_in(run) + at);
        ::kill(run.pid(), sig);
        ASSERT_TRUE(run.wait_for(kLimit)) << "the run does not end";
        stopped += run.code() == 255;
        completed += run.code() == 0;
        if (run.code() == 0) {
            // The signal came once the run could no longer be stopped.
            scene.check_complete(kLong);
        } else if (sig == SIGKILL) {
            EXPECT_EQ(run.code(), killcode(sig));
            check_killed(scene, kLong, killed);
        } else {
            EXPECT_EQ(run.code(), 255);
            scene.check_stopped(false);
        }
        scene.check_next();
        if (HasFailure()) break;
    }

    std::printf("[ moments  ] %s at %zu moments of a %lld ms run (0 to 130%%): ",
                signame(sig).c_str(), fractions.size(),
                static_cast<long long>(length.count() / 1000));
    if (sig == SIGKILL) {
        std::printf("killed %d (older library left %d, new library %d), exit 0 %d; "
                    "temporary library left %d, index left unclosed %d\n",
                    killed.older + killed.newer, killed.older, killed.newer, completed,
                    killed.temporary, killed.unclosed);
    } else {
        std::printf("exit 255 %d, exit 0 %d\n", stopped, completed);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, AcrossTheRun,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) { return signame(info.param); });

// ---------------------------------------------------------------------------
// Moments at the file operations of the run's end

// A run of the short object file with the shim loaded: each of its file
// operations waits for this side, which sends `sig` at operation event
// number `strike` (counting from 0; none when negative) and lets it go on.
struct Conducted {
    int code = -1;
    std::vector<std::string> events;  // "before rename lib.P22", ...
};

Conducted conduct(const Scene& scene, int strike, int sig) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair");
    // The run's end only is inherited, and only while the run is started.
    int flags = ::fcntl(ends[1], F_GETFD);
    ::fcntl(ends[1], F_SETFD, flags & ~FD_CLOEXEC);
    std::optional<testenv::Running> run;
    try {
        run.emplace(Scene::args(kShort), scene.dir().path(),
                    testenv::Start{.env = {std::string("LD_PRELOAD=") + ZORB_MOMENTS_SHIM,
                                           "ZORBSHIM_FD=" + std::to_string(ends[1]),
                                           // The shim comes before the sanitizer runtime.
                                           "ASAN_OPTIONS=verify_asan_link_order=0"}});
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw;
    }
    ::close(ends[1]);

    Conducted done;
    for (;;) {
        pollfd p{ends[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) <= 0) {
            ADD_FAILURE() << "no word from the run after " << done.events.size() << " operations";
            break;
        }
        char message[600];
        const ssize_t n = ::recv(ends[0], message, sizeof message, 0);
        if (n <= 0) break;  // the run has ended
        if (static_cast<int>(done.events.size()) == strike) ::kill(run->pid(), sig);
        done.events.emplace_back(message, static_cast<size_t>(n));
        ::send(ends[0], "", 1, MSG_NOSIGNAL);
    }
    ::close(ends[0]);
    if (run->wait_for(kLimit)) done.code = run->code();
    return done;
}

int find(const std::vector<std::string>& events, const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].starts_with(prefix)) return static_cast<int>(i);
    return -1;
}

class AtEachFileOperation : public ::testing::TestWithParam<int> {};

TEST_P(AtEachFileOperation, LeavesTheOlderLibraryOrTheNewOne) {
    const int sig = GetParam();
    std::vector<std::string> events;
    {
        Scene scene;
        const Conducted plain = conduct(scene, -1, 0);
        ASSERT_EQ(plain.code, 0);
        scene.check_complete(kShort);
        events = plain.events;
    }
    const int rename = find(events, "before rename " + kLibrary);
    ASSERT_GE(rename, 0) << "the shim saw no rename of the library: is it loaded?";
    // The library has its temporary name from its linking on, or from the
    // start where the file system has no unnamed files.
    const int linked = find(events, "after linkat zrbjlib.");
    const int named = linked >= 0 ? linked : 0;

    int stopped = 0, completed = 0;
    Killed killed;
    for (int i = 0; i < static_cast<int>(events.size()); ++i) {
        SCOPED_TRACE(signame(sig) + " at moment " + std::to_string(i) + ", " +
                     events[static_cast<size_t>(i)] + " in the plain run");
        Scene scene;
        const Conducted run = conduct(scene, i, sig);
        ASSERT_GT(run.events.size(), static_cast<size_t>(i)) << "the run took another way";
        stopped += run.code == 255;
        completed += run.code == 0;
        if (sig == SIGKILL) {
            EXPECT_EQ(run.code, killcode(sig));
            check_killed(scene, kShort, killed);
            EXPECT_EQ(describe(scene.dir().read(kLibrary)), i > rename ? newer(kShort) : older());
            EXPECT_EQ(testenv::temporaries(scene.dir()).size(), i >= named && i <= rename ? 1u : 0u);
        } else if (i < rename) {
            // Before the rename the interrupt ends the run.
            EXPECT_EQ(run.code, 255);
            scene.check_stopped(true);
        } else {
            // From the rename on the run goes to its normal end.
            EXPECT_EQ(run.code, 0);
            scene.check_complete(kShort);
        }
        scene.check_next();
        if (HasFailure()) break;
    }

    std::string list;  // the operations, each met before and after
    for (const std::string& e : events)
        if (e.starts_with("before ")) list += (list.empty() ? "" : ", ") + e.substr(7);
    std::printf("[ moments  ] %s at %zu moments, before and after each of %s: ",
                signame(sig).c_str(), events.size(), list.c_str());
    if (sig == SIGKILL) {
        std::printf("killed %d (older library left %d, new library %d); temporary library left %d, "
                    "index left unclosed %d\n",
                    killed.older + killed.newer, killed.older, killed.newer, killed.temporary,
                    killed.unclosed);
    } else {
        std::printf("exit 255 %d, exit 0 %d\n", stopped, completed);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, AtEachFileOperation,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) { return signame(info.param); });

}  // namespace
