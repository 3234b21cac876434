/*
 * Holds one set of switches for the process, built on first call.
 */
#include "host/fastpaths.h"

namespace host {

FastPaths& fast_paths() {
    static FastPaths paths;
    return paths;
}

}  // namespace host
