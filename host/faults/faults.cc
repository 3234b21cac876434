#include "host/faults/faults.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "host/files.h"
#include "host/names.h"
#include "host/posix/syscalls.h"
#include "host/textfile.h"

namespace host {

namespace {

// The fault that falls on the system calls of the operation going on.
struct Armed {
    const Fault* fault = nullptr;
    unsigned* failed = nullptr;  // counts the calls failed, when set
    uint32_t cut = 0;            // the kinds of call already cut short, one bit each
    bool moved = false;          // a torn write has moved its part
    bool refused = false;        // a reservation has failed its first call
};

Armed* g_armed = nullptr;
// The calls the faulty ones hand on to.
sys::Calls g_next;

void count(Armed& a) {
    if (a.failed) ++*a.failed;
}

// Whether the call of kind `kind` is cut short here by a signal (EINTR);
// each kind of call is cut once in an operation.
bool cut_short(unsigned kind) {
    Armed* a = g_armed;
    if (!a || a->fault->error != EINTR || (a->cut & (1u << kind))) return false;
    a->cut |= 1u << kind;
    if (a->fault->interrupt) note_interrupt();
    count(*a);
    errno = EINTR;
    return true;
}

template <typename R>
R failure() {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return R(-1);
}

// A call of the table that a signal may cut short and that otherwise goes
// on to the system's own.
template <unsigned Kind, auto Member, typename Signature>
struct Faulty;

template <unsigned Kind, auto Member, typename R, typename... A>
struct Faulty<Kind, Member, R (*)(A...)> {
    static R call(A... a) {
        if (cut_short(Kind)) return failure<R>();
        return (g_next.*Member)(a...);
    }
};

template <unsigned Kind, auto Member>
constexpr auto faulty =
    Faulty<Kind, Member, std::remove_reference_t<decltype(std::declval<sys::Calls&>().*Member)>>::call;

// A close cut short by a signal has still closed the descriptor.
int faulty_close(int fd) {
    if (!cut_short(1)) return g_next.close(fd);
    g_next.close(fd);
    errno = EINTR;
    return -1;
}

int faulty_closedir(DIR* dir) {
    if (!cut_short(19)) return g_next.closedir(dir);
    g_next.closedir(dir);
    errno = EINTR;
    return -1;
}

// A torn write: the disk takes `limit` bytes, then has no more room.
Armed* tearing() {
    Armed* a = g_armed;
    return a && a->fault->error != EINTR && a->fault->limit > 0 ? a : nullptr;
}

template <typename Write>
ssize_t torn(Armed& a, size_t n, Write write) {
    count(a);
    if (!a.moved) {
        a.moved = true;
        return write(std::min<size_t>(n, a.fault->limit));
    }
    errno = a.fault->error ? a.fault->error : ENOSPC;
    return -1;
}

ssize_t faulty_write(int fd, const void* buf, size_t n) {
    if (cut_short(3)) return -1;
    if (Armed* a = tearing()) return torn(*a, n, [&](size_t k) { return g_next.write(fd, buf, k); });
    return g_next.write(fd, buf, n);
}

ssize_t faulty_pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (cut_short(5)) return -1;
    if (Armed* a = tearing())
        return torn(*a, n, [&](size_t k) { return g_next.pwrite(fd, buf, k, at); });
    return g_next.pwrite(fd, buf, n, at);
}

// A reservation that the fault refuses in its first call.
int faulty_fallocate(int fd, int mode, off_t at, off_t n) {
    if (cut_short(10)) return -1;
    Armed* a = g_armed;
    if (a && a->fault->op == Op::reserve && a->fault->error != EINTR && !a->refused) {
        a->refused = true;
        count(*a);
        errno = a->fault->error;
        return -1;
    }
    return g_next.fallocate(fd, mode, at, n);
}

using C = sys::Calls;

const C kFaulty = {
    faulty<0, &C::open>,      faulty_close,          faulty<2, &C::read>,
    faulty_write,             faulty<4, &C::pread>,  faulty_pwrite,
    faulty<6, &C::fstat>,     faulty<7, &C::stat>,   faulty<8, &C::lstat>,
    faulty<9, &C::faccessat>, faulty_fallocate,      faulty<11, &C::ftruncate>,
    faulty<12, &C::fsync>,    faulty<13, &C::sync_file_range>,
    faulty<14, &C::linkat>,   faulty<15, &C::rename>, faulty<16, &C::unlink>,
    faulty<17, &C::fdopendir>, faulty<18, &C::readdir>, faulty_closedir,
    faulty<20, &C::flock>,    faulty<21, &C::ppoll>,
    // The console's calls are never failed.
    [](int fd) { return g_next.isatty(fd); },
    [](int fd, termios* t) { return g_next.tcgetattr(fd, t); },
    [](int fd, int when, const termios* t) { return g_next.tcsetattr(fd, when, t); },
};

// The fault `f` when it falls on the system calls of operation `op` (of
// `file`, when it is a file's), else null.
const Fault* in_calls(const Fault* f, Op op, const ByteFile* file = nullptr) {
    if (!f) return nullptr;
    if (f->error == EINTR) return f;
    if (op == Op::reserve) return f->error != 0 ? f : nullptr;
    const bool tearing = op == Op::write && f->limit > 0 && (f->error != 0 || (file && file->writes_through()));
    return tearing ? f : nullptr;
}

// The fault `f` when it fails operation `op` as a whole with an error, else
// null.
const Fault* failing(const Fault* f, Op op, const ByteFile* file = nullptr) {
    return f && f->error != 0 && !in_calls(f, op, file) ? f : nullptr;
}

}  // namespace

// Puts a fault on the system calls of the operation it lives through (none
// for null).  Operations nest (an open looks its name up), so the calls of
// an inner operation without a fault of its own meet the outer one's.
class FaultyServices::Arming {
  public:
    Arming(const Fault* f, unsigned* failed) {
        if (!f) return;
        armed_.fault = f;
        armed_.failed = failed;
        previous_ = std::exchange(g_armed, &armed_);
        active_ = true;
    }
    ~Arming() {
        if (active_) g_armed = previous_;
    }
    Arming(const Arming&) = delete;
    Arming& operator=(const Arming&) = delete;

  private:
    Armed armed_;
    Armed* previous_ = nullptr;
    bool active_ = false;
};

FaultyServices::FaultyServices(std::vector<Fault> faults, std::vector<Traced>* trace,
                               unsigned* calls_failed)
    : next_(system_services()),
      faults_(std::move(faults)),
      seen_(faults_.size(), 0),
      trace_(trace),
      calls_failed_(calls_failed) {
    g_next = sys::calls;
    sys::calls = kFaulty;
}

FaultyServices::~FaultyServices() {
    sys::calls = g_next;
    g_armed = nullptr;
}

const Fault* FaultyServices::hit(Op op, std::string_view name, uint32_t count) {
    std::string_view base = name.substr(name.find_last_of('/') + 1);
    if (trace_) trace_->push_back(Traced{op, std::string(base), count, printed()});
    for (size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (f.op != op || (!f.name.empty() && !same_ignoring_case(f.name, base))) continue;
        unsigned seen = ++seen_[i];
        if (seen < f.nth) continue;
        if (f.times != 0 && seen >= f.nth + f.times) continue;
        return &f;
    }
    return nullptr;
}

// An opening or creation that fails leaves the handle closed, as the real
// one does before it tries.
template <typename Next>
void FaultyServices::opening(Op op, ByteFile& file, bool writing, Next next) {
    poll_interrupt();
    file.close_quietly();
    set_ioresult(0);
    const Fault* f = hit(op, file.name());
    if (const Fault* whole = failing(f, op)) return file.fail(whole->error, writing);
    Arming arm(in_calls(f, op), calls_failed_);
    next();
}

void FaultyServices::open_read(ByteFile& file) {
    opening(Op::open, file, false, [&] { next_.open_read(file); });
}

void FaultyServices::create(ByteFile& file, bool writethrough) {
    opening(Op::create, file, true, [&] { next_.create(file, writethrough); });
}

void FaultyServices::create_unnamed(ByteFile& file) {
    opening(Op::create, file, true, [&] { next_.create_unnamed(file); });
}

// Operations on a file that is not open, or that have nothing to do, go to
// the real ones untouched: they fail there (code 103) or do nothing.
template <typename Next>
void FaultyServices::on_open(Op op, ByteFile& file, bool applies, bool writing, Next next) {
    const Fault* f = nullptr;
    if (applies) {
        poll_interrupt();
        set_ioresult(0);
        f = hit(op, file.name());
        if (const Fault* whole = failing(f, op, &file)) return file.fail(whole->error, writing);
    }
    Arming arm(in_calls(f, op, &file), calls_failed_);
    next();
}

void FaultyServices::link(ByteFile& file) {
    on_open(Op::link, file, file.is_open() && file.unnamed(), true, [&] { next_.link(file); });
}

template <typename Next>
uint32_t FaultyServices::transfer(Op op, ByteFile& file, uint32_t n, bool writing, Next next) {
    if (!file.is_open()) return next(n);
    poll_interrupt();
    set_ioresult(0);
    const Fault* f = hit(op, file.name(), n);
    if (const Fault* whole = failing(f, op, &file)) {
        file.fail(whole->error, writing);
        return 0;
    }
    const Fault* calls = in_calls(f, op, &file);
    if (f && !calls) n = std::min(n, f->limit);
    Arming arm(calls, calls_failed_);
    return next(n);
}

uint32_t FaultyServices::read(ByteFile& file, void* buf, uint32_t n) {
    return transfer(Op::read, file, n, false, [&](uint32_t k) { return next_.read(file, buf, k); });
}

uint32_t FaultyServices::write(ByteFile& file, const void* buf, uint32_t n) {
    return transfer(Op::write, file, n, true, [&](uint32_t k) { return next_.write(file, buf, k); });
}

void FaultyServices::seek(ByteFile& file, int64_t pos) {
    on_open(Op::seek, file, file.is_open(), false, [&] { next_.seek(file, pos); });
}

int64_t FaultyServices::size(ByteFile& file) {
    int64_t size = 0;
    on_open(Op::size, file, file.is_open(), false, [&] { size = next_.size(file); });
    return size;
}

void FaultyServices::reserve(ByteFile& file) {
    on_open(Op::reserve, file, file.is_open(), true, [&] { next_.reserve(file); });
}

// A failing close still closes the file; the failure is reported unless the
// close found one of its own first.
void FaultyServices::close(ByteFile& file) {
    const Fault* f = file.is_open() ? hit(Op::close, file.name()) : nullptr;
    const Fault* whole = failing(f, Op::close, &file);
    {
        Arming arm(in_calls(f, Op::close, &file), calls_failed_);
        next_.close(file);
    }
    if (whole && peek_ioresult() == 0) file.fail(whole->error, true);
}

void FaultyServices::open(TextFile& file, const std::string& name) {
    poll_interrupt();
    file.close_quietly();
    set_ioresult(0);
    const Fault* f = hit(Op::open, name);
    if (const Fault* whole = failing(f, Op::open)) return set_ioresult(dos_code(whole->error));
    Arming arm(in_calls(f, Op::open), calls_failed_);
    next_.open(file, name);
}

// A transfer limited to nothing is the end of the file.
bool FaultyServices::get(TextFile& file, unsigned char& c) {
    const Fault* f = nullptr;
    if (file.is_open()) {
        poll_interrupt();
        set_ioresult(0);
        f = hit(Op::read, file.name(), 1);
        if (f && !in_calls(f, Op::read) && (f->error || f->limit == 0)) {
            if (f->error) set_ioresult(dos_code(f->error, false));
            return false;
        }
    }
    Arming arm(in_calls(f, Op::read), calls_failed_);
    return next_.get(file, c);
}

void FaultyServices::close(TextFile& file) {
    const Fault* f = file.is_open() ? hit(Op::close, file.name()) : nullptr;
    const Fault* whole = failing(f, Op::close);
    {
        Arming arm(in_calls(f, Op::close), calls_failed_);
        next_.close(file);
    }
    if (whole && peek_ioresult() == 0) set_ioresult(dos_code(whole->error, false));
}

// A name is looked up inside other operations, which test for interrupts
// themselves.
int FaultyServices::lookup(const std::string& path) {
    const Fault* f = hit(Op::stat, path);
    if (const Fault* whole = failing(f, Op::stat)) return whole->error;
    Arming arm(in_calls(f, Op::stat), calls_failed_);
    return next_.lookup(path);
}

// Only a directory that is there can fail to be read.
std::string FaultyServices::find(const std::string& dir, const std::string& component,
                                 int& error) {
    struct stat st {};
    const Fault* f = nullptr;
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        f = hit(Op::list, component);
        if (const Fault* whole = failing(f, Op::list)) {
            error = whole->error;
            return component;
        }
    }
    Arming arm(in_calls(f, Op::list), calls_failed_);
    return next_.find(dir, component, error);
}

uint16_t FaultyServices::remove(const std::string& name) {
    poll_interrupt();
    const Fault* f = hit(Op::remove, name);
    if (const Fault* whole = failing(f, Op::remove)) return dos_code(whole->error);
    Arming arm(in_calls(f, Op::remove), calls_failed_);
    return next_.remove(name);
}

// A rename fault is matched against the name the file is to take.
uint16_t FaultyServices::rename(const std::string& from, const std::string& to) {
    poll_interrupt();
    const Fault* f = hit(Op::rename, to);
    if (const Fault* whole = failing(f, Op::rename)) return dos_code(whole->error, true);
    Arming arm(in_calls(f, Op::rename), calls_failed_);
    return next_.rename(from, to);
}

int FaultyServices::lock(const std::string& dir) {
    poll_interrupt();
    const Fault* f = hit(Op::lock, dir);
    if (const Fault* whole = failing(f, Op::lock)) return whole->error;
    Arming arm(in_calls(f, Op::lock), calls_failed_);
    return next_.lock(dir);
}

void FaultyServices::allocate() {
    if (hit(Op::alloc, {})) throw std::bad_alloc();
}

namespace {

std::unique_ptr<Services> wrap(const Config& config) {
    return std::make_unique<FaultyServices>(config.faults, config.trace, config.calls_failed);
}

// Linked in, the wrapper is there for every Session that asks for faults.
const bool g_in_place = (set_wrapping(wrap), true);

}  // namespace

}  // namespace host
