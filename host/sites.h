// Every place in the program that raises a run-time error, with the fixed
// location its report prints.  Keeping them in one table keeps each location
// unique, so a report names exactly one place.
//
// Segment: 1 key-wait unit, 2 zorbunit (options, object access,
// diagnostics), 3 store, 4 main program.
#pragma once

#include "host/stop.h"

namespace host::sites {

// Options (zorbunit).
inline constexpr Location kEntryAlloc{2, 0x0110};    ///< no memory for an object-list entry
inline constexpr Location kParamNesting{2, 0x0120};  ///< "paramin-" nested too deep
inline constexpr Location kObjectCount{2, 0x0130};   ///< object list full
inline constexpr Location kOptionsAlloc{2, 0x00F0};  ///< an allocation failed while reading options

// Object module format (zorbunit).
inline constexpr Location kReadintShort{2, 0x0210};
inline constexpr Location kWriteintShort{2, 0x0220};
inline constexpr Location kReadnameShort{2, 0x0230};
inline constexpr Location kWritenameShort{2, 0x0240};
inline constexpr Location kCodesizeRange{2, 0x0250};

// Store.
inline constexpr Location kRecordSize{3, 0x0110};    ///< a record longer than the record buffer
inline constexpr Location kRecordNumber{3, 0x0120};  ///< a data file past record 65534
inline constexpr Location kPathDepth{3, 0x0210};     ///< an index path deeper than 10 levels
inline constexpr Location kInsertDepth{3, 0x0220};   ///< an insertion deeper than 10 levels
inline constexpr Location kStoreAlloc{3, 0x00F0};    ///< an allocation failed configuring the store

// Main program.
inline constexpr Location kModulePosition{4, 0x0110};  ///< a module beyond 32-bit positions
inline constexpr Location kCopyBuffer{4, 0x0120};      ///< no memory for the copy buffer
inline constexpr Location kCopyShort{4, 0x0130};       ///< a source file shorter than catalogued
inline constexpr Location kDescriptorEnd{4, 0x0140};   ///< a descriptor ending beyond 32-bit positions
inline constexpr Location kCopyWriteShort{4, 0x0150};  ///< a copy chunk not written whole
inline constexpr Location kAllocFailure{4, 0x00F0};  ///< std::bad_alloc left to the top

}  // namespace host::sites
