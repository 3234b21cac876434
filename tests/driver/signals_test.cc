// Signals and blocking waits in whole runs of the built program: a reader of
// the output that goes away, a file-size limit, and the signals that end a
// run, sent at every place where a run waits (for a key, for words on
// standard input, for a FIFO's writer, for the work directory's lock), also
// just as the wait begins.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using e2e::fullname;
using e2e::kBanner;
using e2e::opening;
using modules::Module;
using namespace std::chrono_literals;

// How long an end that is due at once may take on a loaded machine.
constexpr auto kLimit = 10s;

const std::vector<std::string> kWorkFiles = {"ZRBJWRK.DAT", "ZRBJWRK.INX"};

Module named(const std::string& name, size_t code = 16) {
    Module m;
    m.name = name;
    m.code = modules::filler(code);
    return m;
}

// A module whose descriptor is 32001 bytes long: reading its head warns and
// waits for a key.
Module longdesc(const std::string& name) {
    Module m = named(name);
    m.rest = modules::filler(32001 - 48);
    return m;
}

// What the program prints when it waits for a key at the head of longdesc().
std::string keyprompt(const std::string& name) {
    return "!  descriptor length : 32001   " + name + "\npress any to continue ";
}

// What a run of longdesc("BIG") and another module has printed when it
// waits for the key of the writer's prompt, the build's key given.
std::string at_writers_prompt(const testenv::TempDir& dir) {
    return kBanner + keyprompt("BIG") + "\n" + opening(fullname(dir, "NEWLIB.P22")) +
           "--  from file:  a.P22\n" + keyprompt("BIG");
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The scheduling state of a process ('S' while it sleeps), 0 when unknown.
char procstate(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// True once a process has its own handler for `sig`.
bool handles(pid_t pid, int sig) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    return std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1) & 1;
}

// Polls until `ready` holds; false when the limit has passed first.  Without
// a pause it polls as fast as it can, to act the moment something shows.
bool until(const std::function<bool()>& ready, std::chrono::microseconds pause = 200us) {
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        else
            std::this_thread::yield();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Signals that must not end a run

TEST(Signals, ReaderOfTheOutputGoingAwayDoesNotStopTheRun) {
    // Well over 100 kB of listing: more than a pipe holds, so most of it is
    // written after the reader has gone.
    std::vector<Module> ms;
    for (int i = 0; i < 3000; ++i) ms.push_back(named("M" + std::to_string(i), 8));
    testenv::TempDir dir;
    dir.write("a.P22", modules::objectfile(ms));

    testenv::Running run({"a"}, dir.path(), testenv::Start{.output_pipe = true});
    const std::string first = run.read_output(16);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, kBanner.substr(0, first.size()));
    run.close_output();

    ASSERT_TRUE(run.wait_for(kLimit));
    EXPECT_EQ(run.code(), 0);
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library(ms));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"NEWLIB.P22", "a.P22"}));
}

TEST(Signals, FileSizeLimitIsTheLibrarysWriteFailure) {
    // The first module fits under the limit, the second does not; the work
    // files and the output stay far below it.
    testenv::TempDir dir;
    dir.write("a.P22",
              modules::objectfile({named("ONE", 9000), named("TWO", 9000), named("THREE", 9000)}));
    dir.write("NEWLIB.P22", "an older library");

    testenv::Running run({"a"}, dir.path(), testenv::Start{.filesize = 10240});
    ASSERT_TRUE(run.wait_for(kLimit));
    EXPECT_EQ(run.code(), 5);
    EXPECT_EQ(run.out(), kBanner + opening(fullname(dir, "NEWLIB.P22")) +
                             "--  from file:  a.P22\n"
                             "       1  PROCEDURE ONE  1900.00.00:00.00   1.0  \n"
                             "\n**  File I/O Error 5   File access denied\n"
                             " File NEWLIB.P22\n"
                             " Program terminated.\n");
    EXPECT_EQ(dir.read("NEWLIB.P22"), "an older library");
    EXPECT_EQ(dir.list(), sorted({"NEWLIB.P22", "a.P22", kWorkFiles[0], kWorkFiles[1]}));
}

// ---------------------------------------------------------------------------
// Signals at the places where a run waits

enum class Place {
    BuildKey,   // the key prompt while the catalogue is built
    WriterKey,  // the key prompt while the library is written
    Words,      // "paramin-" alone: words from standard input
    Fifo,       // "paramin-" of a FIFO that has no writer yet
    Lock,       // the work directory locked by another process
};

const char* placename(Place p) {
    switch (p) {
        case Place::BuildKey: return "BuildKey";
        case Place::WriterKey: return "WriterKey";
        case Place::Words: return "Words";
        case Place::Fifo: return "Fifo";
        case Place::Lock: return "Lock";
    }
    return "?";
}

std::string signame(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
    }
    return std::to_string(sig);
}

// A run of one object file whose first module waits for a key at each
// reading of its head, with standard input a pipe of this side's, brought to
// one of its waits.
class Scene {
  public:
    explicit Scene(Place place) : place_(place) {
        dir_.write("a.P22", modules::objectfile({longdesc("BIG"), named("SMALL")}));
        std::vector<std::string> args = {"a"};
        if (place == Place::Words) args = {"paramin-"};
        if (place == Place::Fifo) {
            if (::mkfifo(dir_.at("words").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
            args = {"paramin-words"};
        }
        if (place == Place::Lock) {
            lock_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) throw std::runtime_error("flock");
        }
        run_.emplace(args, dir_.path(), testenv::Start{.input_pipe = true});
    }
    ~Scene() {
        run_.reset();  // a run still waiting goes before the lock
        if (lock_ >= 0) ::close(lock_);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const testenv::TempDir& dir() const { return dir_; }

    /// What the run has printed when it waits.
    std::string shown() const {
        switch (place_) {
            case Place::BuildKey: return kBanner + keyprompt("BIG");
            case Place::WriterKey: return at_writers_prompt(dir_);
            case Place::Words:
            case Place::Fifo: return "";
            case Place::Lock: return kBanner;
        }
        return "?";
    }

    /// The files a stop at the wait leaves: the work files once they exist.
    std::vector<std::string> left() const {
        switch (place_) {
            case Place::BuildKey:
            case Place::WriterKey: return sorted({"a.P22", kWorkFiles[0], kWorkFiles[1]});
            case Place::Fifo: return {"a.P22", "words"};
            case Place::Words:
            case Place::Lock: return {"a.P22"};
        }
        return {};
    }

    /// Waits until the run is at its wait, ready for `sig`: with `inside`,
    /// until it sleeps there; else only until it is about to wait, so that
    /// the signal sent then may land just before the wait begins.
    bool reach(int sig, bool inside) {
        const pid_t pid = run_->pid();
        const auto pause = inside ? 200us : 0us;
        bool there = false;
        if (place_ == Place::BuildKey || place_ == Place::WriterKey) {
            if (place_ == Place::WriterKey) {
                // A key for the build's prompt, so that the writer's comes.
                const std::string first = kBanner + keyprompt("BIG");
                if (!until([&] { return run_->out().size() >= first.size(); })) return false;
                run_->write_input("x");
            }
            const size_t size = shown().size();
            there = until([&] { return run_->out().size() >= size; }, pause);
        } else {
            there = until([&] { return handles(pid, sig); }, pause);
        }
        return there && (!inside || until([&] { return procstate(pid) == 'S'; }));
    }

    /// Sends `sig`; with `ends`, what the run waits for comes right after:
    /// standard input ends, the FIFO gets a writer that goes again, the lock
    /// is released.
    void stop(int sig, bool ends) {
        ::kill(run_->pid(), sig);
        if (!ends) return;
        run_->close_input();
        if (place_ == Place::Fifo) {
            const int fd = ::open(dir_.at("words").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        if (place_ == Place::Lock) ::flock(lock_, LOCK_UN);
    }

    /// Checks a stop at the wait: exit code 255, nothing printed after the
    /// wait began, the work files closed and left, no temporary library.
    void check_stopped() {
        ASSERT_TRUE(run_->wait_for(kLimit)) << "still waiting after the signal";
        EXPECT_EQ(run_->code(), 255);
        EXPECT_EQ(run_->out(), shown());
        EXPECT_EQ(dir_.list(), left());
        if (place_ == Place::WriterKey) {
            // The index's root page is written when the index is closed.
            const std::string index = dir_.read(kWorkFiles[1]);
            ASSERT_GE(index.size(), 6u);
            EXPECT_NE(testenv::word16le(index, 4), 0);
        }
    }

  private:
    Place place_;
    testenv::TempDir dir_;
    int lock_ = -1;
    std::optional<testenv::Running> run_;
};

using StopCase = std::tuple<Place, int, bool>;  // place, signal, input ends after it

class AtAWait : public ::testing::TestWithParam<StopCase> {};

TEST_P(AtAWait, EndsTheRunThere) {
    const auto [place, sig, ends] = GetParam();
    Scene scene(place);
    ASSERT_TRUE(scene.reach(sig, true)) << "the run does not come to its wait";
    if (place == Place::BuildKey) {
        // Written through: the header record and the index's first page are
        // on disk while the run waits.
        EXPECT_EQ(fs::file_size(scene.dir().at(kWorkFiles[0])), 212u);
        EXPECT_EQ(fs::file_size(scene.dir().at(kWorkFiles[1])), 445u);
    }
    if (place == Place::WriterKey && testenv::kLinuxExtras) {
        // The library being written has no name in its directory yet.
        EXPECT_TRUE(testenv::temporaries(scene.dir()).empty());
    }
    scene.stop(sig, ends);
    scene.check_stopped();
}

const auto kPlaces = ::testing::Values(Place::BuildKey, Place::WriterKey, Place::Words,
                                       Place::Fifo, Place::Lock);

std::string stopcasename(const ::testing::TestParamInfo<StopCase>& info) {
    return std::string(placename(std::get<0>(info.param))) + "_" +
           signame(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_InputEnds" : "_InputStaysOpen");
}

INSTANTIATE_TEST_SUITE_P(Signals, AtAWait,
                         ::testing::Combine(kPlaces,
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                                            ::testing::Bool()),
                         stopcasename);

// The signal is sent the moment the run is about to wait, so that it often
// lands before the wait has begun; it must never be slept through.
class AsAWaitBegins : public ::testing::TestWithParam<StopCase> {};

TEST_P(AsAWaitBegins, IsNeverSleptThrough) {
    const auto [place, sig, ends] = GetParam();
    for (int round = 1; round <= 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scene scene(place);
        ASSERT_TRUE(scene.reach(sig, false)) << "the run does not come to its wait";
        scene.stop(sig, ends);
        scene.check_stopped();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, AsAWaitBegins,
                         ::testing::Combine(kPlaces, ::testing::Values(SIGINT, SIGTERM),
                                            ::testing::Bool()),
                         stopcasename);

// ---------------------------------------------------------------------------
// Signal dispositions and masks the run is started with

// Started under nohup, a run keeps the hang-up ignored: the terminal may go.
TEST(Signals, SignalStartedIgnoredStaysIgnored) {
    testenv::TempDir dir;
    dir.write("a.P22", modules::objectfile({longdesc("BIG")}));
    testenv::Running run({"a"}, dir.path(),
                         testenv::Start{.input_pipe = true, .ignored = {SIGHUP}});
    const std::string prompt = kBanner + keyprompt("BIG");
    ASSERT_TRUE(until([&] { return run.out().size() >= prompt.size(); }));
    ASSERT_TRUE(until([&] { return procstate(run.pid()) == 'S'; }));
    ::kill(run.pid(), SIGHUP);
    EXPECT_FALSE(run.wait_for(200ms)) << "ended by a signal it was started to ignore";
    run.write_input("xy");  // the keys of the build's and the writer's prompts
    ASSERT_TRUE(run.wait_for(kLimit));
    EXPECT_EQ(run.code(), 0);
    EXPECT_EQ(dir.read("NEWLIB.P22"), e2e::library({longdesc("BIG")}));
}

// A mask inherited from the parent does not hold an interrupt back while the
// run is busy elsewhere than in its waits: here it is stuck writing to an
// output pipe that nobody reads.
TEST(Signals, SignalStartedBlockedStillEndsTheRun) {
    std::vector<Module> ms;
    for (int i = 0; i < 3000; ++i) ms.push_back(named("M" + std::to_string(i), 8));
    testenv::TempDir dir;
    dir.write("a.P22", modules::objectfile(ms));
    testenv::Running run({"a"}, dir.path(),
                         testenv::Start{.output_pipe = true, .blocked = {SIGTERM}});
    ASSERT_TRUE(until([&] { return handles(run.pid(), SIGTERM) && procstate(run.pid()) == 'S'; }));
    ::kill(run.pid(), SIGTERM);
    EXPECT_FALSE(run.wait_for(100ms) && run.code() == 0) << "the run went on to its end";
    run.close_output();
    ASSERT_TRUE(run.wait_for(kLimit));
    EXPECT_EQ(run.code(), 255);
    EXPECT_TRUE(testenv::temporaries(dir).empty());
    EXPECT_FALSE(dir.exists("NEWLIB.P22"));
}

// A write to an output that nobody reads is a wait like the others: an
// interrupt ends the run there at once, and nothing more is printed.
TEST(Signals, InterruptEndsARunStuckOnItsOutput) {
    std::vector<Module> ms;
    for (int i = 0; i < 3000; ++i) ms.push_back(named("M" + std::to_string(i), 8));
    testenv::TempDir dir;
    dir.write("a.P22", modules::objectfile(ms));
    const testenv::Result clean = testenv::run_binary({"a"}, dir.path());
    ASSERT_EQ(clean.code, 0);
    const std::string& whole = clean.out;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        dir.write("NEWLIB.P22", "an older library");
        testenv::Running run({"a"}, dir.path(), testenv::Start{.output_pipe = true});
        ASSERT_TRUE(until([&] { return handles(run.pid(), sig) && procstate(run.pid()) == 'S'; }));
        ::kill(run.pid(), sig);
        ASSERT_TRUE(run.wait_for(3s)) << "the run still waits for its reader";
        EXPECT_EQ(run.code(), 255);
        std::string out, piece;
        while (!(piece = run.read_output(65536)).empty()) out += piece;
        EXPECT_GT(out.size(), kBanner.size());
        EXPECT_LT(out.size(), whole.size());
        EXPECT_EQ(out, whole.substr(0, out.size())) << "something was printed after the listing";
        EXPECT_EQ(dir.read("NEWLIB.P22"), "an older library");
        EXPECT_TRUE(testenv::temporaries(dir).empty());
    }
}

// ---------------------------------------------------------------------------
// The byte that ends a parameter list read from standard input

TEST(Signals, CtrlZEndingWordsFromStandardInputIsTheNextKey) {
    // The Ctrl-Z is the key of the build's prompt; the Ctrl-C behind it is
    // the key of the writer's, which ends the run there.
    testenv::TempDir dir;
    dir.write("a.P22", modules::objectfile({longdesc("BIG"), named("SMALL")}));
    testenv::Running run({"paramin-"}, dir.path(), "a\x1a\x03");
    ASSERT_TRUE(run.wait_for(kLimit));
    EXPECT_EQ(run.code(), 255);
    EXPECT_EQ(run.out(), at_writers_prompt(dir));
    EXPECT_EQ(dir.list(), sorted({"a.P22", kWorkFiles[0], kWorkFiles[1]}));
}

}  // namespace
