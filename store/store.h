// The indexed record store ("KestaFile" in its messages): store-wide
// settings, the two memory blocks the store owns, the table of open store
// files, the status flag and error code, the I/O error report and the exit
// handler.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "host/files.h"

namespace store {

/// The bounds of the store: the longest key held in memory, the most items
/// a page can hold, the most page buffers.
inline constexpr uint16_t kMaxKey = 30;
inline constexpr uint16_t kMaxPageItems = 64;
inline constexpr uint16_t kMaxBuffers = 29;
/// The fewest page buffers: the one returned last stays across the next
/// fetch.
inline constexpr uint16_t kMinBuffers = 3;

/// Store-wide settings, fixed once by `storeconfig`.
struct Settings {
    uint16_t recsize = 400;           ///< largest record of any store file
    uint16_t maxkeylen = kMaxKey;     ///< capacity of a key in memory, never changed
    uint16_t pagesize = kMaxPageItems;  ///< items per index page
    uint16_t order = kMaxPageItems / 2;  ///< pagesize / 2
    uint16_t bufcount = kMaxBuffers;  ///< page buffers in the page-buffer area
};
/// The settings of the last storeconfig (the defaults before one).
const Settings& settings();

/// Outcome of the last store operation that reports one.
extern bool storeok;
/// I/O result of the last file operation of the store, 0 = success.
extern uint16_t storecode;

/// Header fields of a store file: the first 8 bytes of record 0 on disk.
struct FileHeader {
    uint16_t firstfree = 0xFFFF;  ///< first record of the free list, 0xFFFF = none
    uint16_t freecount = 0;
    uint16_t word3 = 0;  ///< an index file's root page number, stored when it is closed
    uint16_t word4 = 0;
};

/// An open store file of fixed-size records.
struct StoreFile {
    host::ByteFile file;  ///< bound to the name given at creation
    FileHeader header;
    uint16_t recsize = 0;
    uint16_t reccount = 0;  ///< records in the file, record 0 included; in memory only
};

/// Configures the store and takes its two memory blocks from the memory
/// budget; `storeok` tells whether both fitted.
void storeconfig(uint16_t recsize, uint16_t keylen, uint16_t pagesize, uint16_t bufcount,
                 uint16_t maxheight);

/// The store's start-up: registers `storeexit` in the exit-handler chain.
void store_startup();

/// When `storecode` is not 0: prints the store's I/O error report for
/// `file` and record `recno`, closes every open store file and ends the
/// program with the code.  Otherwise does nothing.
void storeerror(StoreFile& file, uint16_t recno);

/// Slot (1 to 8) of the open-file table holding `file`, or, for null, the
/// first empty one; 8 when none matches.
int fileslot(const StoreFile* file);
/// Slot `slot` (1 to 8) of the open-file table.
StoreFile*& open_slots(int slot);

/// The record buffer (at least as large as every store file's record).
unsigned char* record_buffer();
size_t record_buffer_size();

struct PageBuffer;
/// The page-buffer area: buffer-count page buffers (empty before
/// `storeconfig`).
std::vector<PageBuffer>& page_area();

/// Clears the store's state for a new run (frees the blocks).
void reset_store();

}  // namespace store
