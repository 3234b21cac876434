/*
 * Matches an operation against the fault list, then fails it with the fault's error, lets it go on
 * with fewer bytes, or hands it unchanged to next_, the system's services. Matching, counting and
 * tracing all happen in hit; fails narrows that to outright errors, while opening_fails and
 * transfer add what byte files need. The counts in seen_ last as long as the object, so the
 * operation a fault falls on depends on the order of all calls before it.
 */
#include "host/faults.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "host/files.h"
#include "host/names.h"
#include "host/textfile.h"

namespace host {

// The counts are sized from the member faults_, as the parameter has been moved from by then; this
// needs faults_ declared before seen_.
FaultyServices::FaultyServices(std::vector<Fault> faults, std::vector<Traced>* trace)
    : next_(system_services()), faults_(std::move(faults)), seen_(faults_.size(), 0), trace_(trace) {}

bool FaultyServices::hit(Op op, std::string_view name, int& error, uint32_t& limit,
                         uint32_t count) {
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
    // A name ending in a slash leaves an empty base, which only a fault without a name matches.
    std::string_view base = name.substr(name.find_last_of('/') + 1);
    if (trace_) trace_->push_back(Traced{op, std::string(base), count});
    for (size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (f.op != op || (!f.name.empty() && !same_ignoring_case(f.name, base))) continue;
        // Counted even before the fault is due. The first fault due ends the loop, so later ones
        // do not count this operation: two equal faults with nth 1 and times 1 fail the first and
        // second operations, not the first twice.
        unsigned seen = ++seen_[i];
        if (seen < f.nth) continue;
        // With nth 3 and times 2, operations 3 and 4 fail and the fifth passes again; times 0
        // keeps failing from nth on.
        if (f.times != 0 && seen >= f.nth + f.times) continue;
        error = f.error;
        limit = f.limit;
        return true;
    }
    return false;
}

bool FaultyServices::fails(Op op, std::string_view name, int& error) {
    uint32_t limit = 0;
    error = 0;
    // A fault with error 0 is still counted and traced here, but the operation goes on.
    return hit(op, name, error, limit) && error != 0;
}

// An opening or creation that fails leaves the handle closed, as the real
// one does before it tries.
bool FaultyServices::opening_fails(Op op, ByteFile& file, bool writing) {
    poll_interrupt();
    file.close_quietly();
    set_ioresult(0);
    int error = 0;
    if (!fails(op, file.name(), error)) return false;
    file.fail(error, writing);
    return true;
}

void FaultyServices::open_read(ByteFile& file) {
    if (!opening_fails(Op::open, file, false)) next_.open_read(file);
}

void FaultyServices::create(ByteFile& file, bool writethrough) {
    if (!opening_fails(Op::create, file, true)) next_.create(file, writethrough);
}

void FaultyServices::create_unnamed(ByteFile& file) {
    if (!opening_fails(Op::create, file, true)) next_.create_unnamed(file);
}

// Operations on a file that is not open, or that have nothing to do, go to
// the real ones untouched: they fail there (code 103) or do nothing.
void FaultyServices::link(ByteFile& file) {
    int error = 0;
    if (file.is_open() && file.unnamed()) {
        poll_interrupt();
        set_ioresult(0);
        if (fails(Op::link, file.name(), error)) return file.fail(error, true);
    }
    next_.link(file);
}

bool FaultyServices::transfer(Op op, ByteFile& file, uint32_t& n, bool writing) {
    if (!file.is_open()) return true;
    poll_interrupt();
    set_ioresult(0);
    int error = 0;
    uint32_t limit = 0;
    // The trace gets the full n asked for, before any cut.
    if (!hit(op, file.name(), error, limit, n)) return true;
    if (error) {
        file.fail(error, writing);
        return false;
    }
    // A request for 512 bytes with limit 100 goes on as 100; a limit above n changes nothing.
    n = std::min(n, limit);
    return true;
}

uint32_t FaultyServices::read(ByteFile& file, void* buf, uint32_t n) {
    return transfer(Op::read, file, n, false) ? next_.read(file, buf, n) : 0;
}

uint32_t FaultyServices::write(ByteFile& file, const void* buf, uint32_t n) {
    return transfer(Op::write, file, n, true) ? next_.write(file, buf, n) : 0;
}

void FaultyServices::seek(ByteFile& file, int64_t pos) {
    int error = 0;
    if (file.is_open()) {
        poll_interrupt();
        set_ioresult(0);
        if (fails(Op::seek, file.name(), error)) return file.fail(error, false);
    }
    next_.seek(file, pos);
}

int64_t FaultyServices::size(ByteFile& file) {
    int error = 0;
    if (file.is_open()) {
        poll_interrupt();
        set_ioresult(0);
        if (fails(Op::size, file.name(), error)) {
            file.fail(error, false);
            return 0;
        }
    }
    return next_.size(file);
}

// A failing close still closes the file; the failure is reported unless the
// close found one of its own first.
void FaultyServices::close(ByteFile& file) {
    int error = 0;
    // Asked before the real close, while is_open still tells whether there is a close to count.
    const bool failing = file.is_open() && fails(Op::close, file.name(), error);
    next_.close(file);
    if (failing && peek_ioresult() == 0) file.fail(error, true);
}

void FaultyServices::open(TextFile& file, const std::string& name) {
    poll_interrupt();
    file.close_quietly();
    set_ioresult(0);
    int error = 0;
    if (fails(Op::open, name, error)) return set_ioresult(dos_code(error));
    next_.open(file, name);
}

// A transfer limited to nothing is the end of the file.
bool FaultyServices::get(TextFile& file, unsigned char& c) {
    if (file.is_open()) {
        poll_interrupt();
        set_ioresult(0);
        int error = 0;
        uint32_t limit = 0;
        // Each get counts as one read of one byte, so nth 10 falls on the tenth; a limit of 1 or
        // more cuts nothing.
        if (hit(Op::read, file.name(), error, limit, 1) && (error || limit == 0)) {
            if (error) set_ioresult(dos_code(error, false));
            return false;
        }
    }
    return next_.get(file, c);
}

void FaultyServices::close(TextFile& file) {
    int error = 0;
    const bool failing = file.is_open() && fails(Op::close, file.name(), error);
    next_.close(file);
    if (failing && peek_ioresult() == 0) set_ioresult(dos_code(error, false));
}

// Only a directory that is there can fail to be read.
std::string FaultyServices::find(const std::string& dir, const std::string& component,
                                 int& error) {
    struct stat st {};
    // An empty dir stands for the current directory. A missing one short-circuits before fails, so
    // the lookup is neither counted nor traced.
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        fails(Op::list, component, error))
        return component;
    return next_.find(dir, component, error);
}

uint16_t FaultyServices::remove(const std::string& name) {
    poll_interrupt();
    int error = 0;
    if (fails(Op::remove, name, error)) return dos_code(error);
    return next_.remove(name);
}

// A rename fault is matched against the name the file is to take.
uint16_t FaultyServices::rename(const std::string& from, const std::string& to) {
    poll_interrupt();
    int error = 0;
    if (fails(Op::rename, to, error)) return dos_code(error, true);
    return next_.rename(from, to);
}

int FaultyServices::lock(const std::string& dir) {
    poll_interrupt();
    int error = 0;
    // Handed back as the POSIX number itself, where remove and rename turn it into a DOS code.
    if (fails(Op::lock, dir, error)) return error;
    return next_.lock(dir);
}

void FaultyServices::allocate() {
    int error = 0;
    uint32_t limit = 0;
    // Calls hit rather than fails, so a fault with error 0 throws too; with no name to match, only
    // faults without one apply.
    if (hit(Op::alloc, {}, error, limit)) throw std::bad_alloc();
}

}  // namespace host
