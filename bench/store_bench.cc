// The catalogue's work per module, with the program's store settings: a
// search for an earlier module of that name, a new 212-byte record, its key,
// then a search that finds it and a read of its record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/bytes.h"
#include "host/platform.h"
#include "store/datafile.h"
#include "store/index.h"
#include "store/store.h"

namespace {

// Distinct 12-character names in a fixed random order.
std::vector<std::string> names(int count) {
    // The fixed seed gives the same names in the same order on every run, so timings of two builds
    // compare like with like.
    std::mt19937 rng(3700);
    std::uniform_int_distribution<int> letter(0, 35);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<std::string> seen;
    std::vector<std::string> out;
    // Names are kept in the order drawn, since taking them from the set would hand the index
    // sorted keys. A repeated name is dropped and drawn again, so exactly count distinct names
    // come out.
    while (static_cast<int>(out.size()) < count) {
        std::string k(12, ' ');
        for (char& c : k) c = letters[letter(rng)];
        if (seen.insert(k).second) out.push_back(k);
    }
    return out;
}

// Owns a fresh temporary directory and deletes it with its contents at scope exit. An empty path
// means creation failed, which the user must check.
class WorkDir {
  public:
    WorkDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorbbench-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so pattern itself becomes the directory's
        // name.
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~WorkDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void CatalogueKeys(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> keys = names(count);
    WorkDir dir;
    if (dir.path().empty()) return state.SkipWithError("no temporary directory");
    std::string out;
    host::Config config;
    // The session's config points at out, which is declared first and so outlives the session.
    config.output = &out;
    host::Session session(std::move(config));
    std::vector<unsigned char> record(212, 0);
    host::io_stats() = {};

    for (auto _ : state) {
        store::reset_store();
        store::storeconfig(212, 12, 26, 28, 6);
        store::StoreFile data;
        store::TreeFile index;
        store::makedata(data, dir.path() + "/ZRBJWRK.DAT", 212);
        store::maketree(index, dir.path() + "/ZRBJWRK.INX", 12, 1);
        for (int i = 0; i < count; ++i) {
            uint16_t r = 0;
            store::findkey(index, r, keys[i]);
            uint16_t n = 0;
            // The number makes records differ; the largest run, 60000, still fits in 16 bits.
            host::put16le(record.data(), static_cast<uint16_t>(i));
            store::putnew(data, n, record.data());
            std::string key = keys[i];
            store::addkey(index, n, key);
            store::findkey(index, r, keys[i]);
            // The search must return the record number putnew gave, or the timing would cover a
            // broken index.
            if (!store::storeok || r != n) return state.SkipWithError("key not found again");
            store::readrec(data, r, record.data());
        }
        store::closedata(data);
        store::closetree(index);
    }
    // Inverting the rate gives seconds per key: 60000 keys in 0.3 s show as 5 us. Creating and
    // closing the files is included.
    state.counters["per_key"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // System calls that moved bytes, per key.
    const double keys_done = double(count) * double(state.iterations());
    state.counters["reads_per_key"] = double(host::io_stats().reads) / keys_done;
    state.counters["writes_per_key"] = double(host::io_stats().writes) / keys_done;
}

BENCHMARK(CatalogueKeys)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
