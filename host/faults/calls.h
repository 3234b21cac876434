// Between the fault wrapper and the system's calls: the fault that falls on
// the system calls of the operation going on, and the putting in place of
// the faulty calls, which each system does for its own table of calls.
#pragma once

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

/// Puts the faulty calls in the place of the system's, and back.
void put_calls_in_place();
void put_calls_back();

}  // namespace host::faults
