// Between the fault wrapper and the system's calls: the fault that falls on
// the system calls of the operation going on, and the putting in place of
// the faulty calls, which each system does for its own table of calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/platform.h"

namespace host::faults {

// The fault that falls on the system calls of the operation going on.
struct Armed {
    const Fault* fault = nullptr;
    unsigned* failed = nullptr;  // counts the calls failed, when set
    uint32_t cut = 0;            // the kinds of call already cut short, one bit each
    bool moved = false;          // a torn write has moved its part
    bool refused = false;        // a reservation has failed its first call
};

/// The fault on the calls of the operation going on; none between them.
extern Armed* g_armed;

/// Counts a call that the armed fault `a` failed.
inline void count(Armed& a) {
    if (a.failed) ++*a.failed;
}

/// Whether the call of kind `kind` (below 32) is cut short here, as a
/// signal or a cancelled wait does to it; each kind of call is cut once in
/// an operation.  The caller sets the system's error for it.
bool cut_short(unsigned kind);

/// Whether the armed fault, one of operation `op`, refuses this call: the
/// first of the operation.  The caller sets the fault's error for it.
bool refused(Op op);

/// Whether the armed fault tears this write of n bytes, as a disk that runs
/// full does: the first call of the operation moves `share` bytes (the
/// fault's limit at most), every later one fails with `error` (the fault's,
/// else ENOSPC).  Counts the call.  False, for a call that goes on as it
/// is, without such a fault.
bool torn(size_t n, size_t& share, int& error);

/// Puts the faulty calls in the place of the system's, and back.
void put_calls_in_place();
void put_calls_back();

}  // namespace host::faults
