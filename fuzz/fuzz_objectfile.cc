// Fuzz target: the input is one object file, x.P22, built into a library
// with "=lib x".
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::enforce(
        fuzzcheck::check_objectfile({reinterpret_cast<const char*>(data), size}), "fuzz_objectfile");
    return 0;
}
