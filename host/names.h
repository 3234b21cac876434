// File names seen the way DOS sees them, and DOS result codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

/// The directory separator that directory names end in: the backslash on
/// Windows, "/" elsewhere.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

/// True for a character that ends a directory in a name (Windows takes "/"
/// as well as the backslash).
constexpr bool is_separator(char c) { return c == kSeparator || c == '/'; }

/// Where the last component of `name` begins: after its last separator, or,
/// on Windows, after the colon of a drive that leads it ("c:name").
size_t name_start(std::string_view name);

/// True when the two directory names denote one directory (one file
/// system's entry, however it is spelt); where either cannot be looked at,
/// when their full paths are equal.
bool same_directory(const std::string& a, const std::string& b);

/// True for the error of a name that is not there as written: neither it
/// nor, for ENOTDIR, a directory before it.
bool not_there(int error);

/// The letter A-Z as a-z; any other character as it is.
constexpr char fold_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// True when the two texts are equal ignoring the case of A-Z/a-z.
bool same_ignoring_case(std::string_view a, std::string_view b);

/// Resolves a name component by component: each as written when an entry of
/// that exact name exists, else the entry equal ignoring case that sorts first
/// by byte value, else as written.  A directory that must be read for that
/// and cannot be (EACCES, EMFILE, EIO, ...) fails the lookup: `error` is then
/// its POSIX error (0 otherwise) and the name is not to be used.
/// `last` says what is known of the last component: `missing` when the
/// caller has just found the whole name not there as written and opens what
/// this returns at once (the last component is then looked for ignoring
/// case at once, when the directories before it are there as written; the
/// answers of remembered listings are left to that open to check, and a
/// caller whose open then finds nothing resolves the name again with
/// `lookup`), `own` for a name this program made, which is taken as
/// written.
enum class Last { lookup, missing, own };
std::string resolve(const std::string& name, int& error, Last last = Last::lookup);

/// Drops what the lookups remember of directories; called whenever this
/// program adds, renames or removes a directory entry.
void forget_listings();

/// True when `name` (resolved) is a directory.
bool names_directory(const std::string& name);

/// The full path of `name`: on POSIX the current directory joined with it
/// (unless it starts with "/"), with "." and ".." resolved lexically and
/// links left alone; on Windows the full path against the current drive and
/// directory.
std::string full_path(const std::string& name);

/// The DOS result code for a POSIX error of a file operation (`writing`
/// tells a write's I/O error from a read's).
uint16_t dos_code(int error, bool writing = false);

/// The DOS code for a failed open or create of `name` with POSIX `error`:
/// a missing entry is code 2 when its directory exists and 3 when not.
uint16_t open_code(const std::string& name, int error);

/// Whether the library `name` may be replaced: 0 when no file of that name
/// exists or it is a file this user may write, else the DOS code of the
/// creation that would fail (5 for a directory or a file without write
/// access, as on DOS).
uint16_t replaceable(const std::string& name);

/// Deletes the file `name`; returns the DOS result code.
uint16_t erase(const std::string& name);

/// Renames `from` to `to`, replacing `to`, and has the system put the
/// directory of `to` on the disk, so that after a power loss `to` is either
/// the old file or the new one; returns the DOS result code of the rename.
/// An injected rename fault is matched against `to`.
uint16_t rename_file(const std::string& from, const std::string& to);

}  // namespace host
