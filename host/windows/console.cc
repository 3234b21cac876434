// The console, the interrupt keys and the work-directory locks of Windows.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/names.h"
#include "host/platform.h"
#include "host/system.h"
#include "host/windows/syscalls.h"

namespace host {

namespace {

// How long the interrupt handler goes on cancelling a blocked call of the
// main thread that has not ended yet (it may not have begun), and how long
// a closing console waits for the run's clean-up before the system ends
// the process.
constexpr DWORD kCutPause = 10;
constexpr int kCutTries = 100;
constexpr DWORD kCloseGrace = 4000;
// How long a console read that returned nothing waits for the interrupt
// handler, which runs on a thread of its own, to tell a Ctrl-C from the end
// of the input.
constexpr DWORD kConsoleSettle = 100;

// The largest piece of output one call writes.
constexpr size_t kFilePiece = 65536;
constexpr size_t kConsolePiece = 8192;

HANDLE g_main = nullptr;       // the main thread, whose blocked calls an interrupt cancels
HANDLE g_interrupt = nullptr;  // set at every interrupt: ends a wait for a lock
std::atomic<bool> g_waiting{false};       // the main thread is in a blocking call
std::atomic<unsigned> g_waits_ended{0};   // how many such calls have returned
std::string g_console_carry;  // the start of a UTF-8 sequence the last output cut

struct Lock {
    HANDLE mutex;
    bool owned;
};
std::vector<Lock> g_locks;  // directories locked by the run going on

HANDLE interrupt_event() {
    if (!g_interrupt) g_interrupt = sys::calls.CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return g_interrupt;
}

// Marks a call of the main thread that may block for as long as another
// program makes it (a pipe, the console), so that an interrupt cancels it.
// Whoever opens one checks for an interrupt after: one that came before the
// mark was not seen by the handler, one that comes after is.
class Waiting {
  public:
    Waiting() {
        g_waiting.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~Waiting() {
        g_waiting.store(false);
        g_waits_ended.fetch_add(1);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

// Cancels the main thread's blocked call until it returns.  The call may
// be about to begin when the first cancel comes, which then finds nothing
// to cancel, so the cancel is repeated for a while.
void cut_wait() {
    if (!g_main) return;
    const unsigned ended = g_waits_ended.load();
    for (int i = 0; i < kCutTries && g_waiting.load() && g_waits_ended.load() == ended; ++i) {
        sys::calls.CancelSynchronousIo(g_main);
        sys::calls.Sleep(kCutPause);
    }
}

}  // namespace

BOOL WINAPI sys::on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    note_interrupt();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_interrupt) sys::calls.SetEvent(g_interrupt);
    cut_wait();
    // The process ends when this returns: the run's clean-up (the temporary
    // library removed, the work files closed) is given the time to finish.
    if (event == CTRL_CLOSE_EVENT && g_main) sys::calls.WaitForSingleObject(g_main, kCloseGrace);
    return TRUE;
}

namespace {

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return sys::calls.GetConsoleMode(h, &mode) != 0;
}

// A read of a pipe, made by a thread of its own while the run's thread
// waits for it and for an interrupt at once: not every system cuts a pipe's
// read short.  The read owns its buffer, so that one left behind by an
// interrupt writes nowhere that matters while the run ends.
struct PipeRead {
    HANDLE h;
    std::vector<unsigned char> bytes;
    DWORD moved = 0;
    BOOL ok = FALSE;
    DWORD failure = 0;
    HANDLE done = nullptr;
};

DWORD WINAPI pipe_reader(LPVOID arg) {
    auto* r = static_cast<PipeRead*>(arg);
    r->ok = sys::calls.ReadFile(r->h, r->bytes.data(), static_cast<DWORD>(r->bytes.size()), &r->moved,
                                nullptr);
    r->failure = r->ok ? 0 : ::GetLastError();
    sys::calls.SetEvent(r->done);
    return 0;
}

// False when an interrupt that is due came first; the read is then left to
// itself.
bool read_pipe(HANDLE h, void* buf, unsigned long n, DWORD& moved, BOOL& ok, DWORD& failure) {
    auto* r = new PipeRead{h, std::vector<unsigned char>(n)};
    r->done = sys::calls.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = r->done ? sys::calls.CreateThread(nullptr, 0, pipe_reader, r, 0, nullptr) : nullptr;
    if (!thread) {
        // Without a thread the read is made here, as for any other handle.
        if (r->done) sys::calls.CloseHandle(r->done);
        delete r;
        ok = sys::calls.ReadFile(h, buf, static_cast<DWORD>(n), &moved, nullptr);
        failure = ok ? 0 : ::GetLastError();
        return true;
    }
    sys::calls.CloseHandle(thread);
    const HANDLE waits[] = {r->done, interrupt_event()};
    for (;;) {
        const DWORD woke = sys::calls.WaitForMultipleObjects(waits[1] ? 2 : 1, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) break;
        if (interrupt_due()) return false;
    }
    moved = r->moved;
    ok = r->ok;
    failure = r->failure;
    if (moved > 0) std::memcpy(buf, r->bytes.data(), moved);
    sys::calls.CloseHandle(r->done);
    delete r;
    return true;
}

// Reads up to n bytes from `h`, waiting as long as it takes; an interrupt
// that is due ends the run.  Returns the count (0 at the end), or -1 with
// `error` set.
long read_handle(HANDLE h, void* buf, unsigned long n, int& error) {
    error = 0;
    long got = -1;
    bool interrupted = false;
    for (;;) {
        if ((interrupted = interrupt_due())) break;
        DWORD moved = 0;
        BOOL ok = FALSE;
        DWORD failure = 0;
        if (sys::calls.GetFileType(h) == FILE_TYPE_PIPE) {
            if (!read_pipe(h, buf, n, moved, ok, failure)) {
                interrupted = true;
                break;
            }
        } else {
            Waiting waiting;
            if ((interrupted = interrupt_due())) break;
            ok = sys::calls.ReadFile(h, buf, static_cast<DWORD>(n), &moved, nullptr);
            failure = ok ? 0 : ::GetLastError();
        }
        // Cut short by an interrupt: the check above tells whether it ends
        // the run, else the read goes on.
        if (failure == ERROR_OPERATION_ABORTED) continue;
        if (ok && moved == 0 && is_console(h)) {
            // A Ctrl-C ends a console read with nothing, maybe before its
            // handler has run; an end of input stays one.
            if (!interrupt_came() && interrupt_event())
                sys::calls.WaitForSingleObject(g_interrupt, kConsoleSettle);
            if (interrupt_came()) continue;
        }
        if (ok) {
            got = static_cast<long>(moved);
            break;
        }
        if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) {
            got = 0;
            break;
        }
        error = sys::error_of(failure);
        break;
    }
    if (interrupted || interrupt_due()) poll_interrupt();
    return got;
}

// The text with every line end as Windows writes it.
std::string with_crlf(const std::string& text) {
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') lines.push_back('\r');
        lines.push_back(c);
    }
    return lines;
}

// The UTF-16 of output for the console, a UTF-8 sequence cut at the end of
// the text kept for the next.
std::wstring console_text(const std::string& lines) {
    std::string bytes = std::move(g_console_carry) + lines;
    g_console_carry.clear();
    // A lead byte among the last three whose sequence is not complete.
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length > back) {
            g_console_carry = bytes.substr(bytes.size() - back);
            bytes.resize(bytes.size() - back);
        }
        break;
    }
    return sys::widen(bytes);
}

// The console on `h` reads single keys, unechoed and with Ctrl-C a key,
// while this lives; its mode before is restored however the scope is left.
class RawConsole {
  public:
    explicit RawConsole(HANDLE h) : h_(h) {
        if (!sys::calls.GetConsoleMode(h_, &saved_)) return;
        const DWORD raw = saved_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                        ENABLE_PROCESSED_INPUT);
        set_ = sys::calls.SetConsoleMode(h_, raw) != 0;
    }
    ~RawConsole() {
        if (set_) sys::calls.SetConsoleMode(h_, saved_);
    }
    RawConsole(const RawConsole&) = delete;
    RawConsole& operator=(const RawConsole&) = delete;

  private:
    HANDLE h_;
    DWORD saved_ = 0;
    bool set_ = false;
};

// The name of the mutex that locks directory `path`: one for every name of
// the directory that differs only in case, in separators or in the prefix
// of a long name.
std::wstring lock_name(const std::string& path) {
    // FNV-1a, 64 bits, of the UTF-8 of the name.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : sys::narrow(sys::directory_key(path))) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    wchar_t hex[17];
    for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = L"0123456789abcdef"[hash & 0xF];
    hex[16] = L'\0';
    return std::wstring(L"Local\\zorbjoin-") + hex;
}

}  // namespace

// Writes to the real standard output.  A reader that stops reading (a
// paused pager, a pipe nobody reads) makes this a wait like the others: an
// interrupt cancels the write, nothing more is printed, and the run ends
// with 255 where the interrupt is due.  A reader that went away or any
// other failure drops the output from then on; the run itself goes on.
// The console is written its UTF-16, anything else the bytes as they are.
void system::write_output(const std::string& text, bool& gone) {
    const HANDLE out = sys::calls.GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        gone = true;
        return;
    }
    const bool console = is_console(out);
    const std::string lines = with_crlf(text);
    const std::wstring wide = console ? console_text(lines) : std::wstring();
    const size_t total = console ? wide.size() : lines.size();
    size_t done = 0;
    bool interrupted = false;
    while (!gone && done < total) {
        if ((interrupted = interrupt_due())) break;
        const auto piece = static_cast<DWORD>(std::min(total - done, console ? kConsolePiece : kFilePiece));
        DWORD put = 0;
        BOOL ok = FALSE;
        DWORD failure = 0;
        {
            Waiting waiting;
            if ((interrupted = interrupt_due())) break;
            ok = console ? sys::calls.WriteConsoleW(out, wide.data() + done, piece, &put, nullptr)
                         : sys::calls.WriteFile(out, lines.data() + done, piece, &put, nullptr);
            failure = ok ? 0 : ::GetLastError();
        }
        if (!ok && failure == ERROR_OPERATION_ABORTED) {
            // An interrupt that does not end the run (after the commit
            // point, during the clean-up) still ends the wait.
            if ((interrupted = interrupt_came())) break;
            continue;
        }
        if (!ok || put == 0) gone = true;  // nowhere left to report to
        else done += put;
    }
    if (!interrupted) return;
    gone = true;
    poll_interrupt();
}

long wait_read(int fd, void* buf, unsigned long n) {
    const HANDLE h = sys::handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    int error = 0;
    const long got = read_handle(h, buf, n, error);
    errno = error;
    return got;
}

// One byte at a time: what follows belongs to whoever reads on.
bool system::input_byte(unsigned char& c) {
    const HANDLE in = sys::calls.GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
    int error = 0;
    return read_handle(in, &c, 1, error) == 1;
}

bool system::input_is_terminal() { return is_console(sys::calls.GetStdHandle(STD_INPUT_HANDLE)); }

bool system::key(unsigned char& c) {
    RawConsole raw(sys::calls.GetStdHandle(STD_INPUT_HANDLE));
    return system::input_byte(c);
}

void system::tell_terminal(const std::string& text) {
    if (is_console(sys::calls.GetStdHandle(STD_ERROR_HANDLE))) write_note(text);
}

void system::write_note(const std::string& text) {
    const HANDLE err = sys::calls.GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    // A note that cannot be written is no reason to stop the run.
    DWORD put = 0;
    if (is_console(err)) {
        const std::wstring line = sys::widen(text + "\r\n");
        sys::calls.WriteConsoleW(err, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
    } else {
        const std::string line = text + "\r\n";
        sys::calls.WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
    }
}

void system::end_run() {
    for (const Lock& l : g_locks) {
        if (l.owned) sys::calls.ReleaseMutex(l.mutex);
        sys::calls.CloseHandle(l.mutex);
    }
    g_locks.clear();
}

// The lock of a directory is a named mutex of this session: the system
// lets go of it when the run that holds it ends in any way, and the next
// run takes it then as abandoned.
int system::lock(const std::string& name) {
    poll_interrupt();
    int error = 0;
    std::string path = resolve(name, error);
    if (error) return error;
    const DWORD found = sys::attributes(path, error);
    if (error) {
        // A missing directory is reported when the work files are created.
        return not_there(error) || error == ENAMETOOLONG ? 0 : error;
    }
    if (!(found & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    const HANDLE mutex = sys::calls.CreateMutexW(nullptr, FALSE, lock_name(path).c_str());
    if (!mutex) return sys::last_error();
    g_locks.push_back({mutex, false});
    const HANDLE waits[] = {mutex, interrupt_event()};
    const DWORD count = waits[1] ? 2 : 1;
    bool interrupted = false;
    bool told = false;
    for (;;) {
        if ((interrupted = interrupt_due())) break;
        const DWORD got = sys::calls.WaitForMultipleObjects(count, waits, FALSE, told ? INFINITE : 0);
        if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0) {
            g_locks.back().owned = true;
            break;
        }
        if (got == WAIT_TIMEOUT) {
            tell_terminal("waiting for another ZORBJOIN run using work directory " +
                          full_path(name) + " ...");
            told = true;
            continue;
        }
        // An interrupt: the check above tells whether it ends the run.
        if (got == WAIT_OBJECT_0 + 1) continue;
        error = sys::last_error();
        break;
    }
    if (interrupted || interrupt_due()) poll_interrupt();
    return error;
}

void install_signal_handlers() {
    // The layer writes and reads with Win32 calls; the C runtime's streams,
    // where anything uses them, move the bytes as they are.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (!g_main) {
        const HANDLE self = ::GetCurrentProcess();
        if (!sys::calls.DuplicateHandle(self, ::GetCurrentThread(), self, &g_main, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS))
            g_main = nullptr;
    }
    interrupt_event();
    // A process started with Ctrl-C ignored (a new process group) keeps it
    // ignored: the system does not deliver it to the handler.
    sys::calls.SetConsoleCtrlHandler(sys::on_console_event, TRUE);
}

}  // namespace host
