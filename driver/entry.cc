/*
 * Packs catalogue entries into little-endian records, compares them, and finds kept modules by a
 * hash of their identity. modulekey makes the key, identity_hash joins it with the parameter list,
 * and IdentityTable maps the hash to record numbers in an open-addressed table. What find returns
 * are candidates, so the records' keys and parameter lists still have to be compared, the latter
 * with sameparams.
 */
#include "driver/entry.h"

#include <algorithm>
#include <cstring>

#include "host/bytes.h"
#include "zorbunit/text.h"
#include "zorbunit/textfmt.h"

namespace driver {

namespace {

// Where the fields lie in a record.
constexpr size_t kStatusAt = 0;
constexpr size_t kSrcfileAt = 2;
constexpr size_t kSrcfileChars = 79;
constexpr size_t kModposAt = 82;
constexpr size_t kDateAt = 86;
constexpr size_t kTimeAt = 88;
constexpr size_t kParamsAt = 90;

// The first and second word of parameter pair i (from 0).
constexpr size_t first_at(size_t i) { return kParamsAt + 2 + 4 * i; }
constexpr size_t second_at(size_t i) { return kParamsAt + 4 + 4 * i; }

// With 30 pairs the last word lies at 90 + 4 + 4 * 29 = 210 and ends at 212, so a changed offset
// or pair count stops the build here.
static_assert(second_at(zorbunit::kMaxParams - 1) + 2 == kEntrySize);

}  // namespace

void encode(const CatalogueEntry& entry, unsigned char (&record)[kEntrySize]) {
    std::memset(record, 0, sizeof record);
    host::put16le(record + kStatusAt, entry.status);
    size_t length = std::min(entry.srcfile.size(), kSrcfileChars);
    record[kSrcfileAt] = static_cast<unsigned char>(length);
    std::memcpy(record + kSrcfileAt + 1, entry.srcfile.data(), length);
    host::put32le(record + kModposAt, static_cast<uint32_t>(entry.modpos));
    host::put16le(record + kDateAt, entry.date);
    host::put16le(record + kTimeAt, entry.time);
    host::put16le(record + kParamsAt, entry.params.count);
    for (size_t i = 0; i < zorbunit::kMaxParams; ++i) {
        host::put16le(record + first_at(i), entry.params.pairs[i][0]);
        host::put16le(record + second_at(i), entry.params.pairs[i][1]);
    }
}

void decode(const unsigned char (&record)[kEntrySize], CatalogueEntry& entry) {
    entry.status = host::get16le(record + kStatusAt);
    // A length byte of 200 is read as 79, so the name cannot run on into the position field.
    size_t length = std::min<size_t>(record[kSrcfileAt], kSrcfileChars);
    entry.srcfile.assign(reinterpret_cast<const char*>(record + kSrcfileAt + 1), length);
    entry.modpos = static_cast<int32_t>(host::get32le(record + kModposAt));
    entry.date = host::get16le(record + kDateAt);
    entry.time = host::get16le(record + kTimeAt);
    entry.params.count = host::get16le(record + kParamsAt);
    for (size_t i = 0; i < zorbunit::kMaxParams; ++i) {
        entry.params.pairs[i][0] = host::get16le(record + first_at(i));
        entry.params.pairs[i][1] = host::get16le(record + second_at(i));
    }
}

bool sameparams(const ParamList& a, const ParamList& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.count && i < zorbunit::kMaxParams; ++i)
        if (a.pairs[i][0] != b.pairs[i][0] || a.pairs[i][1] != b.pairs[i][1]) return false;
    return true;
}

// The year sits in the top bits of the date word, then month and day, so comparing the words as
// numbers follows the calendar. Equal stamps give false.
bool compiled_before(const CatalogueEntry& entry, const CatalogueEntry& kept) {
    return entry.date < kept.date || (entry.date == kept.date && entry.time < kept.time);
}

namespace {

// A slot holds the record number in its low 16 bits and the hash's upper 48 bits above them.
constexpr uint64_t kRecordBits = 0xFFFF;

// The slot of the table whose size is `size` (a power of two) where a
// hash's probe starts.
size_t home(uint64_t h, size_t size) { return static_cast<size_t>(h) & (size - 1); }

}  // namespace

uint64_t identity_hash(std::string_view key, const ParamList& params) {
    // FNV-1a over the key bytes and the words, then a final mix so that the
    // low bits (the slot) and the high bits (the tag) both depend on all.
    uint64_t h = 0xCBF29CE484222325u;
    auto mix = [&h](uint64_t byte) { h = (h ^ byte) * 0x100000001B3u; };
    for (char c : key) mix(static_cast<unsigned char>(c));
    // Marks where the key ends and the parameters begin. The 0x100 bit sets it apart from a key
    // byte: a 12-character key mixes in 0x10C.
    mix(0x100 | key.size());
    // Limits how many pairs are read, while the count mixed in below is the full one.
    const size_t count = std::min<size_t>(params.count, zorbunit::kMaxParams);
    mix(params.count & 0xFF);
    mix(params.count >> 8);
    for (size_t i = 0; i < count; ++i)
        for (uint16_t word : params.pairs[i]) {
            mix(word & 0xFF);
            mix(word >> 8);
        }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

void IdentityTable::add(uint64_t h, uint16_t r) {
    // At least half the slots stay empty, which is what ends the probe loops. With 1024 slots the
    // 513th record gives 513 * 2 = 1026 and doubles the table; an empty table gets its first 1024
    // slots here. Sizes stay powers of two, as home needs.
    if ((used_ + 1) * 2 > slots_.size()) {
        // Twice as many slots, every record moved to its new place.
        std::vector<uint64_t> old = std::move(slots_);
        slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
        // place counts each moved record again.
        used_ = 0;
        for (uint64_t s : old)
            if (s != 0) place(s);
    }
    // The record number replaces the low 16 hash bits. It must not be 0, because with a zero tag
    // the slot would then read as empty.
    place((h & ~kRecordBits) | r);
}

void IdentityTable::place(uint64_t slot) {
    // The home slot comes from bits 16 and up, which the slot itself keeps, so growing needs no
    // original hash. A taken slot sends the record on to the next one, wrapping at the end.
    size_t at = home(slot >> 16, slots_.size());
    while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = slot;
    ++used_;
}

void IdentityTable::find(uint64_t h, std::vector<uint16_t>& records) const {
    records.clear();
    if (slots_.empty()) return;
    const uint64_t tag = h & ~kRecordBits;
    // Starts at the same home slot as place and stops at the first empty one. This finds every
    // match because records are never removed, so no gap opens within a run of slots.
    for (size_t at = home(h >> 16, slots_.size()); slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
        if ((slots_[at] & ~kRecordBits) == tag) records.push_back(static_cast<uint16_t>(slots_[at] & kRecordBits));
}

std::string modulekey(const zorbunit::ModuleHead& head) {
    // Twelve blanks are added before cutting, so even an empty name fills the key.
    return zorbunit::cut(zorbunit::nametext(head.name) + std::string(12, ' '), 12);
}

}  // namespace driver
