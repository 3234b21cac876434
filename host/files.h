// Untyped byte files with DOS result codes.
//
// Every operation leaves a result code (the DOS error numbers), which
// take_ioresult() hands out once and clears, as the DOS program's I/O result.
// Transfers go through a buffer of the file's own, so reading a word or a
// small forward skip costs no system call; the positions, sizes, counts and
// codes that callers see are those of unbuffered calls.  Writes are gathered
// in the buffer too, and a write whose bytes could not reach the disk
// reports its failure on the next operation that writes them out (a distant
// transfer, `write_out`, the size of a file, the close), unless the file
// writes through: then every write is its own system call and fails at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>


namespace host {

/// The result code of the last file operation, cleared by taking it.
uint16_t take_ioresult();
/// The result code of the last file operation, left in place.
uint16_t peek_ioresult();
/// Sets the result code (for operations outside ByteFile).
void set_ioresult(uint16_t code);

/// Counts of the system calls that move bytes (for tests of the buffering).
struct IoStats {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t dirsyncs = 0;  ///< directories put on the disk after a rename
};
/// The counts since the program started; a test may reset them.
IoStats& io_stats();

/// Closes every descriptor that ByteFile::park put aside (when the writer
/// is done with its sources, and at the end of a run).  An open that finds
/// no descriptor left closes them too, and tries again.
void close_parked();
/// True while a descriptor is put aside.
bool parked_any();

/// What an open for reading found of its file: which file it is, and what
/// decides whether it may be read (its mode, owner and status time).
struct Opened {
    uint64_t dev = 0, ino = 0;
    uint32_t mode = 0, uid = 0, gid = 0;
    long long ctime = 0;  ///< in nanoseconds
};

/// An allocator whose new elements are left uninitialised: a buffer that
/// a read is about to fill costs no clearing first.
template <typename T>
struct Uninitialised : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <typename U>
    Uninitialised(const Uninitialised<U>&) {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class ByteFile {
  public:
    ByteFile() = default;
    ~ByteFile();
    ByteFile(const ByteFile&) = delete;
    ByteFile& operator=(const ByteFile&) = delete;

    /// Binds the handle to a name (the one reports print).
    void assign(const std::string& name);
    /// Binds the handle to a name for reports while opening the file `path`
    /// (a library written under a temporary name is still reported by its
    /// own).  `path` is a name this program made: its directories are looked
    /// up as every name's are, its last part is taken as written.
    void assign(const std::string& name, const std::string& path);
    const std::string& name() const { return name_; }
    bool is_open() const { return fd_ >= 0; }

    /// Opens the existing file read-only at position 0.  Only a regular file
    /// opens: a directory, a pipe, a FIFO or a device is code 5.  The open
    /// never waits.
    void open_read();
    /// Creates the file, or empties an existing one, for reading and writing.
    /// With `writethrough`, every later write reaches the file with a system
    /// call of its own and reports its failure itself; reads are served from
    /// a copy of the file in memory.
    void create(bool writethrough = false);
    /// Creates the file without a name in the directory of the file it was
    /// assigned, where the file system allows (else under that name, as
    /// `create`): a run that is killed then leaves nothing behind.  `link`
    /// gives it its name.
    void create_unnamed();
    /// Gives a file made by `create_unnamed` the name it was assigned (writing
    /// out what the buffer holds first); nothing to do for a named one.
    void link();
    /// Reads up to n bytes at the position; returns the count read (0 at end).
    uint32_t read(void* buf, uint32_t n);
    /// Writes n bytes at the position; returns the count written.  A file
    /// opened by open_read takes no writes (code 5).
    uint32_t write(const void* buf, uint32_t n);
    /// Sets the position (beyond the end is allowed, as on DOS).
    void seek(int64_t pos);
    int64_t position();
    /// The size, writing out what the buffer holds first.
    int64_t size();
    /// Writes out what the buffer holds; a failure leaves its code.
    void write_out();
    /// Gives the file a write buffer of `bytes` (at least the usual 4096)
    /// before it is created.  A file with a larger buffer is written front
    /// to back in whole buffers, each started on its way to the disk at
    /// once.
    void set_buffer(size_t bytes);
    /// Makes sure the disk has room for every byte written so far, so that
    /// a full disk is reported here (code 101), as `write_out` would report
    /// it.  A file with the usual buffer, or on a file system that cannot
    /// reserve room, is written out instead.
    void reserve();
    /// Writes out what the buffer holds, gives back room reserved beyond the
    /// end, and has the system put the file on the disk.
    void sync();
    /// Closes the file, writing out what its buffer still holds.
    void close();
    /// Closes the file without a result code and ignoring errors (the
    /// reports close files this way).
    void close_quietly();
    /// Closes a file opened by open_read as far as the program can see,
    /// keeping its descriptor aside for a later open_read of the same file
    /// (taken only while the name still names that file).  Other files are
    /// closed.
    void park();

    /// True for a file made by `create_unnamed` that has no name yet.
    bool unnamed() const { return unnamed_; }
    /// True for a file created to write through.
    bool writes_through() const { return writethrough_; }
    /// Sets the result code of a failed operation on this file from a POSIX
    /// error (`writing` tells a write's I/O error from a read's).
    void fail(int error, bool writing);

  private:
    friend class SystemServices;
    // The buffer of a file that was given no larger one.
    static constexpr size_t kUsualBuffer = 4096;
    // The system's own operations, which the services in use call.
    void sys_open_read();
    void sys_create(bool writethrough);
    void sys_create_unnamed();
    void sys_link();
    uint32_t sys_read(void* buf, uint32_t n);
    uint32_t sys_write(const void* buf, uint32_t n);
    void sys_seek(int64_t pos);
    int64_t sys_size();
    void sys_reserve();
    void sys_sync();
    void sys_close();

    // Takes an open descriptor as the file, at position 0.
    void adopt(int fd, int64_t size, bool writable, bool writethrough, bool unnamed);
    bool check_open();
    // Closes whatever was open and resolves the name to open or create into
    // `path`; false, with the failure's code, when the name cannot be
    // resolved.
    bool begin_open(std::string& path);
    // Forgets the descriptor and what was buffered of it.
    void drop_descriptor();
    // pread of n bytes at `at`; a failure before any byte leaves its code.
    // Returns the count read.
    uint32_t get_at(int64_t at, unsigned char* dst, uint32_t n);
    // pwrite of n bytes at `at`; a failure leaves its code.  Returns the
    // count written, or counts it in `done` as it is written.
    uint32_t put_at(int64_t at, const unsigned char* src, uint32_t n);
    void put_at(int64_t at, const unsigned char* src, uint32_t n, uint32_t& done);
    // Takes an open descriptor for reading as the file `path` of `size`
    // bytes (and remembers what it is, for park); refuses what is no
    // regular file.
    void open_as(int fd, const std::string& path, const Opened& file, int64_t size, bool regular);
    class TakeBack;
    // Undoes a write through of `moved` bytes at `at` that did not complete.
    void take_back(int64_t at, uint32_t moved);
    bool flush();
    uint32_t write_direct(const unsigned char* src, uint32_t n);
    // Copies n bytes at `at` into the mirror, or out of it.
    void mirror_in(int64_t at, const unsigned char* src, uint32_t n);
    void mirror_out(int64_t at, unsigned char* dst, uint32_t n);
    template <typename Move>
    void each_block(int64_t at, uint32_t n, Move move);
    // A write that fits in the buffer's window at the position.
    void into_buffer(const unsigned char* src, uint32_t n);
    // A write at the end of a file with a large buffer.
    uint32_t append(const unsigned char* src, uint32_t n);
    // A write as large as the buffer or larger goes to the file at once.
    uint32_t write_large(const unsigned char* src, uint32_t n);

    std::string name_;
    std::string path_;  // the file opened; empty: the name
    std::string opened_;  // the name open_read opened, for park
    Opened file_;
    int fd_ = -1;
    bool writable_ = false;
    bool writethrough_ = false;
    bool unnamed_ = false;
    int64_t pos_ = 0;
    int64_t size_ = 0;
    // The buffer holds the bytes [start_, start_ + buf_.size()) of the file;
    // the dirty ones are [dirty_lo_, dirty_hi_) relative to start_.
    std::vector<unsigned char, Uninitialised<unsigned char>> buf_;
    // A file that writes through holds all its bytes here too, and is read
    // from here: it was created empty and only this handle writes it.
    std::vector<std::unique_ptr<unsigned char[]>> mirror_;
    int64_t start_ = 0;
    size_t bufsize_ = 4096;
    int64_t reserved_ = 0;    // the disk holds room for the bytes before this
    bool reservable_ = true;  // the file system reserves room
    uint64_t sizelimit_ = 0;  // the process's file size limit, once read; 0 before
    size_t dirty_lo_ = 0;
    size_t dirty_hi_ = 0;
};

}  // namespace host
