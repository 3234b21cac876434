#include "zorbunit/objformat.h"

#include <limits>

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
    value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void writeint(host::ByteFile& file, uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value & 0xFF)};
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

void inhead(host::ByteFile& file, ModuleHead& head) {
    int64_t position = file.position();
    checkio(file);
    int64_t end = file.size();
    checkio(file);
    if (position >= end) {
        head.desclen = kStopmark;
        return;
    }
    readint(file, head.desclen);
    if (head.desclen > kLargestDesclen) head.desclen = kStopmark;
    if (head.desclen == kStopmark) return;

    readint(file, head.pages);
    readint(file, head.pagelen);
    readint(file, head.lastlen);
    readint(file, head.kind);
    if (head.kind != 0) {
        readname(file, head.name);
        for (uint16_t& word : head.words) readint(file, word);
        readint(file, head.version);
        readint(file, head.word20);
        readint(file, head.parcount);
    }

    if (head.desclen > kLongDescriptor) {
        // A kind-0 head has no name: the warning shows what the record held.
        host::outln("!  descriptor length : " + decimal(static_cast<int16_t>(head.desclen)) + "   " +
                    nametext(head.name));
        host::out("press any to continue ");
        waitkey();
        host::outln();
    }
}

void writehead(host::ByteFile& file, const ModuleHead& head) {
    writeint(file, head.desclen);
    writeint(file, head.pages);
    writeint(file, head.pagelen);
    writeint(file, head.lastlen);
    writeint(file, head.kind);
    if (head.kind == 0) return;
    writename(file, head.name);
    for (uint16_t word : head.words) writeint(file, word);
    writeint(file, head.version);
    writeint(file, head.word20);
    writeint(file, head.parcount);
}

}  // namespace zorbunit
