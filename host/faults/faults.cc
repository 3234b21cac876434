#include "host/faults/faults.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "host/files.h"
#include "host/names.h"
#include "host/faults/calls.h"
#include "host/textfile.h"

namespace host {

namespace faults {

Armed* g_armed = nullptr;

bool cut_short(unsigned kind) {
    Armed* a = g_armed;
    if (!a || a->fault->error != EINTR || (a->cut & (1u << kind))) return false;
    a->cut |= 1u << kind;
    if (a->fault->interrupt) note_interrupt();
    count(*a);
    return true;
}

bool torn(size_t n, size_t& share, int& error) {
    Armed* a = g_armed;
    if (!a || a->fault->error == EINTR || a->fault->limit == 0) return false;
    count(*a);
    share = 0;
    error = 0;
    if (!a->moved) {
        a->moved = true;
        share = std::min<size_t>(n, a->fault->limit);
    } else {
        error = a->fault->error ? a->fault->error : ENOSPC;
    }
    return true;
}

bool refused(Op op) {
    Armed* a = g_armed;
    if (!a || a->fault->op != op || a->fault->error == EINTR || a->refused) return false;
    a->refused = true;
    count(*a);
    return true;
}

}  // namespace faults

namespace {

// The fault `f` when it falls on the system calls of operation `op` (of
// `file`, when it is a file's), else null.
const Fault* in_calls(const Fault* f, Op op, const ByteFile* file = nullptr) {
    if (!f) return nullptr;
    if (f->error == EINTR) return f;
    if (op == Op::reserve || op == Op::sync || op == Op::dirsync) return f->error != 0 ? f : nullptr;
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
        previous_ = std::exchange(faults::g_armed, &armed_);
        active_ = true;
    }
    ~Arming() {
        if (active_) faults::g_armed = previous_;
    }
    Arming(const Arming&) = delete;
    Arming& operator=(const Arming&) = delete;

  private:
    faults::Armed armed_;
    faults::Armed* previous_ = nullptr;
    bool active_ = false;
};

FaultyServices::FaultyServices(std::vector<Fault> faults, std::vector<Traced>* trace,
                               unsigned* calls_failed)
    : next_(system_services()),
      faults_(std::move(faults)),
      seen_(faults_.size(), 0),
      trace_(trace),
      calls_failed_(calls_failed) {
    faults::put_calls_in_place();
}

FaultyServices::~FaultyServices() {
    faults::put_calls_back();
    faults::g_armed = nullptr;
}

const Fault* FaultyServices::hit(Op op, std::string_view name, uint32_t count) {
    std::string_view base = name.substr(name_start(name));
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

void FaultyServices::sync(ByteFile& file) {
    on_open(Op::sync, file, file.is_open(), true, [&] { next_.sync(file); });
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
    std::error_code failed;
    const Fault* f = nullptr;
    if (std::filesystem::is_directory(dir.empty() ? "." : dir, failed)) {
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

int FaultyServices::sync_directory(const std::string& name) {
    const Fault* f = hit(Op::dirsync, name);
    Arming arm(in_calls(f, Op::dirsync), calls_failed_);
    return next_.sync_directory(name);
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
