// The faulty Win32 calls: each fails as the armed fault says, and hands on
// to the system's own otherwise.  Only the calls that the interrupt handler
// can cancel (the file transfers, opens, flushes, deletes and moves) are
// ever cut short, as that is all the system does to a blocked call.
#include <cerrno>
#include <type_traits>
#include <utility>

#include "host/faults/calls.h"
#include "host/windows/syscalls.h"

namespace host::faults {

namespace {

using sys::Calls;

// The calls the faulty ones hand on to.
Calls g_next;

// A call of kind `kind` cut short, as a call that the interrupt handler
// cancels is.
bool interrupted(unsigned kind) {
    if (!cut_short(kind)) return false;
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return true;
}

// A call the fault on operation `op` refuses with its error.
bool refusing(Op op) {
    if (!refused(op)) return false;
    ::SetLastError(sys::win32_error(g_armed->fault->error));
    return true;
}

template <typename R>
R failure() {
    if constexpr (std::is_same_v<R, HANDLE>)
        return INVALID_HANDLE_VALUE;
    else
        return R{};
}

// A call of the table that an interrupt may cut short and that otherwise
// goes on to the system's own.
template <unsigned Kind, auto Member, typename Signature>
struct Faulty;

template <unsigned Kind, auto Member, typename R, typename... A>
struct Faulty<Kind, Member, R(WINAPI*)(A...)> {
    static R WINAPI call(A... a) {
        if (interrupted(Kind)) return failure<R>();
        return (g_next.*Member)(a...);
    }
};

template <unsigned Kind, auto Member>
constexpr auto faulty =
    Faulty<Kind, Member, std::remove_reference_t<decltype(std::declval<Calls&>().*Member)>>::call;

// A torn write: the disk takes `limit` bytes, then has no more room.  The
// write of a reservation (the bytes put on the disk ahead) may be refused.
BOOL WINAPI faulty_write(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED at) {
    if (interrupted(3) || refusing(Op::reserve)) return FALSE;
    size_t share = 0;
    int error = 0;
    if (!torn(n, share, error)) return g_next.WriteFile(h, buf, n, put, at);
    if (error == 0) return g_next.WriteFile(h, buf, static_cast<DWORD>(share), put, at);
    ::SetLastError(sys::win32_error(error));
    return FALSE;
}

BOOL WINAPI faulty_flush(HANDLE h) {
    if (interrupted(8) || refusing(Op::sync)) return FALSE;
    return g_next.FlushFileBuffers(h);
}

}  // namespace

void put_calls_in_place() {
    g_next = sys::calls;
    Calls c = g_next;
    c.CreateFileW = faulty<0, &Calls::CreateFileW>;
    c.ReadFile = faulty<2, &Calls::ReadFile>;
    c.WriteFile = faulty_write;
    c.SetFilePointerEx = faulty<6, &Calls::SetFilePointerEx>;
    c.SetEndOfFile = faulty<7, &Calls::SetEndOfFile>;
    c.FlushFileBuffers = faulty_flush;
    c.DeleteFileW = faulty<9, &Calls::DeleteFileW>;
    c.MoveFileExW = faulty<10, &Calls::MoveFileExW>;
    sys::calls = c;
}

void put_calls_back() { sys::calls = g_next; }

}  // namespace host::faults
