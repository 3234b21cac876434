// The whole-program runs of the test helpers on Windows: the program
// started with CreateProcessW, its standard input and output in files.
// Pipes, limits and signals are POSIX's (the tests that need them are).
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/testenv.h"

namespace fs = std::filesystem;

namespace testenv {

namespace {

std::wstring widen(const std::string& text) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only counts the UTF-16 units. As the length is given explicitly, no closing
    // NUL is counted or written.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// `word` quoted for the command line as CommandLineToArgvW splits it.
std::wstring quoted(const std::wstring& word) {
    // An empty word still needs its quotes, or it would vanish from the argument list.
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote. A run of n is written as 2n + 1 there, the
        // last one escaping the quote, and as n before any other character: one backslash and a
        // quote become three backslashes and a quote.
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q.push_back(c);
    }
    // The closing quote follows, so a run at the end of the word is doubled to keep it from
    // escaping that quote.
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

HANDLE inheritable(const std::string& path, bool writing) {
    // The TRUE makes the handle inheritable; without it the child could not use the handle as its
    // standard input or output.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Sharing for reading and writing lets out() open the output file while the program still has
    // it open.
    const HANDLE h = ::CreateFileW(widen(path).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                   writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    return h;
}

}  // namespace

Running::Running(const std::vector<std::string>& args, const std::string& cwd,
                 const Start& start) {
    if (start.input_pipe || start.output_pipe || start.filesize || start.files ||
        !start.ignored.empty() || !start.blocked.empty())
        throw std::logic_error("pipes, limits and signals of a Running are POSIX's");
    io_.write("stdin", start.input);
    const std::string binary =
        fs::absolute(start.program.empty() ? std::string(ZORBJOIN_BINARY) : start.program).string();
    // The command line starts with the program's own name, which the child sees as its argv[0].
    std::wstring line = quoted(widen(binary));
    for (const std::string& a : args) line += L" " + quoted(widen(a));
    std::wstring block;  // "name=value\0...\0\0"
    for (const std::string& e : start.env) block += widen(e) + L'\0';
    block += L'\0';
    // Each entry brings its own NUL and one more ends the block; with no entries, two are still
    // needed.
    if (start.env.empty()) block += L'\0';

    const HANDLE in = inheritable(io_.at("stdin"), false);
    const HANDLE out = inheritable(io_.at("stdout"), true);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Wine refuses a start now and then while many processes start at once
    // (the concurrent runs); a start is tried a few times before it fails.
    BOOL ok = FALSE;
    DWORD failure = 0;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        if (attempt > 0) ::Sleep(200);
        // CreateProcessW may write into the command line, hence the writable line.data().
        ok = ::CreateProcessW(widen(binary).c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT, block.data(), widen(cwd).c_str(), &si, &pi);
        // Read at once, before a later call such as CloseHandle can replace the error.
        failure = ok ? 0 : ::GetLastError();
    }
    ::CloseHandle(in);
    ::CloseHandle(out);
    if (!ok) throw std::runtime_error("cannot start " + binary + " (error " + std::to_string(failure) + ")");
    ::CloseHandle(pi.hThread);
    // The open handle serves the wait and the exit code, and also keeps the process id from being
    // reused while this object lives.
    process_ = pi.hProcess;
    pid_ = static_cast<pid_t>(pi.dwProcessId);
}

Running::~Running() {
    if (!process_) return;
    // The wait after the kill lets the program's end release its files before io_ is destroyed and
    // removes them.
    if (code_ < 0) {
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, INFINITE);
    }
    ::CloseHandle(process_);
}

bool Running::wait_for(std::chrono::milliseconds limit) {
    if (code_ >= 0) return true;
    // A timeout leaves code_ at -1, so a later call can wait again.
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    code_ = static_cast<int>(code);
    return true;
}

std::string Running::out() const { return io_.read("stdout"); }

// The constructor refuses a start with pipes, so these four have no pipe end to act on.
bool Running::write_input(const std::string&) { return false; }
void Running::close_input() {}
std::string Running::read_output(size_t) { return {}; }
void Running::close_output() {}

bool writes_past_modes() { return false; }

}  // namespace testenv
