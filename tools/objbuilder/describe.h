// Object files from a readable, line-oriented description.
//
// One statement a line; words are separated by blanks or tabs, and a word
// that begins with "#" starts a comment that runs to the end of the line (a
// "#" inside a word, as in name=SINUS#FAST, is part of the word).
//
//   file NAME            starts the next object file, written as NAME
//   module KEY=VALUE...  appends a module to the current file
//   stop [word=W]        appends a stop-mark word W (0, or 0x8000 and above;
//                        default 0); modules behind it are written but never read
//   nostop               the current file gets no stop mark at its end
//
// A file ends with the stop mark 00 00 unless it says nostop or its last
// statement is a stop.  A file without modules is then just 00 00 (or empty).
//
// Module keys (numbers are decimal or 0x hex; W is a 16-bit word):
//   kind=K         required: a number, or SUM 0, PROGRAM 1, PROCEDURE 2,
//                  FUNCTION 3, DATA 6 (any case)
//   name=TEXT      required from kind 1 on: up to 12 characters; a shorter
//                  name is followed by "#" and blanks in its 12-byte field
//   version=M.m    major and minor, 0 to 255 each (default 1.0)
//   date=Y.M.D     compile date, 1900.01.01 to 2027.12.31, a day its month
//                  has (leap years as the calendar has them), or a raw word
//                  0x... (default: the word 0)
//   time=H.M       compile time 00.00 to 23.59 (default 00.00), or a raw word
//                  0x... (which holds the compiler version too)
//   compiler=C     compiler version in the time word, 0 to 31 (default 10)
//   params=LIST    parameter pairs A:B,C:D,...; a bare count N gives the pairs
//                  1:1 to N:N; empty or absent: none
//   rest=N         bytes of the descriptor behind the compile stamp
//   code=N         bytes of the code block (at most 16 MiB)
//   pagelen=W      page length (default 256); pages and lastlen follow from code
//   externals=LIST entries C1/C2 (C1 4-byte pairs, then C2), comma-separated;
//                  R*C1/C2 repeats an entry R times; a bare count N means N
//                  entries of 1/1; the entries are named EXT1, EXT2, ...
//   links=W        link entries of 8 bytes each
//   seed=S         start of the byte pattern of code and rest, 0 to 255;
//                  default: the module's number in the description (1 for the
//                  first), so that every module's bytes differ
//   desclen=W pages=W lastlen=W parcount=W
//                  overrides of the derived head words, for malformed modules
// Kind 0 has no descriptor: name, version, date, time, compiler, params, rest
// and parcount are refused there.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "objbuilder/modules.h"

namespace modules {

/// A stop-mark word written between or behind modules.
struct StopMark {
    uint16_t word = 0;
};

/// One object file of a description: its modules and stop marks in order.
struct DescribedFile {
    std::string name;
    int line = 0;  ///< the line of its file statement
    std::vector<std::variant<Module, StopMark>> items;
    bool endstop = true;  ///< whether 00 00 follows the last item
};

/// A fault in a description; `line` counts from 1.
class DescriptionError : public std::runtime_error {
  public:
    DescriptionError(int line, const std::string& message);
    int line() const { return line_; }

  private:
    int line_;
};

/// The files of a description, in order.  Throws DescriptionError, whose
/// message begins with "line N: ", for the first faulty line.
std::vector<DescribedFile> describe(std::string_view text);

/// The bytes of a described file.
std::string filebytes(const DescribedFile& file);

/// Reads the description at `path` and writes each of its files into
/// `outdir` (created when missing).  Returns 0; or writes one line to `err`,
/// naming the description and the line at fault, and returns 1.  Nothing is
/// written when the description has a fault.
int generate(const std::string& path, const std::string& outdir, std::ostream& err);

}  // namespace modules
