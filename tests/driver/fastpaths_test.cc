// Every fast path gives what the plain way gives: a set of jobs run with all
// fast paths on, with all off and with each one off alone, and compared byte
// for byte: the output, the exit code, and every file left behind, the work
// files of a stopped run included.
#include "host/fastpaths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "objbuilder/modules.h"
#include "support/testenv.h"
#include "support/tree.h"

namespace {

using modules::Module;

Module module(const std::string& name, std::vector<modules::Pair> params, unsigned seed,
              int day = 1) {
    Module m;
    m.kind = 2 + seed % 3;
    m.name = name;
    m.params = std::move(params);
    m.date = modules::dateword(1993, 2, day);
    m.time = modules::timeword(10, 9, static_cast<int>(seed % 60));
    m.code = modules::filler(40 + seed % 300, seed);
    return m;
}

// A job: its object files, the words of its run and the faults it meets.
struct Job {
    const char* what;
    testenv::Tree files;
    std::vector<std::string> args;
    std::vector<host::Fault> faults;
};

// 6,000 modules, variants of three names, met again in later files with
// other code and dates: walks over equal keys through more leaves than
// there are page buffers (which push their parents out), identities
// replaced in place, a writer that goes back and forth between its files.
Job variants(bool bydate) {
    Job job{bydate ? "VariantsByDate" : "Variants", {}, {"=lib"}, {}};
    if (bydate) job.args.insert(job.args.begin(), "/date");
    unsigned seed = 1;
    for (int f = 0; f < 4; ++f) {
        std::vector<Module> ms;
        for (int i = 0; i < 1500; ++i) {
            const int v = f == 0 ? i : (i * 7 + f) % 1500;
            const std::string name = v % 3 == 0 ? "PROCEDUREXA1" : v % 3 == 1 ? "PROCEDUREXB1" : "SIN";
            ms.push_back(module(name, {{static_cast<uint16_t>(v), static_cast<uint16_t>(f % 2)}},
                                seed++, 1 + (f * 5 + i) % 27));
        }
        const std::string file = "v" + std::to_string(f) + ".p22";
        job.files.files[file] = modules::objectfile(ms);
        job.args.push_back("v" + std::to_string(f));
    }
    return job;
}

// Files in directories named in another case than their words give, so that
// lookups read listings, and the library among its own inputs.
Job cases() {
    Job job{"CaseBlindNames", {{}, {"Sub"}}, {"=Sub/LIB"}, {}};
    unsigned seed = 500;
    for (int f = 0; f < 5; ++f) {
        std::vector<Module> ms;
        for (int i = 0; i < 40; ++i)
            ms.push_back(module("M" + std::to_string((i * 3 + f) % 60), {}, seed++));
        job.files.files["Sub/Obj" + std::to_string(f) + ".P22"] = modules::objectfile(ms);
        job.args.push_back("sub/OBJ" + std::to_string(f));
    }
    job.files.files["Sub/LIB.P22"] = modules::objectfile({module("OLDLIB", {}, 1)});
    job.args.push_back("sub/lib");
    return job;
}

// The variants, stopped by a full disk at the index's 100th write in the
// build, or by a failed read of an object file in the writer: the work
// files stay, as they were when the run stopped.
Job stopped(const char* what, host::Fault fault) {
    Job job = variants(false);
    job.what = what;
    job.faults = {fault};
    return job;
}

struct Outcome {
    int code = 0;
    std::string out;
    testenv::Tree tree;
};

Outcome run(const Job& job, const std::function<void(host::FastPaths&)>& set) {
    testenv::TempDir dir;
    testenv::restore(dir.path(), job.files);
    host::set_all_fast_paths(true);
    set(host::fast_paths());
    host::Config config;
    config.args = job.args;
    config.input = "";
    config.faults = job.faults;
    const testenv::Result r = testenv::run_in(dir.path(), std::move(config));
    host::set_all_fast_paths(true);
    // The library's full name is the only thing that differs between two
    // directories.
    std::string out = r.out;
    for (size_t at; (at = out.find(dir.path())) != std::string::npos;) out.replace(at, dir.path().size(), "DIR");
    return {r.code, out, testenv::snapshot(dir.path())};
}

struct Switch {
    const char* name;
    bool host::FastPaths::*flag;
};

const Switch kSwitches[] = {
    {"identity_table", &host::FastPaths::identity_table},
    {"passing_leaves", &host::FastPaths::passing_leaves},
    {"passing_parents", &host::FastPaths::passing_parents},
    {"page_table", &host::FastPaths::page_table},
    {"inner_copies", &host::FastPaths::inner_copies},
    {"direct_touch", &host::FastPaths::direct_touch},
    {"read_copy", &host::FastPaths::read_copy},
    {"kept_descriptors", &host::FastPaths::kept_descriptors},
    {"kept_listings", &host::FastPaths::kept_listings},
    {"large_library_buffer", &host::FastPaths::large_library_buffer},
};

class FastPathsOff : public ::testing::TestWithParam<Job> {};

TEST_P(FastPathsOff, GiveWhatTheyGiveOn) {
    const Job& job = GetParam();
    const Outcome on = run(job, [](host::FastPaths&) {});
    // A stopped run leaves its work files; a run to the end, its library.
    ASSERT_EQ(on.code != 0, !job.faults.empty()) << on.out;
    ASSERT_EQ(on.tree.files.contains("ZRBJWRK.DAT"), !job.faults.empty()) << on.out;
    ASSERT_EQ(on.tree.files.contains("ZRBJWRK.INX"), !job.faults.empty()) << on.out;
    auto same = [&](const Outcome& o, const std::string& how) {
        EXPECT_EQ(o.code, on.code) << how;
        EXPECT_TRUE(o.out == on.out) << how << ": the output differs";
        EXPECT_TRUE(o.tree == on.tree) << how << ": these differ: " << testenv::differences(o.tree, on.tree);
    };
    same(run(job, [](host::FastPaths&) { host::set_all_fast_paths(false); }), "all off");
    for (const Switch& s : kSwitches)
        same(run(job, [&](host::FastPaths& f) { f.*s.flag = false; }), std::string(s.name) + " off");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FastPathsOff,
    ::testing::Values(variants(false), variants(true), cases(),
                      stopped("StoppedInTheBuild", {host::Op::write, "ZRBJWRK.INX", 100, 1, ENOSPC, 0}),
                      stopped("StoppedInTheWriter", {host::Op::read, "v2.P22", 12, 1, EIO, 0})),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
