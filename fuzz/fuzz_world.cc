// Fuzz target: the input is a whole world of one run (world.h): command-line
// words, environment, standard input, object and parameter files, an older
// library and stale work files.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzcheck::Verdict v = fuzzcheck::check_world({reinterpret_cast<const char*>(data), size});
    fuzzcheck::enforce(v, "fuzz_world");
    // A world that was not run does not belong in the corpus.
    return v.ran ? 0 : -1;
}
