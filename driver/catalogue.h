// The catalogue build: the help text, the argument rules, the name of the
// new library, the work files, and the walk over every module of every
// object file that keeps one catalogue record per module identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/datafile.h"
#include "store/index.h"

namespace driver {

/// Splits a file name into its directory part (up to and including the last
/// "/", first 67 characters kept), name part (up to the first ".", first 8
/// kept) and extension part (from that "." on, first 4 kept).
struct NameParts {
    std::string directory;
    std::string name;
    std::string extension;
};
/// The parts of `word`; an empty part is an empty string.
NameParts split_name(std::string_view word);

/// The catalogue build.  Returns when every object word has been walked,
/// with the work files created and left open (`workopen` set); every other
/// way out ends the program.
void buildcatalogue(std::string& srcname, std::string& libname, std::string_view ext1,
                    std::string_view ext2, uint16_t recsize, bool& workopen,
                    std::string_view dataname, std::string_view indexname, store::StoreFile& data,
                    store::TreeFile& index);

}  // namespace driver
