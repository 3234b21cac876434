// The library writer: the new library from the work catalogue, in record
// order, each module copied byte for byte from its object file.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"
#include "store/datafile.h"
#include "store/index.h"
#include "zorbunit/objformat.h"

namespace driver {

/// Writes the library `libname` from the catalogue, lists every module,
/// closes and deletes the work files.  Returns only after the library is
/// complete; every failure ends the program.
void writelib(std::string& srcname, const std::string& libname, store::StoreFile& data,
              store::TreeFile& index);

/// Copies the module whose head was just read from `source` (standing
/// right behind the head) into `library`, leaving the source at the next
/// module.
void scan(host::ByteFile& source, host::ByteFile& library, const zorbunit::ModuleHead& head);

/// Moves `count` bytes from the source's position to the library through
/// the copy buffer.  A source that ends early is run-time error 100.
void copy(host::ByteFile& source, host::ByteFile& library, int32_t count);

/// The size the copy buffer takes for the memory the budget allows: 16384
/// down to 2048 in steps of 1024.
uint32_t copybuffer_size(uint64_t largest_free);

/// Removes the library's temporary file when the run ends before the library
/// is complete.
void discard_templib();

/// Clears the writer's state for a new run.
void reset_writer();

}  // namespace driver
