// Text files read character by character from the start to their end: the
// parameter files.
//
// A parameter file may be a regular file, a FIFO, a terminal, a /proc file
// or a process substitution; its end is where reading delivers nothing more,
// never a size taken at the open.  Waiting for its bytes (and for a FIFO's
// writer) is interruptible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

class TextFile {
  public:
    TextFile() = default;
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    /// Moving hands the open file over; a file this one held is closed.
    TextFile(TextFile&& other) noexcept;
    TextFile& operator=(TextFile&& other) noexcept;

    /// Opens the file `name` for reading; the result code (as ByteFile's) is
    /// left for take_ioresult().  The open never waits.
    void open(const std::string& name);
    bool is_open() const { return fd_ >= 0; }
    /// True when the open file is a terminal.
    bool is_terminal() const;
    /// The next character; false at the end of the file, and false with a
    /// result code when reading failed.
    bool get(unsigned char& c);
    /// Closes the file; the result code tells how that went.
    void close();
    /// Closes the file ignoring any error, leaving the result code alone.
    void close_quietly();

    /// The name given to the last open.
    const std::string& name() const { return name_; }

  private:
    friend class SystemServices;
    // The system's own operations, which the services in use call.
    void sys_open(const std::string& name);
    bool sys_get(unsigned char& c);
    void sys_close();
    // Closes whatever was open and resolves `name` into `path`; false, with
    // the failure's code, when the name cannot be resolved.
    bool begin_open(const std::string& name, std::string& path);

    std::string name_;
    int fd_ = -1;
    std::vector<unsigned char> buf_;
    size_t next_ = 0;
};

}  // namespace host
