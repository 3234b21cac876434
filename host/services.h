// The host services a run's files go through, behind one small interface:
// opening, creating, transferring, positioning, sizing, closing and naming
// files, reading parameter files, finding names in directories, deleting
// and renaming, locking directories, and taking memory.
//
// The system's own services do the work and nothing else.  A test (or a fuzz
// target) puts a wrapper in their place that fails chosen operations and
// hands every other one on (host/faults.h), so the program's own path has no
// test logic in it.  Each operation leaves its result code as the file
// layer's do (take_ioresult), or returns it where the caller's interface
// says so.
#pragma once

#include <cstdint>
#include <string>

namespace host {

class ByteFile;
class TextFile;

/// The operations every file, name, lock and memory request of a run goes
/// through.
class Services {
  public:
    virtual ~Services() = default;

    /// ByteFile's operations, each as the ByteFile method of the same name
    /// describes it (host/files.h).
    virtual void open_read(ByteFile& file) = 0;
    virtual void create(ByteFile& file, bool writethrough) = 0;
    virtual void create_unnamed(ByteFile& file) = 0;
    virtual void link(ByteFile& file) = 0;
    virtual uint32_t read(ByteFile& file, void* buf, uint32_t n) = 0;
    virtual uint32_t write(ByteFile& file, const void* buf, uint32_t n) = 0;
    virtual void seek(ByteFile& file, int64_t pos) = 0;
    virtual int64_t size(ByteFile& file) = 0;
    virtual void reserve(ByteFile& file) = 0;
    virtual void sync(ByteFile& file) = 0;
    virtual void close(ByteFile& file) = 0;

    /// TextFile's operations, as its methods describe them (host/textfile.h).
    virtual void open(TextFile& file, const std::string& name) = 0;
    virtual bool get(TextFile& file, unsigned char& c) = 0;
    virtual void close(TextFile& file) = 0;

    /// Whether `path` names an entry as written: 0 when it does, else the
    /// POSIX error (ENOENT or ENOTDIR when it is not there).
    virtual int lookup(const std::string& path) = 0;
    /// The entry of directory `dir` equal to `component` ignoring case that
    /// sorts first (or `component`); `error` is the POSIX error of a
    /// directory that could not be read.
    virtual std::string find(const std::string& dir, const std::string& component, int& error) = 0;
    /// Deletes a file; returns the DOS result code.
    virtual uint16_t remove(const std::string& name) = 0;
    /// Renames `from` to `to`; returns the DOS result code.
    virtual uint16_t rename(const std::string& from, const std::string& to) = 0;
    /// Puts the directory that `name` was just renamed into on the disk;
    /// returns 0 or the system's error (which changes nothing of the rename).
    virtual int sync_directory(const std::string& name) = 0;
    /// Waits for the lock of directory `dir`; returns 0 or the POSIX error.
    virtual int lock(const std::string& dir) = 0;
    /// Before memory is taken from the budget; a wrapper may fail it as the
    /// allocator does (std::bad_alloc).
    virtual void allocate() = 0;
};

/// The services in use (the system's own unless a run put a wrapper in
/// their place).
Services& services();
/// The system's own services.
Services& system_services();
/// Puts `s` in place of the services in use; null puts the system's own back.
void use_services(Services* s);

}  // namespace host
