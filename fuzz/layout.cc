/*
 * Models the module format independently of the program, so that its results can be checked.
 * walklibrary splits a finished library into modules and stops at the first fault, while predict
 * works out from one object file the exit code and the library a run must give. Both go from
 * module to module through the head, the code block and the tables behind it. be16, codeblock and
 * identity do no bounds checks, so the callers must test the length first.
 */
#include "fuzz/layout.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

namespace fuzzcheck {

namespace {

// The head of a module of nonzero kind, up to and including the parameter count at offset 42.
constexpr size_t kHead = 44;
// The shorter head of kind 0, which ends behind the kind word at offset 8.
constexpr size_t kSumHead = 10;
constexpr uint16_t kMaxParams = 30;
constexpr uint16_t kDataKind = 6;
// Compared with the top five bits of the stamp's second word, so words 0x5000 to 0x57FF pass.
constexpr uint16_t kCompiler = 10;

bool catalogued(uint16_t kind) { return kind >= 1 && kind <= kDataKind; }

// All blocks but the last are full: words 3, 512 and 100 give 2 * 512 + 100 = 1124. A block count
// of 0 gives a negative size, here -412, which callers must reject. The 64-bit type is needed
// because the result can reach 65535 * 65535.
int64_t codeblock(std::string_view b, size_t p) {
    return (int64_t{be16(b, p + 2)} - 1) * be16(b, p + 4) + be16(b, p + 6);
}

Identity identity(std::string_view b, size_t p, uint16_t count) {
    Identity id;
    std::string_view name = b.substr(p + 10, 12);
    // The name counts up to the first '#' and is padded with blanks, so "AB#1" and "AB#2" have the
    // same key and differ by their parameters alone.
    id.key = std::string(name.substr(0, name.find('#')));
    id.key.resize(12, ' ');
    for (uint16_t i = 0; i < 2 * count; ++i) id.params.push_back(be16(b, p + kHead + 2 * i));
    return id;
}

// The end of the externals and links blocks that begin at `at`, or nothing
// when they run past `size`.
std::optional<size_t> tables(std::string_view b, size_t at) {
    const size_t size = b.size();
    auto word = [&](size_t& p, uint64_t& v) {
        if (p + 2 > size) return false;
        v = be16(b, p);
        p += 2;
        return true;
    };
    // `p` never passes `size` here, since a word is read first, so the subtraction cannot wrap as
    // an addition of a large `n` might.
    auto skip = [&](size_t& p, uint64_t n) {
        if (n > size - p) return false;
        p += n;
        return true;
    };
    size_t p = at;
    uint64_t externals = 0, c = 0, links = 0;
    if (!word(p, externals)) return {};
    // An external is 12 bytes and two counted lists of 4-byte items; with counts 2 and 1 it takes
    // 12 + 2 + 8 + 2 + 4 = 28 bytes. A huge count ends at the first entry that does not fit.
    for (uint64_t e = 0; e < externals; ++e) {
        if (!skip(p, 12) || !word(p, c) || !skip(p, 4 * c) || !word(p, c) || !skip(p, 4 * c))
            return {};
    }
    if (!word(p, links) || !skip(p, 8 * links)) return {};
    return p;
}

}  // namespace

uint16_t be16(std::string_view bytes, size_t at) {
    // High byte first: 01 2C gives 300. The casts keep bytes from 0x80 up from being
    // sign-extended.
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                 static_cast<unsigned char>(bytes[at + 1]));
}

LibraryWalk walklibrary(std::string_view b) {
    LibraryWalk walk;
    const size_t size = b.size();
    size_t p = 0;
    // `p` still stands at the start of the current module, so the message gives that byte. Modules
    // found earlier stay in the result.
    auto fail = [&](const std::string& what) {
        walk.fault = "library byte " + std::to_string(p) + ": " + what;
        return walk;
    };
    for (;;) {
        if (p + 2 > size) return fail("ends without the stop mark 00 00");
        const uint16_t desclen = be16(b, p);
        if (desclen == 0) {
            if (p + 2 != size)
                return fail(std::to_string(size - p - 2) + " bytes behind the stop mark");
            return walk;
        }
        // Such a word ends an object file in predict, but a library must end with zeros.
        if (desclen >= 0x8000) return fail("stop word " + std::to_string(desclen) + " is not 00 00");
        if (p + kSumHead > size) return fail("head runs past the end");
        const uint16_t kind = be16(b, p + 8);
        if (!catalogued(kind)) return fail("module of kind " + std::to_string(kind));
        if (p + kHead > size) return fail("head runs past the end");
        const uint16_t count = be16(b, p + 42);
        if (count > kMaxParams) return fail(std::to_string(count) + " parameter pairs");
        // The 44 bytes of the head, 4 for each pair and 4 for the compile stamp: 3 pairs need at
        // least 60.
        if (desclen < 48 + 4 * count)
            return fail("descriptor of " + std::to_string(desclen) + " bytes too short");
        const int64_t code = codeblock(b, p);
        if (code < 0) return fail("code block of negative size");
        if (uint64_t{desclen} + static_cast<uint64_t>(code) > size - p)
            return fail("code block runs past the end");
        const std::optional<size_t> end = tables(b, p + desclen + static_cast<size_t>(code));
        if (!end) return fail("externals or links run past the end");
        // The descriptor is known to fit by now, so identity may read the parameter pairs.
        walk.modules.push_back(Piece{p, *end - p, kind, identity(b, p, count)});
        p = *end;
    }
}

Prediction predict(std::string_view f) {
    const int64_t size = static_cast<int64_t>(f.size());
    // The modules kept, in the order first met, and where each identity is.
    std::vector<std::string> kept;
    std::map<Identity, size_t> where;
    int64_t p = 0;
    // A read of n bytes at p: the file must hold them.
    auto holds = [&](int64_t at, int64_t n) { return at >= 0 && at + n <= size; };
    // The order of the checks decides the code: where a module is both cut short and malformed,
    // the test that comes first wins.
    for (;;) {
        const int64_t start = p;
        // The end of the file between two modules is a normal end, so an empty file gives a
        // library of just the stop mark.
        if (start >= size) break;
        if (!holds(start, 2)) return {100, {}};
        const uint16_t desclen = be16(f, static_cast<size_t>(start));
        if (desclen == 0 || desclen > 0x7FFF) break;
        if (!holds(start, kSumHead)) return {100, {}};
        const size_t s = static_cast<size_t>(start);
        const uint16_t kind = be16(f, s + 8);
        if (kind != 0 && !holds(start, kHead)) return {100, {}};
        const int64_t code = codeblock(f, s);
        if (code > std::numeric_limits<int32_t>::max()) return {201, {}};
        if (code < 0) return {2, {}};
        const uint16_t count = kind != 0 ? be16(f, s + 42) : 0;
        if (catalogued(kind) && (count > kMaxParams || desclen < 48 + 4 * count)) return {2, {}};
        p = start + (kind != 0 ? kHead : kSumHead);
        std::optional<Identity> id;
        if (catalogued(kind)) {
            // The pairs and the 4-byte stamp must be there before the stamp's second word is read.
            if (!holds(p, 4 * int64_t{count} + 4)) return {100, {}};
            const uint16_t time = be16(f, static_cast<size_t>(p) + 4 * count + 2);
            if (kind != kDataKind && (time >> 11) != kCompiler) return {2, {}};
            id = identity(f, s, count);
        }
        // With kind 0 the code block follows the short head directly and `desclen` is not used.
        // Otherwise `p` may now lie past the end; the next test catches that, as `size - p` is
        // then negative.
        if (kind != 0) p = start + desclen;
        // The code block may end exactly at the end of the file.
        if (code > size - p) return {100, {}};
        p += code;
        const std::optional<size_t> end = tables(f, static_cast<size_t>(p));
        if (!end) return {100, {}};
        p = static_cast<int64_t>(*end);
        if (id) {
            std::string bytes(f.substr(s, static_cast<size_t>(p - start)));
            // A later module of the same identity replaces the bytes but keeps the place: A, B and
            // a new A give the new A, then B.
            auto [at, fresh] = where.emplace(*id, kept.size());
            if (fresh)
                kept.push_back(std::move(bytes));
            else
                kept[at->second] = std::move(bytes);
        }
    }
    Prediction result;
    for (const std::string& k : kept) result.library += k;
    result.library += std::string(2, '\0');
    return result;
}

}  // namespace fuzzcheck
