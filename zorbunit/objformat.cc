#include "zorbunit/objformat.h"

#include <cstring>
#include <limits>

#include "host/bytes.h"
#include "host/platform.h"
#include "host/sites.h"
#include "host/stop.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/keywait.h"
#include "zorbunit/textfmt.h"

namespace zorbunit {

namespace {

constexpr int kShortRead = 100;
constexpr int kShortWrite = 101;
constexpr int kOutOfRange = 201;

// Head words 0 and 0x8000 and above end a module sequence.
constexpr uint16_t kLargestDesclen = 0x7FFF;

// Where the fields of the fixed part lie.
constexpr size_t kDesclenAt = 0;
constexpr size_t kPagesAt = 2;
constexpr size_t kPagelenAt = 4;
constexpr size_t kLastlenAt = 6;
constexpr size_t kKindAt = 8;
constexpr size_t kNameAt = 10;
constexpr size_t kWordsAt = 22;
constexpr size_t kVersionAt = 38;
constexpr size_t kWord20At = 40;
constexpr size_t kParcountAt = 42;
static_assert(kNameAt == kSumHead && kParcountAt + 2 == kFixedPart);

// The place whose word or name a transfer of only `done` of a head's bytes
// cuts: the name field, or a word.
host::Location cut_place(uint32_t done, host::Location word, host::Location name) {
    return done >= kNameAt && done < kWordsAt ? name : word;
}

}  // namespace

int32_t codesize(const ModuleHead& head) {
    int64_t size = (int64_t{head.pages} - 1) * head.pagelen + head.lastlen;
    if (size > std::numeric_limits<int32_t>::max()) host::runerror(kOutOfRange, host::sites::kCodesizeRange);
    return static_cast<int32_t>(size);
}

void readint(host::ByteFile& file, uint16_t& value) {
    unsigned char bytes[2];
    uint32_t got = file.read(bytes, 2);
    checkio(file);
    if (got < 2) host::runerror(kShortRead, host::sites::kReadintShort);
    value = host::get16be(bytes);
}

void writeint(host::ByteFile& file, uint16_t value) {
    unsigned char bytes[2];
    host::put16be(bytes, value);
    uint32_t put = file.write(bytes, 2);
    checkio(file);
    if (put < 2) host::runerror(kShortWrite, host::sites::kWriteintShort);
}

void readname(host::ByteFile& file, unsigned char (&name)[12]) {
    uint32_t got = file.read(name, sizeof name);
    checkio(file);
    if (got < sizeof name) host::runerror(kShortRead, host::sites::kReadnameShort);
}

void writename(host::ByteFile& file, const unsigned char (&name)[12]) {
    uint32_t put = file.write(name, sizeof name);
    checkio(file);
    if (put < sizeof name) host::runerror(kShortWrite, host::sites::kWritenameShort);
}

namespace {

// The words every head has behind its descriptor length.
void decode_sum(const unsigned char* bytes, ModuleHead& head) {
    head.pages = host::get16be(bytes + kPagesAt);
    head.pagelen = host::get16be(bytes + kPagelenAt);
    head.lastlen = host::get16be(bytes + kLastlenAt);
    head.kind = host::get16be(bytes + kKindAt);
}

// The fields a head of a kind other than 0 has behind those.
void decode_rest(const unsigned char* bytes, ModuleHead& head) {
    std::memcpy(head.name, bytes + kNameAt, sizeof head.name);
    for (size_t i = 0; i < std::size(head.words); ++i)
        head.words[i] = host::get16be(bytes + kWordsAt + 2 * i);
    head.version = host::get16be(bytes + kVersionAt);
    head.word20 = host::get16be(bytes + kWord20At);
    head.parcount = host::get16be(bytes + kParcountAt);
}

// A descriptor longer than the build expects is shown and waits for a key.
// A kind-0 head has no name: the warning shows what the record held.
void warn_long(const ModuleHead& head) {
    host::outln("!  descriptor length : " + decimal(static_cast<int16_t>(head.desclen)) + "   " +
                nametext(head.name));
    host::out("press any to continue ");
    waitkey();
    host::outln();
}

}  // namespace

void inhead(host::ByteFile& file, ModuleHead& head) {
    int64_t position = file.position();
    checkio(file);
    int64_t end = file.size();
    checkio(file);
    if (position >= end) {
        head.desclen = kStopmark;
        return;
    }
    // The whole fixed part in one transfer; what a short head lacks is
    // reported at the word or name it cuts.
    unsigned char bytes[kFixedPart];
    const uint32_t got = file.read(bytes, kFixedPart);
    checkio(file);
    const auto need = [&](uint32_t upto) {
        if (got < upto)
            host::runerror(kShortRead, cut_place(got, host::sites::kReadintShort,
                                                host::sites::kReadnameShort));
    };
    need(kPagesAt);
    head.desclen = host::get16be(bytes + kDesclenAt);
    if (head.desclen > kLargestDesclen) head.desclen = kStopmark;
    // What was read beyond the head is read again as what follows it.
    if (head.desclen == kStopmark) {
        file.seek(position + kPagesAt);
        checkio(file);
        return;
    }
    need(kSumHead);
    decode_sum(bytes, head);
    if (head.kind == 0) {
        file.seek(position + kSumHead);
        checkio(file);
    } else {
        need(kFixedPart);
        decode_rest(bytes, head);
    }
    if (head.desclen > kLongDescriptor) warn_long(head);
}

void writehead(host::ByteFile& file, const ModuleHead& head) {
    unsigned char bytes[kFixedPart];
    host::put16be(bytes + kDesclenAt, head.desclen);
    host::put16be(bytes + kPagesAt, head.pages);
    host::put16be(bytes + kPagelenAt, head.pagelen);
    host::put16be(bytes + kLastlenAt, head.lastlen);
    host::put16be(bytes + kKindAt, head.kind);
    std::memcpy(bytes + kNameAt, head.name, sizeof head.name);
    for (size_t i = 0; i < std::size(head.words); ++i)
        host::put16be(bytes + kWordsAt + 2 * i, head.words[i]);
    host::put16be(bytes + kVersionAt, head.version);
    host::put16be(bytes + kWord20At, head.word20);
    host::put16be(bytes + kParcountAt, head.parcount);
    const uint32_t length = head.kind == 0 ? kSumHead : kFixedPart;
    const uint32_t put = file.write(bytes, length);
    checkio(file);
    if (put < length)
        host::runerror(kShortWrite, cut_place(put, host::sites::kWriteintShort,
                                             host::sites::kWritenameShort));
}

std::string malformed_what(const ModuleHead& head, bool copying) {
    // The head, the parameter pairs and the two stamp words.
    const int64_t stamped = kFixedPart + kPairBytes * head.parcount + 4;
    std::string what;
    if (codesize(head) < 0) {
        what = "code block of negative size (pages " + std::to_string(head.pages) + ", pagelen " +
               std::to_string(head.pagelen) + ", lastlen " + std::to_string(head.lastlen) + ")";
    } else if (catalogued(head.kind) && head.parcount <= kMaxParams && head.desclen < stamped) {
        what = "descriptor length " + std::to_string(head.desclen) + " too short for " +
               std::to_string(head.parcount) + " parameter pairs (at least " +
               std::to_string(stamped) + ")";
    } else if (copying && head.desclen < kFixedPart) {
        what = "descriptor length " + std::to_string(head.desclen) + " shorter than its head";
    }
    return what;
}

std::string malformed(const ModuleHead& head, const std::string& file, int64_t position,
                      bool copying) {
    const std::string what = malformed_what(head, copying);
    if (what.empty()) return what;
    std::string where = "!  malformed module in " + file + " at byte " + std::to_string(position);
    if (head.kind != 0) where += " (" + nametext(head.name) + ")";
    return where + ": " + what;
}

}  // namespace zorbunit
