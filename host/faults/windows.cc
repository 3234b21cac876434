// Windows has no table of faulty system calls yet: a fault that falls on
// the calls of an operation (a call cut short, a torn write, a refused
// reservation) meets none there, and the tests that need one are POSIX's.
#include "host/faults/calls.h"

namespace host::faults {

Armed* g_armed = nullptr;

void put_calls_in_place() {}
void put_calls_back() {}

}  // namespace host::faults
