// The main program's configuration of the record store under a memory
// budget, in whole runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/program.h"
#include "host/platform.h"
#include "support/e2e.h"
#include "support/testenv.h"

namespace {

using e2e::kBanner;

// 28 page buffers of 920 bytes and a 920-byte record buffer.
constexpr uint64_t kArea = 25760;
constexpr uint64_t kRecord = 920;

struct BudgetCase {
    const char* what;
    uint64_t memory;
    int code;
    std::string out;
};

class StoreConfigRun : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(StoreConfigRun, EndsWithTheHeapsizeMessageWhenTheStoreDoesNotFit) {
    const BudgetCase& c = GetParam();
    testenv::TempDir dir;
    testenv::InDir in(dir.path());
    std::string out;
    host::Config config;
    // No words: an object-list entry would take from the budget too.
    config.environment = {"ZORBWORK=" + dir.path()};
    config.input = "";
    config.output = &out;
    config.memory = c.memory;
    driver::Phases phases;
    phases.configure = driver::standard_phases().configure;
    phases.build = phases.write = [] {};

    EXPECT_EQ(driver::zorbjoin(std::move(config), phases), c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreConfigRun,
    ::testing::Values(
        BudgetCase{"NoRoomForTheArea", kArea - 1, 203,
                   kBanner + "!  Problems with heapsize in kestafile config\n"},
        BudgetCase{"NoRoomForTheRecordBuffer", kArea + kRecord - 1, 203,
                   kBanner + "!  Problems with heapsize in kestafile config\n"},
        BudgetCase{"JustEnough", kArea + kRecord, 0, kBanner + "\n--   end of job.\n\n"}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.what); });

}  // namespace
