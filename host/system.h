// What each system gives the portable host beneath it: the few primitives
// the byte files, the names and a run's session are built on.  One folder
// per system (host/posix, host/windows) defines them; the build picks one.
//
// A file is held by a number the system hands out (a descriptor); an error
// is the system's own error number, which `dos_code` turns into the DOS
// result code a report prints.
#pragma once

#include <cstdint>
#include <string>

namespace host::system {

/// The system's own name, directory and lock operations, each as the
/// Services operation of the same name describes it (host/services.h).
int lookup(const std::string& path);
std::string find(const std::string& dir, const std::string& component, int& error);
uint16_t remove(const std::string& name);
uint16_t rename(const std::string& from, const std::string& to);
int sync_directory(const std::string& name);
int lock(const std::string& dir);

/// Reads n bytes at `at` into `dst`, in as many calls as it takes; stops
/// at the end of the file or at a failure, whose error it leaves in
/// `error`.  Counts the calls in `calls`.  Returns the count read.
uint32_t read_at(int fd, unsigned char* dst, uint32_t n, int64_t at, int& error, uint64_t& calls);
/// Writes n bytes at `at` as `read_at` reads them; a write that moves
/// nothing and reports nothing leaves `error` 0.  Returns the count written.
uint32_t write_at(int fd, const unsigned char* src, uint32_t n, int64_t at, int& error,
                  uint64_t& calls);
/// Sets the file's size; returns 0 or the error.
int truncate(int fd, int64_t size);
/// Puts what was written of the file on the disk; returns 0 or the error.
int sync(int fd);
/// Starts the bytes [at, at + n) of the file on their way to the disk
/// without waiting for them (a hint; nothing to report).
void start_writing(int fd, int64_t at, int64_t n);
/// Closes a file of an operation; returns 0 or the error.
int close(int fd);
/// Closes a file in a clean-up: no error is of interest.
void release(int fd);

/// The descriptor of an open that a clean-up closes unless it is handed
/// on.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) release(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int hand_on() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

/// Tells the name lookups whether the open that follows the one going on
/// checks what a remembered listing answers (see `Last::missing`).
void open_checks_answers(bool on);

/// Writes to the real standard output; a reader that went away or any
/// other failure makes `gone` true, and nothing is written from then on.
void write_output(const std::string& text, bool& gone);
/// Reads one byte of the real standard input; false at its end.
bool input_byte(unsigned char& c);
/// True when the real standard input is a terminal.
bool input_is_terminal();
/// Reads one key from the terminal without echo or line editing.
bool key(unsigned char& c);
/// Writes a line for the person at the terminal of standard error, when
/// there is one.
void tell_terminal(const std::string& line);
/// Writes a line to standard error, a terminal or not.
void write_note(const std::string& line);
/// Lets go of what a run holds at its end (the locks of its directories).
void end_run();

}  // namespace host::system
