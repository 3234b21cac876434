// What names are on Windows: a file system that finds every name ignoring
// case by itself, the DOS codes of its errors, deleting, renaming.
#include "host/names.h"

#include <cerrno>

#include "host/files.h"
#include "host/platform.h"
#include "host/system.h"
#include "host/windows/syscalls.h"

namespace host {

namespace {

bool is_directory(const std::string& path) {
    int error = 0;
    const DWORD found = sys::attributes(path, error);
    return !error && (found & FILE_ATTRIBUTE_DIRECTORY);
}

// The directory part of `name` ("X:" for "X:name"); "." when it has none.
std::string directory_of(const std::string& name) {
    const size_t start = name_start(name);
    return start == 0 ? "." : name.substr(0, start);
}

}  // namespace

// A directory's full path ends without a separator, as on POSIX, unless it
// is a drive's root (c:\).
std::string full_path(const std::string& name) {
    std::wstring full = sys::full_name(sys::widen(name.empty() ? "." : name));
    if (full.empty()) return name;
    if (full.size() > 3 && full.back() == L'\\') full.pop_back();
    return sys::narrow(full);
}

uint16_t open_code(const std::string& name, int error) {
    if (error != ENOENT) return dos_code(error);
    return is_directory(directory_of(name)) ? 2 : 3;
}

bool names_directory(const std::string& name) {
    int error = 0;
    std::string path = resolve(name, error);
    return error == 0 && is_directory(path);
}

uint16_t replaceable(const std::string& name) {
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return dos_code(error);
    const DWORD found = sys::attributes(path, error);
    if (error) return not_there(error) ? 0 : dos_code(error);
    if (found & FILE_ATTRIBUTE_DIRECTORY) return 5;
    // The rename replaces a link itself, whatever it points to.
    if (found & FILE_ATTRIBUTE_REPARSE_POINT) return 0;
    if (found & FILE_ATTRIBUTE_READONLY) return 5;
    // Replacing the file deletes it: an access list that forbids that, or
    // an open that does not share it, fails the rename.
    const int fd = sys::open_file(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, error, FILE_FLAG_OPEN_REPARSE_POINT);
    if (fd < 0) return not_there(error) ? 0 : dos_code(error, true);
    sys::release(fd);
    return 0;
}

// The file system finds names ignoring case itself: nothing is listed, so
// nothing is remembered.
void forget_listings() {}

void system::open_checks_answers(bool) {}

int system::lookup(const std::string& path) { return sys::lookup(path); }

// The name as written finds the entry whatever its case.
std::string system::find(const std::string&, const std::string& component, int&) {
    return component;
}

uint16_t system::remove(const std::string& name) {
    poll_interrupt();
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return dos_code(error);
    if (is_directory(path)) return 5;
    forget_listings();
    if (!sys::again([&] { return sys::calls.DeleteFileW(sys::system_name(path).c_str()); }))
        return open_code(path, sys::last_error());
    return 0;
}

// The rename replaces `to` in one step, and returns only once it is on the
// disk (MOVEFILE_WRITE_THROUGH), which stands for the directory's sync of
// the POSIX system.  A file held open without sharing its deletion fails
// the rename as a whole (access denied), changing nothing.
uint16_t system::rename(const std::string& from, const std::string& to) {
    poll_interrupt();
    int error = 0;
    std::string source = resolve(from, error);
    if (error) return dos_code(error);
    std::string target = resolve(to, error);
    if (error) return dos_code(error);
    forget_listings();
    const std::wstring wide_source = sys::system_name(source);
    const std::wstring wide_target = sys::system_name(target);
    auto moved = [&] {
        return sys::calls.MoveFileExW(wide_source.c_str(), wide_target.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    };
    if (!sys::again(moved)) {
        const int failure = sys::last_error();
        if (failure != ENOENT) return dos_code(failure, true);
        // A missing entry is the source's when it is gone, else the target's
        // directory.
        return open_code(sys::lookup(source) == 0 ? target : source, failure);
    }
    return 0;
}

// The move was made with write-through: its directory is on the disk.
int system::sync_directory(const std::string&) { return 0; }

}  // namespace host
