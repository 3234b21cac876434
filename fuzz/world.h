// The world of one fuzz run: command-line words, environment, standard
// input and the files of the run directory, read from one fuzz input; and a
// model of how the program names its library and work files in that world.
//
// An input is a sequence of sections, each introduced by "%%" and a tag at
// the start of the input or of a line ("\n%%"):
//
//   %%A WORD...      one command-line argument (split by the program itself)
//   %%E NAME=VALUE   one environment entry
//                    (both end at a NUL byte, as C strings do)
//   %%D NAME         a directory of the run directory
//   %%O NAME         a file of the run directory; its bytes are the lines
//   ...              up to the next section
//   %%I              standard input is the bytes up to the next section
//   %%L              an older library, written where the library will go
//   %%W NAME         a stale work file (NAME is ZRBJWRK.DAT or ZRBJWRK.INX in
//   ...              any case), written in the work directory
//   %%F OP NAME [NTH [TIMES [ERROR [LIMIT]]]]
//                    an injected fault (host::Fault): OP is open, create,
//                    read, write, seek, size, close, remove, rename, link,
//                    list, lock, alloc, stat, reserve, sync or dirsync; NAME "*" is every
//                    file; ERROR is a POSIX error number or name (ENOSPC by
//                    default), 0 with a LIMIT for a short transfer
//
// Anything else is ignored.  Every byte of the input goes through
// `confined` first, so that no name the program forms can leave the run
// directory; file names are made relative and lose their "." and ".."
// components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"

namespace fuzzcheck {

struct WorldFile {
    std::string name;
    std::string bytes;
};

struct World {
    std::vector<std::string> args{};
    std::vector<std::string> env{};
    std::vector<std::string> dirs{};
    std::string input{};
    std::vector<WorldFile> files{};
    std::optional<std::string> oldlib{};
    std::vector<WorldFile> stale{};
    std::vector<host::Fault> faults{};
};

/// `text` rewritten so that no word the program takes from it can name a
/// path outside the current directory: a "/" right behind "=" or "-" (where
/// the program takes a library, work directory, parameter file or source
/// path from a word) becomes "_", and so does the second "." of every "..".
/// An object word cannot begin with "/" (such a word is an option), so
/// after this every path the program forms is relative and never climbs.
std::string confined(std::string_view text);

/// The world of a fuzz input, confined.
World parseworld(std::string_view input);
/// The fuzz input of a world (what `parseworld` reads back).
std::string encodeworld(const World& world);

/// The command-line words the program takes from `args`: each argument
/// split at blanks and control characters, empty pieces dropped.
std::vector<std::string> commandwords(const std::vector<std::string>& args);

/// What the option words of a run give, worked out from the words, the
/// environment, standard input and the parameter files in the current
/// directory as they are before the run.
struct Options {
    int failure = 0;  ///< the exit code the reading of the words must end with; 0: none
    std::string newlib;
    std::string workdir;  ///< empty or ending in "/"
    unsigned long objects = 0;  ///< object words taken
    std::vector<std::string> paramfiles;  ///< the parameter files read, as found
};
Options modeloptions(const std::vector<std::string>& words, const std::vector<std::string>& env,
                     std::string_view input);

/// The library a run writes for `newlib` ("" gives NEWLIB.P22; a name
/// without extension gets ".P22", its name part cut to 8 and its directory
/// to 67 characters).
std::string library_name(const std::string& newlib);

/// `name` as the program finds it on disk: each component as written when
/// that entry exists, else the entry equal to it ignoring the case of A-Z
/// that sorts first, else as written.
std::string resolve_name(const std::string& name);

/// The pieces of `path` between its slashes, in order, empty ones kept
/// ("" gives one empty piece, "a//b/" gives "a", "", "b", "").
std::vector<std::string> components(std::string_view path);

/// `path` without empty and "." components, a ".." taking back the one
/// before it ("." for the directory itself).
std::string normalpath(const std::string& path);

}  // namespace fuzzcheck
