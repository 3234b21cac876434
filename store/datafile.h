// Data files: fixed-size records addressed by record number, record 0 the
// header.
//
// On disk (record size R, words little-endian):
//   OFFSET  SIZE  FIELD
//   0       2     first free record number, 0xFFFF = none
//   2       2     number of free records
//   4       2     third header word (data file 0; index file: root page)
//   6       2     fourth header word, 0
//   8       R-8   zero bytes
//   n*R     R     record n, n = 1 .. record count - 1
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace store {

/// Creates the file (replacing one of that name) and writes its header
/// record.  Access denied returns with `storeok` false and nothing
/// registered; any other failure ends the program through `storeerror`.
void makedata(StoreFile& file, const std::string& name, uint16_t recsize);

/// Reads record n into `buffer`; a read of no whole record is code 100.
void readrec(StoreFile& file, uint16_t n, void* buffer);
/// Writes `buffer` as record n; a write of no whole record is code 101.
void putrec(StoreFile& file, uint16_t n, const void* buffer);
/// A record number for a new record.  A record number past 65534 ends the
/// program with run-time error 201.
void takerec(StoreFile& file, uint16_t& n);
/// `takerec`, then `putrec` of the buffer at that number.
void putnew(StoreFile& file, uint16_t& n, const void* buffer);
/// Writes the header back as record 0, closes the file, frees its slot.
void closedata(StoreFile& file);

/// The records of the file, record 0 included.
uint16_t reccount(const StoreFile& file);
/// The records in use: those of the file less record 0 and the free ones.
uint16_t usedrecs(const StoreFile& file);

}  // namespace store
