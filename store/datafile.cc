#include "store/datafile.h"
#include "host/bytes.h"

#include <cstring>

#include "host/sites.h"
#include "host/stop.h"
#include "zorbunit/text.h"

namespace store {

namespace {

constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kShortRead = 100;
constexpr uint16_t kShortWrite = 101;
constexpr uint16_t kNoFreeRecord = 0xFFFF;
// Record numbers are 16-bit and 0xFFFF marks the end of the free list, so
// 65534 is the last record a file can have.
constexpr uint16_t kLastRecord = 0xFFFE;

void put_header(const StoreFile& file) {
    unsigned char* b = record_buffer();
    host::put16le(b, file.header.firstfree);
    host::put16le(b + 2, file.header.freecount);
    host::put16le(b + 4, file.header.word3);
    host::put16le(b + 6, file.header.word4);
}

int64_t offset(const StoreFile& file, uint16_t n) { return int64_t{n} * file.recsize; }

// The code of a transfer: a short count is `shortcode`, else the first
// failure of the positioning and the transfer.
uint16_t transfercode(uint16_t seekcode, uint32_t got, uint16_t recsize, uint16_t shortcode) {
    uint16_t code = host::take_ioresult();
    if (got < recsize) return shortcode;
    return seekcode ? seekcode : code;
}

}  // namespace

void makedata(StoreFile& file, const std::string& name, uint16_t recsize) {
    // Record 0 is written from the record buffer, so no file may have
    // longer records than it holds.
    if (recsize > record_buffer_size()) host::runerror(201, host::sites::kRecordSize);
    file.file.assign(zorbunit::cut(name));
    file.recsize = recsize;
    // No record is cached for writing: each reaches the file at once, and a
    // full disk is reported on the record that did not fit.
    file.file.create(true);
    storecode = host::take_ioresult();
    if (storecode == kAccessDenied) {
        storeok = false;
        return;
    }
    open_slots(fileslot(nullptr)) = &file;
    storeerror(file, 0);
    file.header = FileHeader{};
    put_header(file);
    putrec(file, 0, record_buffer());
    file.reccount = 1;
    storeok = true;
}

void readrec(StoreFile& file, uint16_t n, void* buffer) {
    file.file.seek(offset(file, n));
    uint16_t seekcode = host::take_ioresult();
    uint32_t got = file.file.read(buffer, file.recsize);
    storecode = transfercode(seekcode, got, file.recsize, kShortRead);
    storeerror(file, n);
}

void putrec(StoreFile& file, uint16_t n, const void* buffer) {
    file.file.seek(offset(file, n));
    uint16_t seekcode = host::take_ioresult();
    uint32_t put = file.file.write(buffer, file.recsize);
    storecode = transfercode(seekcode, put, file.recsize, kShortWrite);
    storeerror(file, n);
}

void takerec(StoreFile& file, uint16_t& n) {
    if (file.header.firstfree == kNoFreeRecord) {
        if (file.reccount > kLastRecord) host::runerror(201, host::sites::kRecordNumber);
        n = file.reccount;
        ++file.reccount;
        return;
    }
    n = file.header.firstfree;
    readrec(file, n, record_buffer());
    file.header.firstfree = host::get16le(record_buffer());
    --file.header.freecount;
}

void putnew(StoreFile& file, uint16_t& n, const void* buffer) {
    takerec(file, n);
    putrec(file, n, buffer);
}

void closedata(StoreFile& file) {
    put_header(file);
    putrec(file, 0, record_buffer());
    file.file.close();
    storecode = host::take_ioresult();
    storeerror(file, 0);
    open_slots(fileslot(&file)) = nullptr;
}

uint16_t reccount(const StoreFile& file) { return file.reccount; }

uint16_t usedrecs(const StoreFile& file) {
    return static_cast<uint16_t>(file.reccount - file.header.freecount - 1);
}

}  // namespace store
