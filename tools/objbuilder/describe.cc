/*
 * Turns a line-based text description into binary module files. generate reads the description,
 * describe parses it into DescribedFile records holding modules and stop marks, and filebytes
 * serializes a record for writing. Parse errors leave through fail as a DescriptionError carrying
 * the line number, which generate turns into a message and the result 1; as parsing finishes
 * before any output, a bad description writes nothing. The words and values in between are
 * string_views into the description text, so that text must stay alive and unchanged until
 * describe returns.
 */
#include "objbuilder/describe.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "objbuilder/paths.h"

namespace modules {

namespace {

// The largest value a 16-bit field of the output can hold; numbers are checked against it before
// they are cast to uint16_t, so the casts lose nothing.
constexpr uint64_t kWordMax = 0xFFFF;
// 16777216 bytes, which bounds the memory one code= can ask for.
constexpr uint64_t kCodeMax = uint64_t{1} << 24;
constexpr size_t kNameSize = 12;
constexpr uint64_t kFixedDescriptor = 48;  // the fixed part and the compile stamp

// Fields refuses a key that is not listed here. A new key needs an entry, and one in
// kDescriptorKeys as well if it belongs to the descriptor.
const char* const kModuleKeys[] = {
    "kind", "name", "version", "date", "time", "compiler", "params", "rest", "code",
    "pagelen", "externals", "links", "seed", "desclen", "pages", "lastlen", "parcount"};
// Keys that belong to the descriptor, which a kind-0 module does not have.
const char* const kDescriptorKeys[] = {
    "name", "version", "date", "time", "compiler", "params", "rest", "parcount"};

struct KindName {
    const char* name;
    uint16_t kind;
};
// The names are in upper case because kindof folds its input to upper case before comparing. Kinds
// without a name here, such as 4, can still be given as numbers.
const KindName kKindNames[] = {
    {"SUM", 0}, {"PROGRAM", 1}, {"PROCEDURE", 2}, {"FUNCTION", 3}, {"DATA", 6}};

// Being [[noreturn]], it lets the callers go on as if the check had passed, with no return value
// to invent after a failure.
[[noreturn]] void fail(int line, const std::string& message) {
    throw DescriptionError(line, message);
}

std::string inquotes(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out += '"';
    return out;
}

// Gives one part more than there are separators, empty ones included: "1..2" gives "1", "" and
// "2", and an empty text gives one empty part. Callers can therefore check the form by the number
// of parts and leave empty parts for number() to refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // For the last part `end` is npos, and the oversized length makes substr take the rest of
        // the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The words of a line up to a word that begins with "#".
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = line.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = line.size();
        // The test is on the first character of a word, so "name=A#B" keeps its "#" while " #note"
        // ends the line.
        if (line[i] == '#') break;
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// A decimal or 0x hexadecimal number; none for anything else.
std::optional<uint64_t> number(std::string_view text) {
    unsigned base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and fails at the "x". A leading zero
    // does not mean octal: "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Stopping here keeps the multiplication from overflowing 64 bits: a value of at most 2^40
        // times 16 still fits. The limits used by the callers are far lower, so they refuse the
        // number anyway.
        if (value > (uint64_t{1} << 40)) return value;  // out of every range below
    }
    return value;
}

// The key=value words of one module statement.
class Fields {
  public:
    // Starts at 1 because word 0 is the statement itself. The first "=" splits a word, so a value
    // may contain more of them and may be empty, but a key may not be empty.
    Fields(int line, const std::vector<std::string_view>& ws) : line_(line) {
        for (size_t i = 1; i < ws.size(); ++i) {
            size_t eq = ws[i].find('=');
            if (eq == std::string_view::npos || eq == 0)
                fail(line, inquotes(ws[i]) + " is not KEY=VALUE");
            std::string key(ws[i].substr(0, eq));
            if (std::find(std::begin(kModuleKeys), std::end(kModuleKeys), key) ==
                std::end(kModuleKeys))
                fail(line, "unknown key " + inquotes(key));
            // emplace does not overwrite and reports whether it inserted, which is how a repeated
            // key is noticed.
            if (!values_.emplace(key, ws[i].substr(eq + 1)).second)
                fail(line, key + "= is given twice");
        }
    }

    bool has(const std::string& key) const { return values_.count(key) != 0; }
    // at() throws std::out_of_range for a missing key, so callers check has() first or know that
    // the key is there.
    std::string_view text(const std::string& key) const { return values_.at(key); }

    /// The number under `key`, from 0 to `max`.
    uint64_t get(const std::string& key, uint64_t max) const {
        return within(key, text(key), 0, max);
    }
    // The fallback is returned without a range check: a module's ordinal may pass 255 when it
    // serves as the default seed, though a written seed= may not.
    uint64_t get(const std::string& key, uint64_t max, uint64_t otherwise) const {
        return has(key) ? get(key, max) : otherwise;
    }

    /// A number that is part of the value under `key`, from `min` to `max`.
    uint64_t within(const std::string& key, std::string_view part, uint64_t min,
                    uint64_t max) const {
        std::optional<uint64_t> value = number(part);
        if (!value) fail(line_, "bad number " + inquotes(part) + " in " + key + "=");
        if (*value < min || *value > max) {
            std::string where = key + "=" + std::string(text(key));
            // The part is shown separately only when it is not the whole value: "date=1990.13.01"
            // fails as "date=1990.13.01: 13 is out of range (1 to 12)".
            if (part != text(key)) where += ": " + std::string(part);
            fail(line_, where + " is out of range (" + std::to_string(min) + " to " +
                            std::to_string(max) + ")");
        }
        return *value;
    }

    [[noreturn]] void bad(const std::string& key, const std::string& why) const {
        fail(line_, key + "=" + std::string(text(key)) + ": " + why);
    }

  private:
    int line_;
    std::map<std::string, std::string_view> values_;
};

// Looks at the prefix alone, to tell a raw word from the dotted form; the digits are checked
// later, when get() parses the value.
bool israw(std::string_view text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

uint16_t kindof(const Fields& f) {
    std::string_view text = f.text("kind");
    // Numbers are tried first, and get() then applies the range, so kind=70000 is reported as out
    // of range and not as an unknown name.
    if (number(text)) return static_cast<uint16_t>(f.get("kind", kWordMax));
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const KindName& k : kKindNames)
        if (upper == k.name) return k.kind;
    f.bad("kind", "not a number nor one of SUM, PROGRAM, PROCEDURE, FUNCTION, DATA");
}

// The number of days of a month, leap years counted as the calendar counts them.
int monthdays(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // `month` must be 1 to 12, as it indexes the table; dateof checks that before calling.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

uint16_t dateof(const Fields& f) {
    static const char* const kMonths[] = {"January", "February", "March", "April",
                                          "May", "June", "July", "August",
                                          "September", "October", "November", "December"};
    std::string_view text = f.text("date");
    // A raw word skips the calendar checks, so a description can produce dates that do not exist.
    if (israw(text)) return static_cast<uint16_t>(f.get("date", kWordMax));
    std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() != 3) f.bad("date", "give YYYY.MM.DD or a raw word 0x...");
    // The span is 128 years, as many as the word's seven year bits can tell apart.
    const int year = static_cast<int>(f.within("date", parts[0], 1900, 2027));
    const int month = static_cast<int>(f.within("date", parts[1], 1, 12));
    const int day = static_cast<int>(f.within("date", parts[2], 1, 31));
    // The day has already passed 1 to 31; this catches the shorter months, so 1990.02.30 fails
    // with "February 1990 has 28 days".
    if (day > monthdays(year, month))
        f.bad("date", std::string(kMonths[month - 1]) + " " + std::to_string(year) + " has " +
                          std::to_string(monthdays(year, month)) + " days");
    return dateword(year, month, day);
}

uint16_t timeof(const Fields& f) {
    // The time word carries the compiler number too, which is why this is read first and why a
    // module without time= still gets a word, with 10 as the default and the clock at 0.
    int compiler = static_cast<int>(f.get("compiler", 31, 10));
    if (!f.has("time")) return timeword(compiler, 0, 0);
    std::string_view text = f.text("time");
    if (israw(text)) {
        // A raw word already fills the compiler bits, so a separate compiler= would contradict it
        // or be lost.
        if (f.has("compiler")) f.bad("time", "a raw time word holds the compiler version");
        return static_cast<uint16_t>(f.get("time", kWordMax));
    }
    std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() != 2) f.bad("time", "give HH.MM or a raw word 0x...");
    return timeword(compiler, static_cast<int>(f.within("time", parts[0], 0, 23)),
                    static_cast<int>(f.within("time", parts[1], 0, 59)));
}

uint16_t versionof(const Fields& f) {
    std::vector<std::string_view> parts = split(f.text("version"), '.');
    if (parts.size() != 2) f.bad("version", "give MAJOR.MINOR");
    // The major number goes in the high byte: "1.2" gives 0x0102.
    return static_cast<uint16_t>(f.within("version", parts[0], 0, 255) << 8 |
                                 f.within("version", parts[1], 0, 255));
}

std::vector<Pair> paramsof(const Fields& f) {
    std::string_view text = f.text("params");
    std::vector<Pair> pairs;
    if (text.empty()) return pairs;
    // A plain number is a count, not a pair: params=3 gives 1:1, 2:2 and 3:3. Anything with ":" or
    // "," is read as a list of pairs, and an empty value means no parameters.
    if (text.find_first_of(":,") == std::string_view::npos) {
        uint64_t n = f.get("params", kWordMax);
        for (uint64_t i = 1; i <= n; ++i)
            pairs.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(i)});
        return pairs;
    }
    for (std::string_view item : split(text, ',')) {
        std::vector<std::string_view> words = split(item, ':');
        if (words.size() != 2) f.bad("params", inquotes(item) + " is not a pair A:B");
        pairs.push_back({static_cast<uint16_t>(f.within("params", words[0], 0, kWordMax)),
                         static_cast<uint16_t>(f.within("params", words[1], 0, kWordMax))});
    }
    // Needed for the list form, whose length nothing else limits; the count form is already held
    // to 65535 by get().
    if (pairs.size() > kWordMax) f.bad("params", "more pairs than a 16-bit count can say");
    return pairs;
}

// Reads a comma-separated list of items: "3" adds three entries with one pair in both lists, "2/1"
// one entry with two c1 pairs and one c2 pair, and "3*2/1" three such entries.
std::vector<External> externalsof(const Fields& f) {
    std::string_view text = f.text("externals");
    std::vector<External> entries;
    auto add = [&](uint64_t times, uint64_t c1, uint64_t c2) {
        // Checked before anything is added, so a large repeat count is refused without first
        // building the entries.
        if (entries.size() + times > kWordMax)
            f.bad("externals", "more entries than a 16-bit count can say");
        for (uint64_t t = 0; t < times; ++t) {
            // Numbered from 1 through the whole list, not per item: "2,1/0" gives EXT1 and EXT2
            // from the first item and EXT3 from the second. The number is also stored in the
            // pairs.
            const uint16_t entry = static_cast<uint16_t>(entries.size() + 1);
            External e;
            e.name = "EXT" + std::to_string(entry);
            for (uint64_t j = 1; j <= c1; ++j) e.c1.push_back({entry, static_cast<uint16_t>(j)});
            for (uint64_t j = 1; j <= c2; ++j) e.c2.push_back({static_cast<uint16_t>(j), entry});
            entries.push_back(std::move(e));
        }
    };
    if (text.empty()) return entries;
    for (std::string_view item : split(text, ',')) {
        size_t slash = item.find('/');
        if (slash == std::string_view::npos) {
            add(f.within("externals", item, 0, kWordMax), 1, 1);
            continue;
        }
        std::string_view lists = item;
        uint64_t times = 1;
        // A "*" counts as a repeat sign only in front of the slash. In "2/3*4" it stays in the
        // second count, which is then refused as a bad number.
        if (size_t star = item.find('*'); star != std::string_view::npos && star < slash) {
            times = f.within("externals", item.substr(0, star), 0, kWordMax);
            lists = item.substr(star + 1);
        }
        std::vector<std::string_view> counts = split(lists, '/');
        if (counts.size() != 2) f.bad("externals", inquotes(item) + " is not C1/C2 or R*C1/C2");
        add(times, f.within("externals", counts[0], 0, kWordMax),
            f.within("externals", counts[1], 0, kWordMax));
    }
    return entries;
}

// Checks one module statement and builds the module from it. `ordinal` is the module's number
// within the description and the default seed of its filler bytes.
Module moduleof(int line, const std::vector<std::string_view>& ws, unsigned ordinal) {
    Fields f(line, ws);
    if (!f.has("kind")) fail(line, "a module needs kind=");
    Module m;
    m.kind = kindof(f);
    // A kind-0 module has no descriptor, so descriptor keys are refused instead of being silently
    // dropped.
    if (m.kind == 0) {
        for (const char* key : kDescriptorKeys)
            if (f.has(key)) fail(line, std::string(key) + "= has no place in a kind-0 module");
    } else {
        if (!f.has("name")) fail(line, "a module of kind 1 and above needs name=");
        std::string_view name = f.text("name");
        if (name.empty() || name.size() > kNameSize)
            f.bad("name", "a name has 1 to 12 characters");
        m.name = std::string(name);
        if (f.has("version")) m.version = versionof(f);
        if (f.has("date")) m.date = dateof(f);
        // Called without checking for time=, because the word also holds the compiler number.
        m.time = timeof(f);
        if (f.has("params")) m.params = paramsof(f);
    }

    const unsigned seed = static_cast<unsigned>(f.get("seed", 255, ordinal));
    // The shifted seed gives the rest of the descriptor a different one from the code's.
    m.rest = filler(f.get("rest", kWordMax, 0), seed + 0x80);
    const uint64_t code = f.get("code", kCodeMax, 0);
    // Without pagelen= the module keeps its own default, and the page checks below depend on the
    // final value.
    m.pagelen = static_cast<uint16_t>(f.get("pagelen", kWordMax, m.pagelen));
    // Here the code forms a single page, whose length must fit in 16 bits. Longer code is split,
    // and then the page count, rounded up, must fit: 16777216 bytes in pages of 256 would make
    // 65536 pages, one too many.
    if (m.pagelen == 0 || code <= m.pagelen) {
        if (code > kWordMax) f.bad("code", "more than one page can hold; give pagelen=");
    } else if ((code + m.pagelen - 1) / m.pagelen > kWordMax) {
        f.bad("code", "more than 65535 pages of pagelen=" + std::to_string(m.pagelen));
    }
    m.code = filler(code, seed);
    if (f.has("externals")) m.externals = externalsof(f);
    m.links = static_cast<uint16_t>(f.get("links", kWordMax, 0));

    // These four stay unset unless given. They let a description state header values that disagree
    // with the actual contents.
    if (f.has("desclen")) m.desclen = static_cast<uint16_t>(f.get("desclen", kWordMax));
    if (f.has("pages")) m.pages = static_cast<uint16_t>(f.get("pages", kWordMax));
    if (f.has("lastlen")) m.lastlen = static_cast<uint16_t>(f.get("lastlen", kWordMax));
    if (f.has("parcount")) m.parcount = static_cast<uint16_t>(f.get("parcount", kWordMax));
    // Computed in 64 bits so that the sum cannot wrap: three parameters and rest=10 give 48 + 12 +
    // 10 = 70. An explicit desclen= switches the check off, since the computed length is then not
    // the one stated.
    const uint64_t desclen = kFixedDescriptor + 4 * m.params.size() + m.rest.size();
    if (m.kind != 0 && !m.desclen && desclen > kWordMax)
        fail(line, "the descriptor would be " + std::to_string(desclen) +
                       " bytes, more than a 16-bit desclen can say");
    return m;
}

// Compares names without regard to ASCII case, since names differing only in case would be one
// file on some systems and the second would overwrite the first. The sizes must be compared first,
// because std::equal reads as many characters of `b` as `a` has.
bool samename(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// The line number is put into the message as well as kept in line_, so what() can be printed as it
// is.
DescriptionError::DescriptionError(int line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line) {}

// Parses line by line; a statement after a "file" line applies to that file. `nostop` gets an
// entry together with `files`, so the two share their indexes.
std::vector<DescribedFile> describe(std::string_view text) {
    std::vector<DescribedFile> files;
    std::vector<bool> nostop;
    unsigned modulenumber = 0;
    int line = 0;
    for (size_t pos = 0; pos < text.size();) {
        ++line;
        // A last line without a newline gives npos, which min() turns into the end of the text;
        // `pos` then moves past the end and the loop stops.
        size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view current = text.substr(pos, end - pos);
        pos = end + 1;
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);

        std::vector<std::string_view> ws = words(current);
        // Blank and comment lines have been counted by now, so the line numbers in messages match
        // the text.
        if (ws.empty()) continue;
        const std::string_view statement = ws[0];
        if (statement == "file") {
            if (ws.size() != 2) fail(line, "file takes one name");
            std::string_view name = ws[1];
            // The name is later joined to the output directory, so names that mean a directory or
            // contain a slash are refused.
            if (name == "." || name == ".." || name.find('/') != std::string_view::npos)
                fail(line, inquotes(name) + " is not a file name");
            for (const DescribedFile& f : files)
                if (samename(f.name, name))
                    fail(line, "file " + inquotes(name) + " is already described on line " +
                                   std::to_string(f.line));
            // The final `true` is provisional; the loop at the end works out endstop once the
            // file's items are known.
            files.push_back(DescribedFile{std::string(name), line, {}, true});
            nostop.push_back(false);
            continue;
        }
        if (statement != "module" && statement != "stop" && statement != "nostop")
            fail(line, "unknown statement " + inquotes(statement));
        // Also guards the back() calls below, which need at least one file.
        if (files.empty()) fail(line, std::string(statement) + " before the first file line");
        DescribedFile& file = files.back();
        if (statement == "module") {
            // The number runs on across files, so default seeds do not start again with a new
            // file.
            file.items.push_back(moduleof(line, ws, ++modulenumber));
        } else if (statement == "stop") {
            StopMark mark;
            if (ws.size() > 2) fail(line, "stop takes only word=W");
            if (ws.size() == 2) {
                std::string_view w = ws[1];
                std::optional<uint64_t> value;
                if (w.substr(0, 5) == "word=") value = number(w.substr(5));
                if (!value || *value > kWordMax)
                    fail(line, inquotes(w) + ": stop takes only word=W");
                // 1 to 0x7FFF are refused here, so a written mark is 0 or has its top bit set.
                if (*value != 0 && *value < 0x8000)
                    fail(line, std::string(w) + " is not a stop mark (0, or 0x8000 and above)");
                mark.word = static_cast<uint16_t>(*value);
            }
            file.items.emplace_back(std::in_place_type<StopMark>, mark);
        } else {
            if (ws.size() != 1) fail(line, "nostop takes nothing");
            // Applies to the whole file, wherever in it the line stands.
            nostop.back() = true;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& items = files[i].items;
        // A closing stop word is added unless the file says "nostop" or already ends with its own
        // mark. A file with no items gets one as well.
        files[i].endstop =
            !nostop[i] && (items.empty() || !std::holds_alternative<StopMark>(items.back()));
    }
    return files;
}

// Items are written in the order described, stop marks as big-endian words. A file with no items
// and no "nostop" comes out as two zero bytes.
std::string filebytes(const DescribedFile& file) {
    std::string out;
    for (const auto& item : file.items) {
        if (const Module* m = std::get_if<Module>(&item))
            out += module(*m);
        else
            put16be(out, std::get<StopMark>(item).word);
    }
    if (file.endstop) put16be(out, 0);
    return out;
}

// The names given are UTF-8 on every system; so are the names reported.
int generate(const std::string& path, const std::string& outdir, std::ostream& err) {
    // Binary mode passes the bytes on unchanged; describe strips the carriage returns itself.
    std::ifstream in(native(path), std::ios::binary);
    std::ostringstream text;
    // For an empty file this insertion sets the fail bit of `text`, not of `in`, so the file
    // counts as a description of no files and not as a read error.
    if (in.is_open()) text << in.rdbuf();
    if (!in.is_open() || in.bad()) {
        err << "zorbgen: cannot read " << path << "\n";
        return 1;
    }
    std::vector<DescribedFile> files;
    try {
        files = describe(text.str());
    } catch (const DescriptionError& e) {
        err << "zorbgen: " << path << ": " << e.what() << "\n";
        return 1;
    }
    std::error_code ec;
    // The overload with an error code does not throw, and a directory that already exists is not
    // an error.
    std::filesystem::create_directories(native(outdir), ec);
    if (ec) {
        err << "zorbgen: cannot make " << outdir << ": " << ec.message() << "\n";
        return 1;
    }
    for (const DescribedFile& file : files) {
        const std::filesystem::path target = native(outdir) / native(file.name);
        const std::string bytes = filebytes(file);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so the test below also sees a failure that appears
        // only then, such as a full disk. An open that failed shows up there too. Files written
        // before the failure stay in place.
        out.close();
        if (!out) {
            err << "zorbgen: cannot write " << utf8(target) << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace modules
