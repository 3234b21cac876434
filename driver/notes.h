// Notes on standard error for what a run's reports leave unexplained: the
// module and file a report without a file name came from, and the rules of
// the words and names that made a name other than the one typed.
#pragma once

#include <string>
#include <string_view>

#include "zorbunit/objformat.h"

namespace driver {

/// Remembers the module about to be read at `position` of the source file.
void reading_module(int64_t position);
/// Remembers the name of the module being read, from its head.
void module_named(const zorbunit::ModuleHead& head);

/// Says where the module being read lies (file, byte, name) after the
/// report `what` that names no file, and how to look at the file.
void note_module(std::string_view what, bool look = true);

/// At the end of a run: explains an end with exit code 100 that the
/// report does not place, and a work directory that the "-" of the library
/// word named and that could not be used.
void explain_end(int code, bool runtime_error);

/// Says how `word`, which an extension was added to, became `taken`, when
/// its name part was cut to 8 characters or its directory to 67.
void note_cut(std::string_view what, const std::string& word, const std::string& taken);

}  // namespace driver
