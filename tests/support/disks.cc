/*
 * Makes directories whose modification time reads the same after their entries change, in one of
 * two ways. Either the change falls within one second on a loop-mounted ext4 image that stores
 * whole seconds, or the directory's old times are put back afterwards. A round starts with
 * begin(), which makes a new directory; change() relies on the path and, for whole seconds, the
 * second noted there. When the image cannot be set up, why_ keeps the reason.
 */
#include "support/disks.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testenv {

WholeSecondDisk::WholeSecondDisk(const std::string& dir) : dir_(dir), image_(dir + ".img") {
    fs::create_directory(dir_);
    if (::geteuid() != 0) {
        why_ = "mounting a file system needs root";
        return;
    }
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(("command -v mkfs.ext4" + quiet).c_str()) != 0) {
        why_ = "no mkfs.ext4 on this host (package e2fsprogs)";
        return;
    }
    // Inodes of 128 bytes have no room for the fraction of a second, so times on this disk are
    // whole seconds.
    const std::string make = "truncate -s 16M '" + image_ + "' && mkfs.ext4 -q -F -I 128 '" +
                             image_ + "'" + quiet;
    if (std::system(make.c_str()) != 0) {
        why_ = "cannot make an ext4 image with 128-byte inodes";
        return;
    }
    const std::string mount = "mount -o loop,nosuid,nodev '" + image_ + "' '" + dir_ + "'" + quiet;
    if (std::system(mount.c_str()) != 0) {
        why_ = "cannot loop-mount an ext4 image here";
        return;
    }
    mounted_ = true;
    ::chmod(dir_.c_str(), 0777);
}

WholeSecondDisk::~WholeSecondDisk() {
    // A plain unmount fails while the disk is in use; MNT_DETACH unhooks it at once and finishes
    // when the last use ends.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(image_, ec);
}

const char* unmoved_name(Unmoved how) {
    return how == Unmoved::whole_seconds ? "WholeSeconds" : "TimePutBack";
}

namespace {

timespec now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

}  // namespace

UnmovedDir::UnmovedDir(Unmoved how, const std::string& top) : how_(how), base_(top) {
    if (how_ == Unmoved::put_back) return;
    disk_ = std::make_unique<WholeSecondDisk>(top + "/whole-seconds");
    if (!disk_->mounted()) why_ = disk_->why();
    base_ = top + "/whole-seconds";
}

void UnmovedDir::begin() {
    using namespace std::chrono;
    path_ = base_ + "/d" + std::to_string(++attempt_);
    if (how_ == Unmoved::whole_seconds) {
        // A tenth of a second into a second: what is made now is older than
        // the clock tick a lookup waits for, and the rest fits in it.
        const timespec t = now();
        // At 0.3 s into a second this sleeps 0.8 s and wakes at 0.1 s into the next.
        std::this_thread::sleep_for(nanoseconds(1'100'000'000LL - t.tv_nsec));
        second_ = now().tv_sec;
        fs::create_directory(path_);
        return;
    }
    fs::create_directory(path_);
}

void UnmovedDir::settle() {
    // On whole seconds the entries are a tenth of a second old already.
    if (how_ == Unmoved::put_back) std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

bool UnmovedDir::change(const std::function<void()>& change) {
    if (how_ == Unmoved::put_back) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path_);
        change();
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(AT_FDCWD, path_.c_str(), times, 0) != 0)
            throw std::runtime_error("cannot put back the time of " + path_);
        return true;
    }
    change();
    // False means the clock left the second noted by begin(), so the directory's time may have
    // moved.
    return now().tv_sec == second_;
}

}  // namespace testenv
