// Diagnostics and termination: the table of error codes and messages, the
// file I/O error report, the run-time error report, the table of open object
// files and library, and the options unit's exit handler.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/files.h"
#include "host/stop.h"

namespace zorbunit {

/// The options unit's last file result code, 0 = success.
extern uint16_t lasterror;

/// The message of an error code, or null for a code outside the table.
const char* errortext(unsigned code);

/// Slot `slot` (1 to 8) of the table of registered object files and library.
host::ByteFile*& openfiles(int slot);

/// The first slot holding `file`, or, for null, the first empty slot; 8 when
/// none matches.
int openslot(const host::ByteFile* file);

/// Takes the result code of the operation just done on `file` into
/// `lasterror`.  Returns when it is 0; otherwise prints the file I/O error
/// report, closes every registered file and ends the program with the code.
void checkio(host::ByteFile& file);

/// Prints the report of the pending run-time error under `callertext`,
/// closing and listing the registered files still open, and clears the
/// error's location.  Prints nothing when no run-time error is pending.
void runtimereport(std::string_view callertext);

/// Writes `count` (2 to 4) upper-case hexadecimal digits of `value`.
void writehex(uint16_t value, int count);

/// Caller texts of the two handlers that report run-time errors.
inline constexpr std::string_view kMainCaller = "**  Called from ZORBJOIN:   ";
inline constexpr std::string_view kUnitCaller = "!  error  in zorbunit. ";

/// Writes a note for people on standard error, after the program's name:
/// what a rule of the names or of the words did, or where a report that
/// names no file came from.  Standard output never sees it.
void note(std::string_view text);

/// Registers `optionsexit` in the exit-handler chain.
void register_optionsexit();

/// Clears the unit's state for a new run.
void reset_diagnostics();

}  // namespace zorbunit
