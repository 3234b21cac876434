// The process on Windows: its number, its words and environment (from the
// wide ones the system keeps, as UTF-8), and whether two directories are
// one.
#include "host/windows/syscalls.h"

#include <shellapi.h>

#include "host/names.h"
#include "host/platform.h"

namespace host {

unsigned process_id() { return static_cast<unsigned>(sys::calls.GetCurrentProcessId()); }

// The narrow `argv` is in the ANSI code page, which cannot hold every name:
// the words are read again from the wide command line.
std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int n = 0;
    if (LPWSTR* wide = sys::calls.CommandLineToArgvW(sys::calls.GetCommandLineW(), &n)) {
        for (int i = 1; i < n; ++i) args.push_back(sys::narrow(wide[i]));
        sys::calls.LocalFree(wide);
        return args;
    }
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    LPWCH block = sys::calls.GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* e = block; *e; e += std::wstring_view(e).size() + 1) {
        // Entries of the current directory of each drive ("=C:=C:\dir") are
        // the system's own, not the user's.
        if (*e != L'=') entries.push_back(sys::narrow(e));
    }
    sys::calls.FreeEnvironmentStringsW(block);
    return entries;
}

namespace {

// The volume and file number of a directory; false when it cannot be
// opened.
bool identity(const std::string& dir, BY_HANDLE_FILE_INFORMATION& info) {
    int error = 0;
    const int fd = sys::open_file(dir.empty() ? "." : dir, 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, error, FILE_FLAG_BACKUP_SEMANTICS);
    if (fd < 0) return false;
    const bool got = sys::calls.GetFileInformationByHandle(sys::handle_of(fd), &info) != 0;
    sys::release(fd);
    return got;
}

}  // namespace

bool same_directory(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (identity(a, ia) && identity(b, ib))
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
               ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    return same_ignoring_case(full_path(a), full_path(b));
}

}  // namespace host
