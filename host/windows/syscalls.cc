/*
 * Routes the Windows calls of the host layer through a replaceable table, and turns names, handles
 * and errors into the forms portable code uses. A UTF-8 name passes through `system_name` before
 * it reaches a file call, and a successful open puts its handle into `g_handles`, whose index is
 * the descriptor. Closing empties that place again, so the table is state shared by opening,
 * lookup and closing. Failures leave as errno numbers through `error_of`, which has to see the
 * Win32 error before another system call overwrites it.
 */
#include "host/windows/syscalls.h"

#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace host::sys {

namespace {

// The initializers are positional and must stand in the order of the fields of `Calls`. Neighbours
// of one signature, such as `SetEndOfFile` and `FlushFileBuffers`, would compile just as well if
// swapped.
const Calls kSystem = {
    ::CreateFileW,
    ::CloseHandle,
    ::ReadFile,
    ::WriteFile,
    ::GetFileType,
    ::GetFileInformationByHandle,
    ::GetFileAttributesW,
    ::GetFullPathNameW,
    ::SetFilePointerEx,
    ::SetEndOfFile,
    ::FlushFileBuffers,
    ::DeleteFileW,
    ::MoveFileExW,
    ::GetStdHandle,
    ::GetConsoleMode,
    ::SetConsoleMode,
    ::WriteConsoleW,
    ::CreateMutexW,
    ::ReleaseMutex,
    ::CreateEventW,
    ::SetEvent,
    ::WaitForSingleObject,
    ::WaitForMultipleObjects,
    ::SetConsoleCtrlHandler,
    ::CancelSynchronousIo,
    ::DuplicateHandle,
    ::Sleep,
    ::CreateThread,
    ::LCMapStringW,
    ::MultiByteToWideChar,
    ::WideCharToMultiByte,
    ::GetCurrentProcessId,
    ::GetCommandLineW,
    ::CommandLineToArgvW,
    ::LocalFree,
    ::GetEnvironmentStringsW,
    ::FreeEnvironmentStringsW,
};

// Every Win32 error the layer turns into an errno number.  A missing
// directory on the way, and a name the file system cannot hold, are
// ENOTDIR, so that their DOS code is "path not found" (3).
// The disk quota's error, which mingw-w64's headers do not name.
constexpr DWORD kDiskQuotaExceeded = 1295;

struct Mapping {
    DWORD win32;
    int error;
};
// Order matters where several Win32 errors share an errno number, because `win32_error` takes the
// first: ENOTDIR goes back to ERROR_PATH_NOT_FOUND and EIO to ERROR_CRC.
constexpr Mapping kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOTDIR},
    {ERROR_INVALID_NAME, ENOTDIR},
    {ERROR_BAD_PATHNAME, ENOTDIR},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_INVALID_DRIVE, ENOTDIR},
    {ERROR_BAD_NETPATH, ENOTDIR},
    {ERROR_BAD_NET_NAME, ENOTDIR},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_ACCESS, EACCES},
    {ERROR_CURRENT_DIRECTORY, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_DELETE_PENDING, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {kDiskQuotaExceeded, ENOSPC},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_BUSY, EBUSY},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_SHARING_VIOLATION, kSharing},
    {ERROR_LOCK_VIOLATION, kSharing},
    {ERROR_SHARING_BUFFER_EXCEEDED, kSharing},
    {ERROR_CRC, EIO},
    {ERROR_READ_FAULT, EIO},
    {ERROR_WRITE_FAULT, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_SEEK, EIO},
    {ERROR_SECTOR_NOT_FOUND, EIO},
    {ERROR_NOT_READY, EIO},
    {ERROR_NOT_DOS_DISK, EIO},
    {ERROR_WRONG_DISK, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_DEVICE_NOT_CONNECTED, EIO},
    {ERROR_UNEXP_NET_ERR, EIO},
    {ERROR_NETNAME_DELETED, EIO},
};

// The handles behind the descriptors; a closed one leaves its place empty
// for the next open.
std::vector<HANDLE> g_handles;

// The prefix that lifts the length limit of a name (a full path only).
constexpr std::wstring_view kLong = L"\\\\?\\";
constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";

}  // namespace

// A writable copy, so replacing an entry leaves `kSystem` intact to call through or to restore
// from.
Calls calls = kSystem;

const Calls& system_calls() { return kSystem; }

int error_of(DWORD win32) {
    for (const Mapping& m : kErrors)
        if (m.win32 == win32) return m.error;
    // Never 0, so an unlisted failure cannot be taken for success. Error 1450 becomes 65536 + 1450
    // = 66986, which `win32_error` turns back into 1450; only the low 16 bits survive.
    return 0x10000 + static_cast<int>(win32 & 0xFFFF);
}

DWORD win32_error(int error) {
    if (error >= 0x10000) return static_cast<DWORD>(error - 0x10000);
    for (const Mapping& m : kErrors)
        if (m.error == error) return m.win32;
    // Reached by an errno number that has no entry, 0 among them.
    return ERROR_GEN_FAILURE;
}

int last_error() { return error_of(::GetLastError()); }

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = static_cast<int>(text.size());
    // The first call only measures. With an explicit length no terminating null is counted, and
    // nulls inside the text are kept. A length of 0 is an error to this call, hence the early
    // return above.
    const int room = calls.MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
    if (room <= 0) return {};
    std::wstring wide(static_cast<size_t>(room), L'\0');
    calls.MultiByteToWideChar(CP_UTF8, 0, text.data(), n, wide.data(), room);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = static_cast<int>(text.size());
    // For CP_UTF8 the last two arguments, the fallback character and its flag, have to be null or
    // the call fails.
    const int room =
        calls.WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
    if (room <= 0) return {};
    std::string bytes(static_cast<size_t>(room), '\0');
    calls.WideCharToMultiByte(CP_UTF8, 0, text.data(), n, bytes.data(), room, nullptr, nullptr);
    return bytes;
}

std::wstring full_name(const std::wstring& name) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = calls.GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()),
                                               full.data(), nullptr);
        if (n == 0) return {};
        // On success the count leaves out the terminating null, so it is below the buffer's size.
        // For a full path of 300 units the first round returns 301, and the second, with 301 units
        // of room, returns 300. Looping also covers a current directory that changes between the
        // calls.
        if (n < full.size()) {
            full.resize(n);
            return full;
        }
        full.resize(n);  // the room it asks for, its terminating null included
    }
}

std::wstring system_name(const std::string& name) {
    std::wstring wide = widen(name);
    if (wide.empty() || wide.starts_with(kLong)) return wide;
    std::wstring full = full_name(wide);
    // 259 units and the null just fill MAX_PATH, so the name goes out as given, even if relative.
    // A failed `full_name` is empty and also ends here, leaving the file call to report the error.
    if (full.size() < MAX_PATH) return wide;
    if (full.starts_with(kLong)) return full;
    // \\server\share\... becomes \\?\UNC\server\share\...
    if (full.starts_with(L"\\\\")) return std::wstring(kLongUnc) + full.substr(2);
    return std::wstring(kLong) + full;
}

std::wstring directory_key(const std::string& path) {
    std::wstring full = full_name(widen(path.empty() ? "." : path));
    if (full.empty()) full = widen(path);
    // The UNC form is tested first because it begins with the shorter prefix too; in the other
    // order `\\?\UNC\server\share` would be cut to `UNC\server\share`.
    if (full.starts_with(kLongUnc)) full = L"\\\\" + full.substr(kLongUnc.size());
    else if (full.starts_with(kLong)) full = full.substr(kLong.size());
    // Needed for the fallback above, which may still hold forward slashes. The loop after it turns
    // `C:\` into `C:` but keeps a lone backslash.
    std::replace(full.begin(), full.end(), L'/', L'\\');
    while (full.size() > 1 && full.back() == L'\\') full.pop_back();
    if (full.empty()) return full;
    std::wstring lower(full.size(), L'\0');
    // The invariant locale keeps the key independent of the user's settings. If the mapping fails,
    // the key keeps its case.
    const int n = calls.LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, full.data(),
                                     static_cast<int>(full.size()), lower.data(),
                                     static_cast<int>(lower.size()));
    return n > 0 ? lower.substr(0, static_cast<size_t>(n)) : full;
}

int add_handle(HANDLE h) {
    // The lowest empty place is reused, so a descriptor kept after its close may later name
    // another file.
    for (size_t i = 0; i < g_handles.size(); ++i) {
        if (g_handles[i] == nullptr) {
            g_handles[i] = h;
            return static_cast<int>(i);
        }
    }
    g_handles.push_back(h);
    return static_cast<int>(g_handles.size() - 1);
}

HANDLE handle_of(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= g_handles.size() || !g_handles[fd])
        return INVALID_HANDLE_VALUE;
    return g_handles[fd];
}

namespace {

// Takes descriptor `fd` out of the table; its handle, or none.
HANDLE take_handle(int fd) {
    const HANDLE h = handle_of(fd);
    // The place is emptied before the handle is closed, so a second close of the descriptor finds
    // nothing instead of closing the handle twice.
    if (h != INVALID_HANDLE_VALUE) g_handles[fd] = nullptr;
    return h;
}

// A name part longer than any Windows file system holds (255 UTF-16
// units) fails as too long before a system is asked, which some call a
// file not found.
bool part_too_long(std::wstring_view name) {
    size_t run = 0;
    for (wchar_t c : name) {
        // Each separator restarts the count: a part of 255 units passes, and the 256th unit fails
        // it.
        run = c == L'\\' || c == L'/' ? 0 : run + 1;
        if (run > 255) return true;
    }
    return false;
}

}  // namespace

int open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition, int& error,
              DWORD flags) {
    error = 0;
    const std::wstring name = system_name(path);
    if (part_too_long(name)) {
        error = ENAMETOOLONG;
        return -1;
    }
    // `again` does not fit here, since CreateFileW fails with INVALID_HANDLE_VALUE, which is not
    // zero and would count as success.
    for (;;) {
        const HANDLE h =
            calls.CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) return add_handle(h);
        // Read at once, before `poll_interrupt` can change it.
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_OPERATION_ABORTED) {
            poll_interrupt();
            continue;
        }
        error = error_of(failure);
        return -1;
    }
}

int close_file(int fd) {
    const HANDLE h = take_handle(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    // The descriptor is free by now even when CloseHandle fails, so the close cannot be repeated.
    return calls.CloseHandle(h) ? 0 : last_error();
}

void release(int fd) {
    const int saved = errno;
    // Both errors are saved before the close, so a caller can clean up first and report its
    // original failure afterwards.
    const DWORD last = ::GetLastError();
    const HANDLE h = take_handle(fd);
    if (h != INVALID_HANDLE_VALUE) calls.CloseHandle(h);
    ::SetLastError(last);
    errno = saved;
}

DWORD attributes(const std::string& path, int& error) {
    error = 0;
    const std::wstring name = system_name(path);
    if (part_too_long(name)) {
        error = ENAMETOOLONG;
        return INVALID_FILE_ATTRIBUTES;
    }
    const DWORD found = calls.GetFileAttributesW(name.c_str());
    if (found == INVALID_FILE_ATTRIBUTES) error = last_error();
    return found;
}

int lookup(const std::string& path) {
    int error = 0;
    // The attributes themselves are dropped; `error` stays 0 for any existing entry, directories
    // included.
    attributes(path, error);
    return error;
}

}  // namespace host::sys
