// The catalogue build: the help text, the argument rules, the name of the
// new library, the work files, and the walk over every module of every
// object file that keeps one catalogue record per module identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/entry.h"
#include "host/files.h"
#include "store/datafile.h"
#include "store/index.h"
#include "zorbunit/objformat.h"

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

/// One module of an object file as the catalogue build meets it at the
/// position of `source`: its head is read and checked and, for the kinds the
/// build catalogues, its parameter list and compile stamp are read into
/// `entry` (with its file and position).  False at the stop mark.  A module
/// that breaks a rule of the build ends the program as the build does: exit
/// code 2 with its message (malformed, too many parameters, wrong compiler
/// version), run-time error 100 for a file that ends in the head or the
/// pairs, 201 for a position out of range.  A descriptor longer than 32000
/// is warned about and waits for a key.
bool readmodule(host::ByteFile& source, const std::string& srcname, zorbunit::ModuleHead& head,
                CatalogueEntry& entry);

/// Passes over the rest of the module `readmodule` read, leaving `source`
/// at the next module: every move is bounded by the file (exit code 100
/// without a message when it would leave it), and counts of externals or
/// links above 12000 are warned about.
void passover(host::ByteFile& source, const zorbunit::ModuleHead& head, int32_t modpos);

/// The catalogue build.  Returns when every object word has been walked,
/// with the work files created and left open (`workopen` set); every other
/// way out ends the program.
void buildcatalogue(std::string& srcname, std::string& libname, std::string_view ext1,
                    std::string_view ext2, uint16_t recsize, bool& workopen,
                    std::string_view dataname, std::string_view indexname, store::StoreFile& data,
                    store::TreeFile& index);

}  // namespace driver
