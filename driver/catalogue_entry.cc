/*
 * Turns a catalogue entry into its fixed-size record and back, and splits a file name into
 * directory, name and extension. encode and decode share one set of byte offsets, so a layout
 * change must reach both. sameparams compares the lists that decode fills in, and splitname stands
 * apart from the record work.
 */
#include "driver/catalogue.h"

#include <algorithm>
#include <cstring>

#include "store/datafile.h"

namespace driver {

namespace {

constexpr size_t kSrcfileAt = 2;
constexpr size_t kSrcfileChars = 79;
// The source field takes a length byte and 79 characters from offset 2, so the position starts at
// 2 + 1 + 79 = 82.
constexpr size_t kModposAt = 82;
constexpr size_t kDateAt = 86;
constexpr size_t kTimeAt = 88;
constexpr size_t kParamsAt = 90;

}  // namespace

void encode(const CatalogueEntry& entry, unsigned char (&record)[kEntrySize]) {
    // Clearing first leaves zeros behind a short file name, so equal entries give identical
    // records.
    std::memset(record, 0, sizeof record);
    store::write16le(record, entry.status);
    size_t length = std::min(entry.srcfile.size(), kSrcfileChars);
    record[kSrcfileAt] = static_cast<unsigned char>(length);
    std::memcpy(record + kSrcfileAt + 1, entry.srcfile.data(), length);
    uint32_t pos = static_cast<uint32_t>(entry.modpos);
    // The position is stored low word first: 0x00012345 becomes 0x2345, then 0x0001. The unsigned
    // copy keeps the bits of a negative value for decode to restore.
    store::write16le(record + kModposAt, static_cast<uint16_t>(pos & 0xFFFF));
    store::write16le(record + kModposAt + 2, static_cast<uint16_t>(pos >> 16));
    store::write16le(record + kDateAt, entry.date);
    store::write16le(record + kTimeAt, entry.time);
    store::write16le(record + kParamsAt, entry.params.count);
    for (size_t i = 0; i < kMaxParams; ++i) {
        store::write16le(record + kParamsAt + 2 + 4 * i, entry.params.pairs[i][0]);
        store::write16le(record + kParamsAt + 4 + 4 * i, entry.params.pairs[i][1]);
    }
}

void decode(const unsigned char (&record)[kEntrySize], CatalogueEntry& entry) {
    entry.status = store::read16le(record);
    size_t length = std::min<size_t>(record[kSrcfileAt], kSrcfileChars);
    entry.srcfile.assign(reinterpret_cast<const char*>(record + kSrcfileAt + 1), length);
    uint32_t pos = store::read16le(record + kModposAt) |
                   (uint32_t{store::read16le(record + kModposAt + 2)} << 16);
    entry.modpos = static_cast<int32_t>(pos);
    entry.date = store::read16le(record + kDateAt);
    entry.time = store::read16le(record + kTimeAt);
    entry.params.count = store::read16le(record + kParamsAt);
    for (size_t i = 0; i < kMaxParams; ++i) {
        entry.params.pairs[i][0] = store::read16le(record + kParamsAt + 2 + 4 * i);
        entry.params.pairs[i][1] = store::read16le(record + kParamsAt + 4 + 4 * i);
    }
}

bool sameparams(const ParamList& a, const ParamList& b) {
    if (a.count != b.count) return false;
    // The second bound keeps the walk inside the array when a decoded count is above kMaxParams.
    for (size_t i = 0; i < a.count && i < kMaxParams; ++i)
        if (a.pairs[i][0] != b.pairs[i][0] || a.pairs[i][1] != b.pairs[i][1]) return false;
    return true;
}

NameParts splitname(std::string_view word) {
    NameParts parts;
    size_t slash = word.find_last_of('/');
    size_t rest = slash == std::string_view::npos ? 0 : slash + 1;
    parts.directory = std::string(word.substr(0, rest).substr(0, 67));
    std::string_view tail = word.substr(rest);
    size_t dot = tail.find('.');
    // Without a dot, the npos length takes the whole tail. "lib/longfilename.p22" gives "lib/",
    // "longfile" and ".p22".
    parts.name = std::string(tail.substr(0, dot).substr(0, 8));
    if (dot != std::string_view::npos) parts.extension = std::string(tail.substr(dot, 4));
    return parts;
}

}  // namespace driver
