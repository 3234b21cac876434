// Runs of the built program at the same time: runs that share a work
// directory wait for each other, and runs that write the same library each
// put a whole library of their own in place, so that what is left is one of
// them and never a mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "objbuilder/modules.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using modules::Module;
using namespace std::chrono_literals;

// How long a run that waits for seven others may take on a loaded machine.
constexpr auto kLimit = 180s;
constexpr size_t kRuns = 8;
constexpr size_t kRounds = 5;

// The modules of run `run` in round `round`: names and bytes of their own,
// and a length of their own, so that a library made of two runs' parts
// cannot pass for either.
std::vector<Module> modules_of(size_t round, size_t run) {
    std::vector<Module> ms;
    const size_t count = 2000 + 150 * run;
    for (size_t i = 0; i < count; ++i) {
        Module m;
        m.name = "R" + std::to_string(round) + "N" + std::to_string(run) + "M" + std::to_string(i);
        m.code = modules::filler(40 + run, static_cast<unsigned>(round * kRuns + run + i));
        ms.push_back(m);
    }
    return ms;
}

enum class Sharing {
    WorkDirectory,     // different libraries, one work directory
    LibrarySharedWork, // one library, one work directory
    LibraryOwnWork,    // one library, a work directory for each run
};

const char* sharingname(Sharing s) {
    switch (s) {
        case Sharing::WorkDirectory: return "DifferentLibrariesOneWorkDirectory";
        case Sharing::LibrarySharedWork: return "OneLibraryOneWorkDirectory";
        case Sharing::LibraryOwnWork: return "OneLibraryOwnWorkDirectories";
    }
    return "?";
}

class Concurrent : public ::testing::TestWithParam<Sharing> {};

TEST_P(Concurrent, EveryRunEndsWithItsOwnWholeLibrary) {
    const Sharing sharing = GetParam();
    int overlapping = 0;  // runs still going when the last one was started, summed
    for (size_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testenv::TempDir dir;
        std::vector<std::string> libraries(kRuns), expected(kRuns), workdirs;
        std::vector<std::unique_ptr<testenv::Running>> runs;
        for (size_t k = 0; k < kRuns; ++k) {
            const std::vector<Module> ms = modules_of(round, k);
            dir.write("in" + std::to_string(k) + ".P22", modules::objectfile(ms));
            expected[k] = e2e::library(ms);
        }
        for (size_t k = 0; k < kRuns; ++k) {
            const std::string input = "in" + std::to_string(k);
            const std::string library =
                sharing == Sharing::WorkDirectory ? "lib" + std::to_string(k) : "same";
            const std::string work =
                sharing == Sharing::LibraryOwnWork ? "w" + std::to_string(k) : "work";
            if (workdirs.empty() || workdirs.back() != work) {
                fs::create_directory(dir.at(work));
                workdirs.push_back(work);
            }
            libraries[k] = library + ".P22";
            // Every other run is given its work directory by the environment.
            std::vector<std::string> args = {"=" + library + "-" + work, input};
            std::vector<std::string> env;
            if (k % 2) {
                args[0] = "=" + library;
                env.push_back("ZORBWORK=" + work);
            }
            runs.push_back(std::make_unique<testenv::Running>(args, dir.path(),
                                                              testenv::Start{.env = env}));
        }
        for (const auto& run : runs) overlapping += !run->wait_for(0ms);
        for (size_t k = 0; k < kRuns; ++k) {
            testenv::Running& run = *runs[k];
            ASSERT_TRUE(run.wait_for(kLimit)) << "run " << k << " does not end";
            const std::string out = run.out();
            EXPECT_EQ(run.code(), 0) << "run " << k << " ends with:\n"
                                     << out.substr(out.size() - std::min<size_t>(out.size(), 600));
        }

        std::vector<std::string> files;  // what the directory must hold
        for (size_t k = 0; k < kRuns; ++k) files.push_back("in" + std::to_string(k) + ".P22");
        if (sharing == Sharing::WorkDirectory) {
            for (size_t k = 0; k < kRuns; ++k)
                EXPECT_TRUE(dir.exists(libraries[k]) && dir.read(libraries[k]) == expected[k])
                    << libraries[k] << " is not what its inputs give";
            files.insert(files.end(), libraries.begin(), libraries.end());
        } else {
            ASSERT_TRUE(dir.exists(libraries[0])) << "no library";
            const std::string library = dir.read(libraries[0]);
            int matches = 0;
            for (const std::string& e : expected) matches += library == e;
            EXPECT_EQ(matches, 1) << "the library (" << library.size()
                                  << " bytes) is no run's library";
            files.push_back(libraries[0]);
        }
        for (const std::string& work : workdirs) {
            EXPECT_TRUE(fs::is_empty(dir.at(work))) << work << " is not empty afterwards";
            files.push_back(work);
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(dir.list(), files);  // no temporary library, nothing else left
        if (HasFailure()) break;
    }
    std::printf("[ concurrent ] %s: %zu rounds of %zu runs at once, %d of %zu runs still going "
                "when the last of their round was started\n",
                sharingname(sharing), kRounds, kRuns, overlapping, kRounds * kRuns);
}

INSTANTIATE_TEST_SUITE_P(Concurrent, Concurrent,
                         ::testing::Values(Sharing::WorkDirectory, Sharing::LibrarySharedWork,
                                           Sharing::LibraryOwnWork),
                         [](const auto& info) { return std::string(sharingname(info.param)); });

}  // namespace
