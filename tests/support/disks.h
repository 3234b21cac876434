// Real file systems of particular kinds for the tests that need one,
// mounted on a fresh directory while the object lives.  Mounting needs root
// (CI runs as root); without it, or when the mount is refused, mounted() is
// false and why() says so, for the test to skip with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace testenv {

/// An ext4 file system whose inodes are 128 bytes, so that its time stamps
/// have whole seconds only (as FAT's and older file systems' do), in an
/// image file, loop-mounted on `dir`.
class WholeSecondDisk {
  public:
    explicit WholeSecondDisk(const std::string& dir);
    ~WholeSecondDisk();
    WholeSecondDisk(const WholeSecondDisk&) = delete;
    WholeSecondDisk& operator=(const WholeSecondDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::string dir_;
    std::string image_;
    std::string why_;
    bool mounted_ = false;
};

/// How a change to a directory comes to leave its modification time as it
/// was: a file system of whole seconds, where the change falls in the
/// second of the time the directory holds, or a tool that puts the time
/// back afterwards (tar x, rsync -a, cp -a, touch -r).
enum class Unmoved { whole_seconds, put_back };

const char* unmoved_name(Unmoved how);
inline void PrintTo(Unmoved how, std::ostream* os) { *os << unmoved_name(how); }

/// A directory (under `top`) whose entries a test changes behind the
/// program's back without its modification time showing it.
class UnmovedDir {
  public:
    UnmovedDir(Unmoved how, const std::string& top);
    /// False when the place cannot be made here; why() says why.
    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

    /// Starts an attempt with the directory made anew, for the test to put
    /// its entries in.
    void begin();
    /// Waits until the entries made are older than the clock tick within
    /// which a lookup keeps no listing of the directory.
    void settle();
    /// Makes `change` to the directory; false when its time moved after
    /// all (the second ran out on whole seconds: begin again).
    bool change(const std::function<void()>& change);

  private:
    Unmoved how_;
    std::unique_ptr<WholeSecondDisk> disk_;
    std::string base_;
    std::string path_;
    std::string why_;
    long long second_ = 0;
    unsigned attempt_ = 0;
};

}  // namespace testenv
