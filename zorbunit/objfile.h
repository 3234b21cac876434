// Opening, creating and closing object files and the library.
#pragma once

#include <string>

#include "host/files.h"

namespace zorbunit {

/// Opens `file` bound to `name` (cut to 79 characters): created or emptied
/// when `create` is 1, else the existing file read-only.  Registers it in
/// `openfiles`.  Returns only on success; a failure ends the program in
/// `checkio`.  With a `path`, that file is opened while reports still name
/// `name`; created so, it has no name in its directory until `link`.  A
/// `path` is a name this program made: its last part is taken as written.
void openfile(host::ByteFile& file, const std::string& name, int create,
              const std::string& path = {});

/// Closes a file opened by `openfile` and empties its slot.  Returns only on
/// success.
void closefile(host::ByteFile& file);

/// Closes an object file as `closefile` does, keeping its descriptor aside
/// for a later `openfile` of the same file.
void parkfile(host::ByteFile& file);

/// True when `name` can be opened for reading; leaves `lasterror` 0 then, or
/// the code of the failed open.  Registers and prints nothing.  A `path`
/// is looked for as `openfile` opens one.
bool fileexists(const std::string& name, const std::string& path = {});

}  // namespace zorbunit
