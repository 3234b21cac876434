// Opening a parameter file on a POSIX system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/files.h"
#include "host/names.h"
#include "host/posix/syscalls.h"
#include "host/textfile.h"
#include "host/system.h"

namespace host {

void TextFile::sys_open(const std::string& name) {
    std::string path;
    if (!begin_open(name, path)) return;
    // Without O_NONBLOCK a FIFO's open would wait for a writer where no
    // interrupt can reach it; the reads wait for the writer instead.
    int fd = sys::open_file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return set_ioresult(open_code(path, errno));
    system::Descriptor opened(fd);
    struct stat st {};
    if (sys::again([&] { return sys::calls.fstat(fd, &st); }) != 0)
        return set_ioresult(dos_code(errno));
    if (S_ISDIR(st.st_mode)) return set_ioresult(5);
    fd_ = opened.hand_on();
}

bool TextFile::is_terminal() const { return fd_ >= 0 && sys::calls.isatty(fd_) == 1; }

}  // namespace host
