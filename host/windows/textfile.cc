// Opening a parameter file on Windows.
#include <cerrno>

#include "host/files.h"
#include "host/names.h"
#include "host/textfile.h"
#include "host/windows/syscalls.h"
#include "host/system.h"

namespace host {

void TextFile::sys_open(const std::string& name) {
    std::string path;
    if (!begin_open(name, path)) return;
    int error = 0;
    // A directory does not open without backup semantics (access denied,
    // 5); a pipe with no instance free fails at once instead of waiting.
    int fd = sys::open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, error);
    if (fd < 0) return set_ioresult(open_code(path, error));
    system::Descriptor opened(fd);
    if (sys::calls.GetFileType(sys::handle_of(fd)) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!sys::calls.GetFileInformationByHandle(sys::handle_of(fd), &info))
            return set_ioresult(dos_code(sys::last_error()));
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return set_ioresult(5);
    }
    fd_ = opened.hand_on();
}

bool TextFile::is_terminal() const {
    DWORD mode = 0;
    return fd_ >= 0 && sys::calls.GetConsoleMode(sys::handle_of(fd_), &mode);
}

}  // namespace host
