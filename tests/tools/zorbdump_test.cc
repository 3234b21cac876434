// zorbdump on files made by the module builder: every column and every JSON
// field against the modules the file was made from, and --check and
// --duplicates against what real runs of the program do with the same
// files.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "objbuilder/modules.h"
#include "support/testenv.h"

namespace {

using modules::Module;
using namespace std::chrono_literals;

// EXPECT is used for the time limit because gtest's ASSERT macros need a function returning void.
// After a timeout the caller still gets a result, and its own checks go on. The output goes
// through lf_lines, so tests can compare lines ending in "\n".
testenv::Result dump(const std::vector<std::string>& args, const std::string& cwd) {
    testenv::Running run(args, cwd, testenv::Start{.program = ZORBDUMP_BINARY});
    EXPECT_TRUE(run.wait_for(20s)) << "zorbdump does not end";
    return {run.code(), testenv::lf_lines(run.out())};
}

// Start names no program here, unlike in dump(), so Running starts its default one. The input "x"
// is supplied up front, so the test never has to answer the run while it is going on.
testenv::Result zorbjoin(const std::vector<std::string>& args, const std::string& cwd) {
    testenv::Running run(args, cwd, testenv::Start{.input = "x"});
    EXPECT_TRUE(run.wait_for(20s)) << "the run does not end";
    return {run.code(), testenv::lf_lines(run.out())};
}

// ---------------------------------------------------------------------------
// A small JSON reader, enough to read zorbdump's output back.

struct Json;
using Object = std::map<std::string, Json>;
using Array = std::vector<Json>;
// The accessors are strict: std::get throws when the value is of another type, and at() throws on
// a missing key or an index past the end. A field that is absent or of the wrong type therefore
// fails the test instead of reading as a default.
struct Json {
    std::variant<std::nullptr_t, double, std::string, Array, Object> v;
    const Json& operator[](const std::string& k) const { return std::get<Object>(v).at(k); }
    const Json& operator[](size_t i) const { return std::get<Array>(v).at(i); }
    size_t size() const { return std::get<Array>(v).size(); }
    double num() const { return std::get<double>(v); }
    const std::string& str() const { return std::get<std::string>(v); }
    bool null() const { return std::holds_alternative<std::nullptr_t>(v); }
};

// Recursive descent over one text, with at_ as the cursor that the methods share. Each method
// starts at the cursor and leaves it just behind what it consumed, so the order of calls is the
// grammar. Input that does not fit ends in an exception.
class Reader {
  public:
    explicit Reader(const std::string& text) : s_(text) {}
    // One value must fill the whole text, apart from white space, so stray output before or after
    // the JSON fails the test too.
    Json document() {
        Json j = value();
        space();
        if (at_ != s_.size()) throw std::runtime_error("text after the value");
        return j;
    }

  private:
    void space() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    // For characters that must come next. take() is its counterpart for optional ones: it reports
    // a mismatch by its result and moves the cursor over white space only.
    void expect(char c) {
        space();
        if (at_ >= s_.size() || s_[at_] != c) throw std::runtime_error(std::string("want ") + c);
        ++at_;
    }
    bool take(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    std::string string() {
        expect('"');
        std::string out;
        // at() throws at the end of the text, so a string without its closing quote cannot run
        // past the buffer.
        while (s_.at(at_) != '"') {
            char c = s_[at_++];
            if (c == '\\') {
                c = s_.at(at_++);
                if (c == 'u') {
                    out += static_cast<char>(std::stoi(s_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                    continue;
                }
            }
            out += c;
        }
        ++at_;
        return out;
    }
    // The first character that is not white space picks the branch, and objects and arrays call
    // back into this method for their members. What is neither an object, an array, a string nor
    // null is left to std::stod, which throws when no number starts there.
    Json value() {
        space();
        const char c = s_.at(at_);
        if (c == '{') {
            ++at_;
            Object o;
            // The empty object is settled before the loop, so the loop body may demand a key each
            // time. A comma therefore has to be followed by another member, and a trailing one is
            // an error. Arrays below work in the same way.
            if (!take('}')) {
                do {
                    space();
                    std::string k = string();
                    expect(':');
                    // A key that appears twice keeps its last value.
                    o[k] = value();
                } while (take(','));
                expect('}');
            }
            return {o};
        }
        if (c == '[') {
            ++at_;
            Array a;
            if (!take(']')) {
                do a.push_back(value());
                while (take(','));
                expect(']');
            }
            return {a};
        }
        if (c == '"') return {string()};
        if (s_.compare(at_, 4, "null") == 0) {
            at_ += 4;
            return {nullptr};
        }
        size_t used = 0;
        // stod counts from the start of the substring, so "used" is a length to add to the cursor
        // and not a position in s_.
        double d = std::stod(s_.substr(at_), &used);
        at_ += used;
        return {d};
    }
    // Only a reference is kept, so the text must outlive the reader. The Json values own copies of
    // their strings and may outlive both.
    const std::string& s_;
    size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// The file every listing test reads

Module make(uint16_t kind, const std::string& name, std::vector<modules::Pair> params,
            size_t code, std::vector<modules::External> externals, uint16_t links) {
    // Date, time and version are computed from the kind, so each module of the listing has values
    // of its own and a row printed with a neighbour's data shows up. Kind 3, for example, gets
    // 1993.04.13, 11.15 and version 3.9.
    Module m;
    m.kind = kind;
    m.name = name;
    m.params = std::move(params);
    m.date = modules::dateword(1990 + kind, kind + 1, 10 + kind);
    // The first argument is the compiler number that the listing shows as "cv"; kind 6 gets 9 and
    // the others get 10, so the column is not the same in all rows.
    m.time = modules::timeword(kind == 6 ? 9 : 10, 8 + kind, 5 * kind);
    m.version = static_cast<uint16_t>(kind << 8 | (kind * 3));
    m.code = modules::filler(code, kind);
    m.pagelen = 64;
    m.externals = std::move(externals);
    m.links = links;
    // Extra descriptor bytes for one kind make its desclen 48 + 3 = 51, which checks that the
    // length counts more than the parameter pairs.
    if (kind == 3) m.rest = "RST";
    return m;
}

// The tests call this again to learn what the file from SetUp must contain, so it has to return
// the same modules each time. The set mixes the edge cases: no name, no parameters, no code, no
// externals and no links each occur at least once. The kinds are out of order, so a listing sorted
// by kind would fail.
std::vector<Module> every_kind() {
    return {make(1, "PROG", {{1, 2}, {3, 4}}, 130, {{"SIN", {{1, 2}}, {{3, 4}}}}, 2),
            make(0, "", {}, 12, {}, 1),
            make(2, "PROC", {{5, 6}}, 0, {}, 0),
            make(3, "FUNC", {}, 64, {{"A", {}, {}}, {"B", {}, {{1, 1}}}}, 0),
            make(6, "TABLE", {}, 7, {}, 3)};
}

// Unpacks the date word independently of zorbdump: the top seven bits are the year since 1900,
// then four bits of month and five of day. 0xB64B gives 91, 2 and 11, shown as 1991.02.11.
std::string date_of(uint16_t w) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d.%02d.%02d", 1900 + (w >> 9), (w >> 5) & 15, w & 31);
    return b;
}

// The low six bits are the minute and the five above them the hour. The top five hold the compiler
// number, which the mask drops and the tests read with time >> 11. 0x5385 gives 14.05, with
// compiler 10.
std::string time_of(uint16_t w) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d.%02d", (w >> 6) & 31, w & 63);
    return b;
}

// Indexed by the module's kind, so the order matters. Two names stand twice, as kinds 4 and 5 are
// shown like 2 and 3; every_kind() has neither of those two.
const char* kKinds[] = {"SUM", "PROGRAM", "PROCEDURE", "FUNCTION", "PROCEDURE", "FUNCTION", "DATA"};

// gtest builds a new fixture for each test, so every test has a directory of its own with a new
// x.P22 and may add files freely.
class ZorbDump : public ::testing::Test {
  protected:
    void SetUp() override { dir.write("x.P22", modules::objectfile(every_kind())); }
    testenv::TempDir dir;
};

TEST_F(ZorbDump, JsonHoldsEveryFieldOfEveryModule) {
    testenv::Result r = dump({"--json", "x.P22"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.out;
    const Json doc = Reader(r.out).document();
    ASSERT_EQ(doc.size(), 1u);
    const Json& file = doc[0];
    EXPECT_EQ(file["file"].str(), "x.P22");
    const std::vector<Module> ms = every_kind();
    // The loop below indexes the JSON array by the position of the expected module, so a wrong
    // count has to end the test here.
    ASSERT_EQ(file["modules"].size(), ms.size());
    // The running sum of the module sizes. It gives the position expected of each module and,
    // after the last one, that of the stop mark.
    size_t at = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
        SCOPED_TRACE(i);
        const Module& m = ms[i];
        const Json& j = file["modules"][i];
        const size_t size = modules::module(m).size();
        EXPECT_EQ(j["position"].num(), at);
        EXPECT_EQ(j["kind"].num(), m.kind);
        EXPECT_EQ(j["kindname"].str(), kKinds[m.kind]);
        EXPECT_EQ(j["code"].num(), m.code.size());
        EXPECT_EQ(j["externals"].num(), m.externals.size());
        EXPECT_EQ(j["links"].num(), m.links);
        EXPECT_EQ(j["size"].num(), size);
        // A module of kind 0 has a fixed descriptor of 10 bytes without parameters or date. The
        // JSON shows those two as null but the name as an empty string.
        if (m.kind == 0) {
            EXPECT_EQ(j["name"].str(), "");
            EXPECT_TRUE(j["params"].null());
            EXPECT_TRUE(j["date"].null());
            EXPECT_EQ(j["desclen"].num(), 10);
        } else {
            EXPECT_EQ(j["name"].str(), m.name);
            EXPECT_EQ(j["parcount"].num(), m.params.size());
            ASSERT_EQ(j["params"].size(), m.params.size());
            for (size_t p = 0; p < m.params.size(); ++p) {
                EXPECT_EQ(j["params"][p][0].num(), m.params[p].first);
                EXPECT_EQ(j["params"][p][1].num(), m.params[p].second);
            }
            EXPECT_EQ(j["date"].str(), date_of(m.date));
            EXPECT_EQ(j["time"].str(), time_of(m.time));
            EXPECT_EQ(j["compiler"].num(), m.time >> 11);
            EXPECT_EQ(j["version"].str(),
                      std::to_string(m.version >> 8) + "." + std::to_string(m.version & 0xFF));
            // The descriptor is 48 bytes, four more for each parameter pair, and the rest bytes:
            // PROG with two pairs has 56.
            EXPECT_EQ(j["desclen"].num(), 48 + 4 * m.params.size() + m.rest.size());
        }
        at += size;
    }
    EXPECT_EQ(file["stopmark"].num(), at);
    EXPECT_EQ(file["after"].num(), 0);
    EXPECT_EQ(file["problems"].size(), 0u);
}

// The columns hold what the JSON holds, row by row, under their header.
TEST_F(ZorbDump, ColumnsShowEveryModuleAndTheStopMark) {
    testenv::Result r = dump({"x.P22"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "x.P22:");
    std::getline(lines, line);
    std::istringstream header(line);
    std::vector<std::string> columns;
    // Cells are split at white space, so the test fixes their order and text but leaves the column
    // widths free.
    for (std::string w; header >> w;) columns.push_back(w);
    EXPECT_EQ(columns, (std::vector<std::string>{"byte", "kind", "name", "parameters", "date",
                                                 "time", "cv", "version", "desclen", "code",
                                                 "ext", "links", "size"}));
    size_t at = 0;
    for (const Module& m : every_kind()) {
        std::getline(lines, line);
        std::istringstream row(line);
        std::vector<std::string> cells;
        for (std::string w; row >> w;) cells.push_back(w);
        const std::string size = std::to_string(modules::module(m).size());
        std::vector<std::string> want;
        if (m.kind == 0) {
            // Seven cells instead of thirteen: the columns that mean nothing for kind 0 are blank
            // and vanish when the row is split. What remains is byte, kind, desclen, code,
            // externals, links and size.
            want = {std::to_string(at), "SUM", "10", std::to_string(m.code.size()), "0",
                    std::to_string(m.links), size};
        } else {
            // Pairs are joined as in "1:2,3:4", without blanks, so that they stay one cell. An
            // empty list is shown as "-", which keeps the later cells in their places.
            std::string params;
            for (const auto& p : m.params)
                params += (params.empty() ? "" : ",") + std::to_string(p.first) + ":" +
                          std::to_string(p.second);
            want = {std::to_string(at),
                    kKinds[m.kind],
                    m.name,
                    params.empty() ? "-" : params,
                    date_of(m.date),
                    time_of(m.time),
                    std::to_string(m.time >> 11),
                    std::to_string(m.version >> 8) + "." + std::to_string(m.version & 0xFF),
                    std::to_string(48 + 4 * m.params.size() + m.rest.size()),
                    std::to_string(m.code.size()),
                    std::to_string(m.externals.size()),
                    std::to_string(m.links),
                    size};
        }
        EXPECT_EQ(cells, want) << line;
        at += modules::module(m).size();
    }
    std::getline(lines, line);
    EXPECT_EQ(line, "  stop mark at byte " + std::to_string(at));
}

// Trailing bytes are reported but leave the status at 0, while a file that cannot be read gives 2
// even when another file of the same call is fine.
TEST_F(ZorbDump, BytesAfterTheStopMarkAndAnUnreadableFileAreShown) {
    dir.write("y.P22", modules::objectfile(every_kind()) + "tail");
    testenv::Result r = dump({"y.P22"}, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("  stop mark at byte "), std::string::npos);
    EXPECT_NE(r.out.find(", 4 bytes after it\n"), std::string::npos) << r.out;
    EXPECT_EQ(dump({"x.P22", "missing.P22"}, dir.path()).code, 2);
}

// A file named in UTF-8 outside ASCII (and outside any ANSI code page of
// Windows) is found and shown by the name given.
TEST_F(ZorbDump, NameOutsideAsciiIsFoundAndShownAsGiven) {
    const std::string name = "\xC3\x84rger-\xCE\xA9.P22";  // "Ärger-Ω.P22"
    dir.write(name, modules::objectfile(every_kind()));
    testenv::Result r = dump({name}, dir.path());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(name + ":\n")) << r.out;
}

// ---------------------------------------------------------------------------
// --check gives the verdict of a real run

struct CheckCase {
    // Becomes the last part of the gtest name, so it must be unique and made of letters, digits or
    // underscores.
    const char* what;
    std::string file;
    std::string line;  // what --check prints, empty when the file is clean
    int status;        // the exit status of --check
    int run;           // the exit code of a run of the program over the file
};

Module plain(const std::string& name) {
    Module m;
    m.name = name;
    m.code = modules::filler(20);
    return m;
}

// Most files hold the good module OK followed by a faulty one. The fault then lies at a position
// other than 0, and the test shows that --check gets past a good module and reports the right
// offset.
std::vector<CheckCase> check_cases() {
    std::vector<CheckCase> cases;
    Module ok = plain("OK");
    const size_t second = modules::module(ok).size();
    auto with = [&](Module m) { return modules::objectfile({ok, m}); };

    const std::string at = "x.P22: at byte " + std::to_string(second);
    // The second module of a file is `m`; --check finds `text` in it.
    auto add = [&](const char* what, const Module& m, const std::string& text, int run) {
        // Each case added here has status 1 from --check, but the run's code is given separately,
        // since some of these problems do not change it: too many externals or links and an
        // overlong descriptor still expect 0.
        cases.push_back({what, with(m), at + " (" + m.name + "): " + text, 1, run});
    };

    cases.push_back({"Clean", with(plain("FINE")), "", 0, 0});
    Module shortdesc = plain("SHORT");
    shortdesc.desclen = 40;
    add("DescriptorTooShort", shortdesc,
        "descriptor length 40 too short for 0 parameter pairs (at least 48)", 2);
    Module colon = plain("A: B");  // the reason is not taken from the name
    colon.desclen = 40;
    add("NameWithAColon", colon,
        "descriptor length 40 too short for 0 parameter pairs (at least 48)", 2);
    Module negative = plain("NEG");
    // Code size follows from the page fields as (pages - 1) * pagelen + lastlen, so these values
    // give (0 - 1) * 5 + 1 = -4.
    negative.pages = 0;
    negative.lastlen = 1;
    negative.pagelen = 5;
    add("NegativeCodeBlock", negative, "code block of negative size (pages 0, pagelen 5, lastlen 1)",
        2);
    Module many = plain("MANY");
    // One more than the 30 allowed. The cases with 12001 and 32001 below likewise stand just past
    // their limits.
    many.params.assign(31, {1, 1});
    add("MoreThan30Pairs", many, "more than 30 parameter pairs (31)", 2);
    Module old = plain("OLD");
    // Compiler 9, hour 10 and minute 20 pack to 0x4800 + 0x280 + 0x14 = 0x4A94, the word in the
    // message. The date was never set, and a zero date word reads as 1900.00.00.
    old.time = modules::timeword(9, 10, 20);
    add("WrongCompiler", old, "wrong compiler version 9 (compile time $4A94   1900.00.00  10.20)",
        2);
    Module externals = plain("EXTERNALS");
    externals.externals.resize(12001, {"EXT", {}, {}});
    add("TooManyExternals", externals, "more than 12000 externals (12001)", 0);
    Module links = plain("LINKS");
    links.links = 12001;
    add("TooManyLinks", links, "more than 12000 links (12001)", 0);
    Module longdesc = plain("LONG");
    // The fixed part takes 48 bytes, so 31953 rest bytes bring the descriptor to exactly 32001.
    longdesc.rest = std::string(32001 - 48, 'r');
    add("LongDescriptor", longdesc, "descriptor length 32001 over 32000", 0);
    const std::string whole = with(plain("CUT"));
    // Thirty bytes end inside the 48-byte descriptor, so the message can give no module name.
    cases.push_back({"TruncatedHead", whole.substr(0, second + 30),
                     at + ": truncated module: the file ends inside it", 1, 100});
    // Takes off the two bytes of the stop mark and the last eight of CUT. The descriptor is still
    // whole, so this message does name the module.
    cases.push_back({"SkipPastTheEnd", whole.substr(0, whole.size() - 10),
                     at + " (CUT): a skip past the end of the file", 1, 100});
    cases.push_back({"NoStopMark", modules::objectfile({ok}, false), at + ": no stop mark", 1, 0});

    // Behind a stop mark: modules, which a run never reads, are warned
    // about; padding and bytes that are no module are not.
    const std::string lib = modules::objectfile({ok});  // "OK" and the stop mark 00 00
    // This string ends in a stop mark of its own, and the count in the warning takes in all bytes
    // behind the first stop mark, those two included.
    const std::string hidden = modules::objectfile({plain("HID"), plain("DEN")});
    const std::string stopped = "x.P22: " + std::to_string(hidden.size()) +
                                " bytes after the stop mark at byte ";
    cases.push_back({"ModulesBehindAStopMarkAtByte0", std::string(2, '\0') + hidden,
                     stopped + "0: a damaged first word?", 3, 0});
    cases.push_back({"ModulesBehindTheLastStopMark", lib + hidden,
                     stopped + std::to_string(second) + ": a damaged first word?", 3, 0});
    // Replaces the mark 00 00 by 80 00, which ends the modules as well. The zero byte is built as
    // a string because it would end a plain literal.
    cases.push_back({"ModulesBehindAStopWord8000", lib.substr(0, second) + "\x80" +
                         std::string(1, '\0') + hidden,
                     stopped + std::to_string(second) + ": a damaged first word?", 3, 0});
    // Hidden modules need no stop mark of their own: a chain that ends exactly at the end of the
    // file is warned about too.
    const std::string unended = modules::objectfile({plain("HID")}, false);
    cases.push_back({"ModulesToTheEndBehindAStopMark", lib + unended,
                     "x.P22: " + std::to_string(unended.size()) +
                         " bytes after the stop mark at byte " + std::to_string(second) +
                         ": a damaged first word?",
                     3, 0});
    cases.push_back({"ZerosBehindAStopMark", lib + std::string(64, '\0'), "", 0, 0});
    cases.push_back({"TextBehindAStopMark", lib + "tail", "", 0, 0});
    // Here the chain breaks off inside its last module, so the bytes do not count as modules and
    // the file passes without a warning.
    cases.push_back({"ACutModuleBehindAStopMark", lib + hidden.substr(0, hidden.size() - 10), "",
                     0, 0});
    // A problem outweighs the warning.
    cases.push_back({"ProblemAndModulesBehindAStopMark",
                     modules::objectfile({ok, links}) + hidden,
                     at + " (LINKS): more than 12000 links (12001)\n" + "x.P22: " +
                         std::to_string(hidden.size()) + " bytes after the stop mark at byte " +
                         std::to_string(second + modules::module(links).size()) +
                         ": a damaged first word?",
                     1, 0});
    return cases;
}

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, GivesTheVerdictOfARealRun) {
    const CheckCase& c = GetParam();
    testenv::TempDir dir;
    dir.write("x.P22", c.file);
    testenv::Result checked = dump({"--check", "x.P22"}, dir.path());
    EXPECT_EQ(checked.out, c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(checked.code, c.status);
    // Has to come before the run below, so that any extra file in the directory can only be
    // zorbdump's.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"x.P22"}) << "zorbdump wrote a file";
    // A run stops exactly where the check says it would.
    testenv::Result run = zorbjoin({"=lib", "x"}, dir.path());
    EXPECT_EQ(run.code, c.run) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, ::testing::ValuesIn(check_cases()),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                             return std::string(info.param.what);
                         });

// --duplicates keeps what a run keeps, plainly and under /DATE: the run's
// listing names the same modules.
TEST(ZorbDumpDuplicates, KeepsWhatARunKeeps) {
    testenv::TempDir dir;
    Module a = plain("A"), b = plain("B");
    a.date = modules::dateword(1990, 1, 1);
    b.date = modules::dateword(1990, 1, 1);
    // A gets older and B newer in the second file. Plainly both come from two.P22; under /DATE the
    // A of 1990 beats that of 1989, so A stays with one.P22. A is thus the module on which the two
    // ways disagree.
    Module a_older = a, b_newer = b;
    a_older.date = modules::dateword(1989, 1, 1);
    b_newer.date = modules::dateword(1991, 1, 1);
    dir.write("one.P22", modules::objectfile({a, b}));
    dir.write("two.P22", modules::objectfile({a_older, b_newer}));
    testenv::Result r = dump({"--duplicates", "one.P22", "two.P22"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // the header
    std::vector<std::string> verdicts;
    // Stops at the summary and leaves it in "line", where it is checked after the rows.
    while (std::getline(lines, line) && line.find("modules:") == std::string::npos) {
        std::istringstream row(line);
        std::vector<std::string> cells;
        for (std::string w; row >> w;) cells.push_back(w);
        // File and name are counted from the left and the two verdicts from the right, so the
        // columns between them may change without touching this test.
        verdicts.push_back(cells[0] + " " + cells[2] + " " + cells[cells.size() - 2] + " " +
                           cells.back());
    }
    // Plainly the last met is kept; under /DATE an older one is not.
    EXPECT_EQ(verdicts,
              (std::vector<std::string>{"one.P22 A dropped kept", "one.P22 B dropped dropped",
                                        "two.P22 A kept dropped", "two.P22 B kept kept"}))
        << r.out;
    // The only look at the totals. Both are 2, as each way keeps one A and one B.
    EXPECT_EQ(line, "4 modules: 2 kept plainly, 2 kept with /DATE");
    // The runs list those versions of A.
    EXPECT_NE(zorbjoin({"=lib", "one", "two"}, dir.path()).out.find("A  1989.01.01"),
              std::string::npos);
    EXPECT_NE(zorbjoin({"/DATE", "=lib", "one", "two"}, dir.path()).out.find("A  1990.01.01"),
              std::string::npos);
}

}  // namespace
