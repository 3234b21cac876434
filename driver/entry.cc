#include "driver/entry.h"

#include <algorithm>
#include <cstring>

#include "host/bytes.h"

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

}  // namespace driver
