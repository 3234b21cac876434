/*
 * Serialises Module values into object-file bytes by appending to strings, without checking
 * ranges. The descriptor is built before the head, because the head comes first in the output but
 * holds the descriptor's length. Whole files are these module strings joined, with an optional
 * zero word behind them.
 */
#include "objbuilder/modules.h"

namespace modules {

namespace {

constexpr size_t kFirstWords = 10;  // desclen to kind
constexpr size_t kNameSize = 12;
constexpr size_t kLinkSize = 8;

void putpairs(std::string& out, const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs) {
        put16be(out, p.first);
        put16be(out, p.second);
    }
}

std::string namefield(const std::string& name) {
    std::string field = name.substr(0, kNameSize);
    // "AB" becomes "AB#" and nine blanks; a name of 12 or more characters fills the field and gets
    // no "#".
    if (field.size() < kNameSize) field += '#';
    field.resize(kNameSize, ' ');
    return field;
}

}  // namespace

void put16be(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

uint16_t dateword(int year, int month, int day) {
    // Seven bits hold the year, so 2027 is the last; 1983.03.05 gives 0xA665. Fields are not
    // masked, so an oversized month or day spills into its neighbour.
    return static_cast<uint16_t>((year - 1900) << 9 | month << 5 | day);
}

uint16_t timeword(int compiler, int hour, int minute) {
    return static_cast<uint16_t>(compiler << 11 | hour << 6 | minute);
}

std::string filler(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((seed + i * 7) & 0xFF);
    return bytes;
}

std::string module(const Module& m) {
    // Full pages of pagelen bytes and a last page of 1 to pagelen bytes; code
    // that fits one page (or has no pagelen) is a single page.
    size_t size = m.code.size();
    uint16_t pages = 1;
    uint16_t lastlen = static_cast<uint16_t>(size);
    if (m.pagelen != 0 && size > m.pagelen) {
        // Rounds up: 600 bytes at 256 a page give 3 pages, the last holding 88; 512 give 2, the
        // last full at 256, not 0.
        pages = static_cast<uint16_t>((size + m.pagelen - 1) / m.pagelen);
        lastlen = static_cast<uint16_t>(size - (pages - 1) * size_t{m.pagelen});
    }

    std::string descriptor;
    if (m.kind != 0) {
        descriptor += namefield(m.name);
        for (uint16_t w : m.words) put16be(descriptor, w);
        put16be(descriptor, m.version);
        put16be(descriptor, m.word20);
        // An override changes just this word; the pairs written stay those in params.
        put16be(descriptor, m.parcount.value_or(static_cast<uint16_t>(m.params.size())));
        putpairs(descriptor, m.params);
        put16be(descriptor, m.date);
        put16be(descriptor, m.time);
        descriptor += m.rest;
    }
    // Counts the ten head bytes too, so kind 0 gives 10.
    uint16_t desclen = m.desclen.value_or(static_cast<uint16_t>(kFirstWords + descriptor.size()));

    std::string out;
    put16be(out, desclen);
    put16be(out, m.pages.value_or(pages));
    put16be(out, m.pagelen);
    put16be(out, m.lastlen.value_or(lastlen));
    put16be(out, m.kind);
    out += descriptor;
    out += m.code;

    put16be(out, static_cast<uint16_t>(m.externals.size()));
    for (const External& e : m.externals) {
        std::string name = e.name.substr(0, kNameSize);
        // Blanks only, without the "#" that namefield adds.
        name.resize(kNameSize, ' ');
        out += name;
        put16be(out, static_cast<uint16_t>(e.c1.size()));
        putpairs(out, e.c1);
        put16be(out, static_cast<uint16_t>(e.c2.size()));
        putpairs(out, e.c2);
    }
    put16be(out, m.links);
    out += filler(kLinkSize * m.links, 0x40);
    return out;
}

std::string objectfile(const std::vector<Module>& ms, bool stopmark) {
    std::string out;
    for (const Module& m : ms) out += module(m);
    if (stopmark) put16be(out, 0);
    return out;
}

}  // namespace modules
