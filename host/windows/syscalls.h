// The Win32 calls of the host's services, all through one table, so that a
// test can put a function of its own in the place of any of them and fail
// it the way the system does.  A replacement that fails sets its error with
// SetLastError, as the system's own do.  Nothing outside host/ calls them.
//
// What the portable code holds of a file is a small number (a descriptor):
// an index into the table of handles kept here.  What it holds of an error
// is an errno number: every Win32 error is turned into one here, in one
// table, or into a number of this layer's own where no errno fits.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/platform.h"

namespace host::sys {

struct Calls {
    HANDLE(WINAPI* CreateFileW)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags, HANDLE tmpl);
    BOOL(WINAPI* CloseHandle)(HANDLE h);
    BOOL(WINAPI* ReadFile)(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED at);
    BOOL(WINAPI* WriteFile)(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED at);
    DWORD(WINAPI* GetFileType)(HANDLE h);
    BOOL(WINAPI* GetFileInformationByHandle)(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
    DWORD(WINAPI* GetFileAttributesW)(LPCWSTR name);
    DWORD(WINAPI* GetFullPathNameW)(LPCWSTR name, DWORD n, LPWSTR buf, LPWSTR* part);
    BOOL(WINAPI* SetFilePointerEx)(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER now, DWORD how);
    BOOL(WINAPI* SetEndOfFile)(HANDLE h);
    BOOL(WINAPI* FlushFileBuffers)(HANDLE h);
    BOOL(WINAPI* DeleteFileW)(LPCWSTR name);
    BOOL(WINAPI* MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
    HANDLE(WINAPI* GetStdHandle)(DWORD which);
    BOOL(WINAPI* GetConsoleMode)(HANDLE h, LPDWORD mode);
    BOOL(WINAPI* SetConsoleMode)(HANDLE h, DWORD mode);
    BOOL(WINAPI* WriteConsoleW)(HANDLE h, const VOID* text, DWORD n, LPDWORD put, LPVOID reserved);
    HANDLE(WINAPI* CreateMutexW)(LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCWSTR name);
    BOOL(WINAPI* ReleaseMutex)(HANDLE h);
    HANDLE(WINAPI* CreateEventW)(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL set, LPCWSTR name);
    BOOL(WINAPI* SetEvent)(HANDLE h);
    DWORD(WINAPI* WaitForSingleObject)(HANDLE h, DWORD millis);
    DWORD(WINAPI* WaitForMultipleObjects)(DWORD n, const HANDLE* hs, BOOL all, DWORD millis);
    BOOL(WINAPI* SetConsoleCtrlHandler)(PHANDLER_ROUTINE handler, BOOL add);
    BOOL(WINAPI* CancelSynchronousIo)(HANDLE thread);
    BOOL(WINAPI* DuplicateHandle)(HANDLE from_process, HANDLE h, HANDLE to_process, LPHANDLE copy,
                                  DWORD access, BOOL inherit, DWORD options);
    VOID(WINAPI* Sleep)(DWORD millis);
    HANDLE(WINAPI* CreateThread)(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                 LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags, LPDWORD id);
    int(WINAPI* LCMapStringW)(LCID locale, DWORD how, LPCWSTR src, int n, LPWSTR dst, int room);
    int(WINAPI* MultiByteToWideChar)(UINT page, DWORD flags, LPCCH src, int n, LPWSTR dst, int room);
    int(WINAPI* WideCharToMultiByte)(UINT page, DWORD flags, LPCWCH src, int n, LPSTR dst, int room,
                                     LPCCH fallback, LPBOOL used);
    DWORD(WINAPI* GetCurrentProcessId)();
    LPWSTR(WINAPI* GetCommandLineW)();
    LPWSTR*(WINAPI* CommandLineToArgvW)(LPCWSTR line, int* count);
    HLOCAL(WINAPI* LocalFree)(HLOCAL block);
    LPWCH(WINAPI* GetEnvironmentStringsW)();
    BOOL(WINAPI* FreeEnvironmentStringsW)(LPWCH block);
};

/// The calls in use: the system's own, unless a test has put others in the
/// place of some.
extern Calls calls;
/// The system's own calls.
const Calls& system_calls();

/// The error of a file another open holds without sharing it, or a range
/// another process locked: no errno says it, and DOS calls it access
/// denied (5).
inline constexpr int kSharing = 0x10000 + ERROR_SHARING_VIOLATION;

/// The errno number for a Win32 error; one without an errno of its own is
/// 0x10000 + the Win32 error, which DOS codes take as access denied.
int error_of(DWORD win32);
/// The Win32 error that error_of turns into `error` (the first, where
/// several do).
DWORD win32_error(int error);
/// The errno number of the last call's failure.
int last_error();

/// UTF-8 to UTF-16 and back; bytes that are no UTF-8 become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

/// The name to hand a Win32 call for `name`: its UTF-16, as a full path
/// with the \\?\ prefix when it is too long for the plain form.
std::wstring system_name(const std::string& name);

/// GetFullPathNameW of `name` (UTF-16); empty when it fails.
std::wstring full_name(const std::wstring& name);

/// The full path of directory `path` as every spelling of it gives it: in
/// lower case, with backslashes, without the prefix of a long name and
/// without a separator at its end.
std::wstring directory_key(const std::string& path);

/// Takes `h` into the table of handles; returns its descriptor.
int add_handle(HANDLE h);
/// The handle of descriptor `fd`; INVALID_HANDLE_VALUE for none.
HANDLE handle_of(int fd);

/// Runs `call` (a Win32 call returning FALSE on failure) until no interrupt
/// cuts it short: the interrupt handler cancels the main thread's blocked
/// call, which then fails with ERROR_OPERATION_ABORTED.  An interrupt that
/// is due ends the run right there.
template <typename Call>
auto again(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result || ::GetLastError() != ERROR_OPERATION_ABORTED) return result;
        poll_interrupt();
    }
}

/// The handler of the console's events that install_signal_handlers puts
/// in place: Ctrl-C, Ctrl-Break and the closing of the console window are
/// an interrupt; others are left to the next handler.  The system calls it
/// on a thread of its own.
BOOL WINAPI on_console_event(DWORD event);

/// Opens or creates `path` as CreateFileW does, again after an interrupt
/// that was not due.  Returns the descriptor, or -1 with `error` set.
int open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition, int& error,
              DWORD flags = FILE_ATTRIBUTE_NORMAL);

/// Closes a descriptor of an operation.  Returns 0 or the error.
int close_file(int fd);

/// Closes a descriptor in a clean-up: no error is of interest, and neither
/// errno nor the last error moves.
void release(int fd);

/// The attributes of `path`, or INVALID_FILE_ATTRIBUTES with `error` set.
DWORD attributes(const std::string& path, int& error);

/// Whether `path` names an entry as written: 0 when it does, the errno
/// number otherwise (ENOENT or ENOTDIR when it is not there).
int lookup(const std::string& path);

}  // namespace host::sys
