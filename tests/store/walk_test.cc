// find_record against the walk it stands for: findkey, then nextkey over
// the items of the key, each record looked at in turn.  The same script of
// insertions and searches runs once with each walk, from a fresh store in a
// directory of its own; after every step the two runs must agree on the
// outcome, the cursor, the use order and contents of the buffers, and every
// page written to the index file so far, in order and byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/fastpaths.h"
#include "host/files.h"
#include "host/services.h"
#include "store/index.h"
#include "store/pages.h"
#include "store/store.h"
#include "storetest.h"
#include "support/forwarding.h"

namespace {

constexpr uint16_t kKeylen = 12;

// Every write to the index file, with the position its record starts at,
// handed on to the services in use.
class WriteLog : public testenv::Forwarding {
  public:
    using Forwarding::Forwarding;

    struct Write {
        int64_t at;
        std::string bytes;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;

    uint32_t write(host::ByteFile& f, const void* buf, uint32_t n) override {
        if (ours(f)) writes.push_back({position_, std::string(static_cast<const char*>(buf), n)});
        return next_.write(f, buf, n);
    }
    void seek(host::ByteFile& f, int64_t pos) override {
        if (ours(f)) position_ = pos;
        next_.seek(f, pos);
    }

  private:
    static bool ours(const host::ByteFile& f) { return f.name().ends_with("W.INX"); }
    int64_t position_ = -1;
};

void PrintTo(const WriteLog::Write& w, std::ostream* os) {
    *os << "at " << w.at << ": " << testing::PrintToString(std::vector<unsigned char>(w.bytes.begin(), w.bytes.end()));
}

// One step of a script: an insertion, or a search for the records of
// `wanted` under `key`, of which those in `refused` are turned down when
// the walk asks about them.
struct Step {
    bool search = false;
    std::string key;
    uint16_t recno = 0;  // of an insertion
    std::vector<uint16_t> wanted;
    std::vector<uint16_t> refused;
    std::string what;  // which kind of search
};

// What a step leaves that the next steps or the files can show.
struct State {
    bool ok = false;
    uint16_t r = 0;
    std::vector<uint16_t> asked;  // the records the walk asked about, in order
    std::vector<std::pair<uint16_t, uint16_t>> path;
    std::vector<int> order;
    std::vector<std::tuple<uint16_t, bool>> buffers;  // page (0: none), changed
    size_t writes = 0;
    bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* os) {
    *os << "ok " << s.ok << " r " << s.r << " asked " << testing::PrintToString(s.asked) << " path "
        << testing::PrintToString(s.path) << " order " << testing::PrintToString(s.order)
        << " buffers " << testing::PrintToString(s.buffers) << " writes " << s.writes;
}

using Search = std::function<void(store::TreeFile&, uint16_t&, const std::string&,
                                  std::span<const uint16_t>, const std::function<bool(uint16_t)>&)>;

// The walk find_record stands for.
void key_by_key(store::TreeFile& file, uint16_t& r, const std::string& key,
                std::span<const uint16_t> wanted, const std::function<bool(uint16_t)>& accept) {
    std::string k = key;
    store::findkey(file, r, key);
    if (!store::storeok) return;
    while (k == key && store::storeok) {
        if (std::find(wanted.begin(), wanted.end(), r) != wanted.end() && accept(r)) return;
        store::nextkey(file, r, k);
    }
    store::storeok = false;
}

struct Shape {
    const char* name;
    uint16_t pagesize;
    uint16_t buffers;
    int inserts;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// The outcome of a script run with one walk.
struct Outcome {
    std::vector<State> states;
    int unread = 0;  // the most buffers seen holding a page unread after a step
    std::vector<WriteLog::Write> writes;
    std::string file;  // the index file after closetree
};

class Walks : public storetest::StoreTest, public testing::WithParamInterface<Shape> {
  protected:
    // Insertions in the catalogue's manner (mostly the next record number,
    // so most land at the end of their key's items, some in their middle),
    // with long runs of a few keys, the last key of the index among them,
    // and two 12-byte keys alike in their first 8 bytes: the later in key
    // order is inserted in the first half of the script, the earlier in the
    // second, so that the earlier one's run, of mostly higher record
    // numbers, ends where the other's begins.  Each insertion is followed,
    // half the time, by a search of one of the kinds below.
    std::vector<Step> script(unsigned seed) {
        std::mt19937 rng(seed);
        std::map<std::string, std::set<uint16_t>> model;
        std::set<uint16_t> used;
        const std::vector<std::string> hot = {"VARIANT", "ALPHA", "ZULU~~~~~~~~", "PROCEDUREXB1",
                                              "PROCEDUREXA1"};
        uint16_t next = 1;
        auto fresh = [&] {
            uint16_t r;
            do r = std::bernoulli_distribution(0.8)(rng) ? next++ : static_cast<uint16_t>(20000 + rng() % 40000);
            while (!used.insert(r).second);
            return r;
        };
        auto pick = [&](const auto& v) { return *std::next(v.begin(), static_cast<long>(rng() % v.size())); };
        std::vector<Step> steps;
        for (int i = 0; i < GetParam().inserts; ++i) {
            const unsigned which = rng() % 100;
            const std::string& alike = 2 * i < GetParam().inserts ? hot[3] : hot[4];
            std::string key = which < 50 ? hot[0] : which < 62 ? hot[1] : which < 70 ? hot[2]
                              : which < 86 ? alike : "K" + std::to_string(rng() % 40);
            const uint16_t r = fresh();
            steps.push_back({false, key, r, {}, {}, "insert"});
            model[key].insert(r);
            if (rng() % 2) continue;

            Step s{true, pick(hot), 0, {}, {}, ""};
            if (!model.count(s.key)) s.key = key;
            const std::vector<uint16_t> run(model[s.key].begin(), model[s.key].end());
            const uint16_t first = run.front(), middle = run[run.size() / 2], last = run.back();
            uint16_t elsewhere = 0;
            for (const auto& [k, rs] : model)
                if (k != s.key) elsewhere = *rs.begin();
            switch (rng() % 9) {
                case 0: s.what = "first of the run"; s.wanted = {first}; break;
                case 1: s.what = "middle of the run"; s.wanted = {middle}; break;
                case 2: s.what = "last of the run"; s.wanted = {last}; break;
                case 3: s.what = "none wanted"; break;
                case 4: s.what = "a record of another key"; s.wanted = {elsewhere}; break;
                case 5:
                    s.what = "the first asked about turned down";
                    s.wanted = {middle, last, elsewhere};
                    s.refused = {middle};
                    break;
                case 6: s.what = "a record not in the index"; s.wanted = {65535}; break;
                case 7:
                    s.what = "a key no item has";
                    s.key = pick(std::vector<std::string>{"", "AAA", "K5x", "VARIANT ", "ZULU~~~~~~~~~", "~~~~~~~~~~~~~"});
                    s.wanted = {first};
                    break;
                default: s.what = "a short run"; s.key = "K" + std::to_string(rng() % 40);
                    if (model.count(s.key)) s.wanted = {*model[s.key].rbegin()};
            }
            steps.push_back(s);
        }
        return steps;
    }

    State state(const store::TreeFile& tree, bool ok, uint16_t r, std::vector<uint16_t> asked,
                const WriteLog& log) {
        State s{ok, r, std::move(asked), {}, {}, {}, log.writes.size()};
        for (int i = 0; i < tree.depth; ++i) s.path.push_back({tree.path[i].page, tree.path[i].index});
        for (int i = 1; i <= store::settings().bufcount; ++i) {
            s.order.push_back(store::use_order(i));
            const store::PageBuffer& b = store::page_buffer(i);
            s.buffers.push_back({b.owner == &tree ? b.pageno : 0, b.changed});
        }
        return s;
    }

    Outcome run(const std::vector<Step>& steps, const Search& search, const std::string& name) {
        store::reset_store();
        session.reset();
        start(GetParam().pagesize, GetParam().buffers);
        WriteLog log(host::services());
        struct Using {
            explicit Using(host::Services* s) { host::use_services(s); }
            ~Using() { host::use_services(nullptr); }
        } using_log(&log);
        Outcome out;
        store::TreeFile tree;
        store::maketree(tree, dir.at(name), kKeylen, 1);
        for (const Step& s : steps) {
            std::vector<uint16_t> asked;
            uint16_t r = 7;
            if (s.search) {
                auto accept = [&](uint16_t rec) {
                    asked.push_back(rec);
                    return std::find(s.refused.begin(), s.refused.end(), rec) == s.refused.end();
                };
                search(tree, r, s.key, s.wanted, accept);
            } else {
                std::string key = s.key;
                store::addkey(tree, s.recno, key);
                r = s.recno;
            }
            out.states.push_back(state(tree, store::storeok, r, std::move(asked), log));
            if (const std::string wrong = store::check_page_buffers(); !wrong.empty())
                ADD_FAILURE() << "step " << out.states.size() << ", " << s.what << ": " << wrong;
            int unread = 0;
            for (int i = 1; i <= store::settings().bufcount; ++i) unread += store::page_buffer(i).unread;
            out.unread = std::max(out.unread, unread);
        }
        store::closetree(tree);
        out.writes = log.writes;
        out.file = dir.read(name);
        return out;
    }
};

TEST_P(Walks, FindRecordFetchesAndWritesAsTheKeyByKeyWalk) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::vector<Step> steps = script(seed);
        const Outcome want = run(steps, key_by_key, "OLDW.INX");
        const Outcome got = run(steps, store::find_record, "NEWW.INX");
        ASSERT_EQ(got.states.size(), steps.size());
        int found = 0, passed = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            ASSERT_EQ(got.states[i], want.states[i])
                << "step " << i << ": " << (steps[i].search ? "search, " : "") << steps[i].what << " of "
                << testing::PrintToString(steps[i].key);
            found += steps[i].search && got.states[i].ok;
            passed += steps[i].search && !got.states[i].ok;
        }
        // The script reaches both outcomes often, and passes through leaves
        // unread where that fast path is on.
        if (host::fast_paths().passing_leaves) {
            EXPECT_GT(got.unread, 0);
        }
        EXPECT_GT(found, 20);
        EXPECT_GT(passed, 20);
        ASSERT_EQ(got.writes.size(), want.writes.size());
        for (size_t i = 0; i < want.writes.size(); ++i)
            ASSERT_EQ(got.writes[i], want.writes[i]) << "write " << i;
        EXPECT_GT(want.writes.size(), 10u);
        EXPECT_EQ(got.file, want.file);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Walks,
    testing::Values(Shape{"Pages26Buffers28", 26, 28, 2500}, Shape{"Pages26Buffers3", 26, 3, 1500},
                    Shape{"Pages4Buffers3", 4, 3, 800}, Shape{"Pages2Buffers3", 2, 3, 500},
                    Shape{"Pages6Buffers5", 6, 5, 800}),
    [](const testing::TestParamInfo<Shape>& info) { return info.param.name; });

}  // namespace
