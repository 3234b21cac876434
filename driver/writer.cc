#include "driver/writer.h"


#include <string>
#include <vector>

#include "driver/entry.h"
#include "driver/listing.h"
#include "driver/notes.h"
#include "driver/run.h"
#include "host/fastpaths.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/sites.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/objfile.h"
#include "zorbunit/options.h"
#include "zorbunit/text.h"

namespace driver {

namespace {

constexpr uint32_t kLargestBuffer = 16384;
constexpr uint32_t kSmallestBuffer = 2048;
constexpr uint32_t kBufferStep = 1024;
// The library is written in pieces of this size, each on a multiple of it.
constexpr size_t kLibraryBuffer = 256 * 1024;

// The writer's state for one run.
struct Writer {
    std::vector<unsigned char> buffer;  // the copy buffer
    uint64_t buffer_bytes = 0;          // what it took from the memory budget
    // The file the library is written to until it is complete; empty when
    // there is none.
    std::string templib;
    uint16_t number = 0;  // modules written
    // Every module's head is read into this one record, so a field that a
    // read does not fill keeps what the previous read left there.
    zorbunit::ModuleHead head;
};

Writer g_writer;

// A name in the library's own directory that no file has yet, so that the
// rename at the end stays within one file system.
std::string temp_name(const std::string& libname) {
    const std::string dir = libname.substr(0, host::name_start(libname));
    const std::string stem = dir + "zrbjlib." + std::to_string(host::process_id()) + ".";
    unsigned n = 0;
    // A directory that cannot be searched answers every name the same way;
    // the creation then reports why.
    auto taken = [&](const std::string& name) {
        return zorbunit::fileexists(name, name) || zorbunit::lasterror == 5;
    };
    while (n < 100 && taken(stem + std::to_string(n) + ".tmp")) ++n;
    return stem + std::to_string(n) + ".tmp";
}

// The writer's walk over a module body: every piece is copied, every count
// word read and written again.
struct Copying {
    host::ByteFile& source;
    host::ByteFile& library;
    void bytes(int64_t n) { copy(source, library, static_cast<int32_t>(n)); }
    uint16_t count(zorbunit::Count) {
        uint16_t value = 0;
        zorbunit::readint(source, value);
        zorbunit::writeint(library, value);
        return value;
    }
};

// Takes the copy buffer, prints the first line and creates the library.
void open_library(const std::string& libname) {
    RunState& run = runstate();
    const uint32_t size = copybuffer_size(host::largest_free());
    if (!host::take_memory(size)) host::runerror(203, host::sites::kCopyBuffer);
    g_writer.buffer.assign(size, 0);
    g_writer.buffer_bytes = size;

    host::outln();
    host::out("--   ZORBJOIN ");
    if (zorbunit::slashoption == "date") host::out(" /DATE  ");

    // The library is written under a temporary name and takes its own name
    // only when complete, so a failed run leaves an older library as it was.
    // An existing library that could not be written over (a directory, a
    // file without write access) fails its creation right here, as it would
    // when the library is created under its own name.
    run.library.assign(zorbunit::cut(libname));
    host::set_ioresult(host::replaceable(libname));
    zorbunit::checkio(run.library);
    g_writer.templib = temp_name(libname);
    run.library.set_buffer(host::fast_paths().large_library_buffer ? kLibraryBuffer : 0);
    zorbunit::openfile(run.library, libname, 1, g_writer.templib);
    run.libopen = true;

    host::outln(std::string(19, ' ') + "newlib file: " + host::full_path(libname));
    host::outln();
    host::outln(kColumnHeader);
    host::outln();
}

// Copies the module of catalogue record r into the library and lists it.
void copy_module(std::string& srcname, uint16_t r, const CatalogueEntry& entry) {
    RunState& run = runstate();
    zorbunit::ModuleHead& head = g_writer.head;
    // "#" names no record's file until the first is opened; a file named "#"
    // is opened like any other.
    if (!run.srcopen || entry.srcfile != srcname) {
        // The writer goes back and forth between its sources: the one it
        // leaves stays open aside for the next visit.
        if (run.srcopen) zorbunit::parkfile(run.source);
        // The writer reads single modules here and there: a small buffer.
        run.source.set_buffer(0);
        zorbunit::openfile(run.source, entry.srcfile, 0);
        run.srcopen = true;
        srcname = entry.srcfile;
        host::outln("--  from file:  " + srcname);
    }
    run.source.seek(entry.modpos);
    zorbunit::checkio(run.source);
    reading_module(entry.modpos);
    zorbunit::inhead(run.source, head);
    module_named(head);
    if (head.desclen == zorbunit::kStopmark) {
        host::outln("!  stopmark met:  (drn,file,pos,module): " +
                    zorbunit::padleft(std::to_string(r), 4) + srcname +
                    zorbunit::padleft(std::to_string(entry.modpos), 8) + "   " +
                    std::string(reinterpret_cast<const char*>(head.name), 12));
        return;
    }
    // The object file may have changed since it was catalogued.
    std::string wrong = zorbunit::malformed(head, srcname, entry.modpos, true);
    if (!wrong.empty()) fatal(2, wrong);
    ++g_writer.number;
    scan(run.source, run.library, head);
    // A module is listed only once the disk has room for its bytes, so a
    // full disk shows inside the module that did not fit.
    run.library.reserve();
    zorbunit::checkio(run.library);
    listline(head, entry, g_writer.number);
}

// Ends the library, closes everything and puts the library in place.
void finish(const std::string& libname, store::StoreFile& data, store::TreeFile& index) {
    RunState& run = runstate();
    zorbunit::writeint(run.library, zorbunit::kStopmark);
    run.library.sync();
    zorbunit::checkio(run.library);

    if (run.srcopen) zorbunit::closefile(run.source);
    run.srcopen = false;
    // Nothing that follows may find the descriptors taken.
    host::close_parked();

    store::closedata(data);
    store::closetree(index);
    run.workopen = false;

    // The library has had no name of its own so far, so that a run killed
    // before this point leaves nothing behind; it gets its temporary name
    // only for the rename.
    run.library.link();
    zorbunit::checkio(run.library);
    zorbunit::closefile(run.library);
    run.libopen = false;

    // The commit point: everything else has succeeded, so the new library
    // replaces the old one as the last step that can fail, and from here on
    // the run ends normally.  A non-zero exit code thus always means that an
    // older library is as it was.
    host::commit_point();
    host::set_ioresult(host::rename_file(g_writer.templib, libname));
    zorbunit::checkio(run.library);
    g_writer.templib.clear();

    host::erase(data.file.name());
    host::erase(index.file.name());
}

}  // namespace

uint32_t copybuffer_size(uint64_t largest_free) {
    uint32_t size = kLargestBuffer;
    while (size > largest_free && size > kSmallestBuffer) size -= kBufferStep;
    return size;
}

void copy(host::ByteFile& source, host::ByteFile& library, int32_t count) {
    std::vector<unsigned char>& buffer = g_writer.buffer;
    const uint32_t s = static_cast<uint32_t>(buffer.size());
    uint32_t left = count > 0 ? static_cast<uint32_t>(count) : 0;
    while (left > 0) {
        uint32_t chunk = left < s ? left : s;
        uint32_t got = source.read(buffer.data(), chunk);
        zorbunit::checkio(source);
        // A source that ended early would put made-up bytes into the library.
        if (got < chunk) host::runerror(100, host::sites::kCopyShort);
        uint32_t put = library.write(buffer.data(), chunk);
        zorbunit::checkio(library);
        // Bytes that did not reach the library would leave it damaged.
        if (put < chunk) host::runerror(101, host::sites::kCopyWriteShort);
        left -= chunk;
    }
}

void scan(host::ByteFile& source, host::ByteFile& library, const zorbunit::ModuleHead& head) {
    if (head.desclen == zorbunit::kStopmark) return;
    zorbunit::writehead(library, head);
    // The parameter pairs, the compile stamp and the rest of the descriptor.
    copy(source, library, head.desclen - zorbunit::kFixedPart);
    Copying copying{source, library};
    zorbunit::walk_body(head, copying);
}

void writelib(std::string& srcname, const std::string& libname, store::StoreFile& data,
              store::TreeFile& index) {
    open_library(libname);
    g_writer.number = 0;
    srcname.assign(1, '#');
    std::fill(std::begin(g_writer.head.name), std::end(g_writer.head.name), ' ');
    if (store::usedrecs(data) != 0) {
        const uint16_t count = store::reccount(data);
        unsigned char record[kEntrySize];
        for (uint16_t r = 1; r < count; ++r) {
            store::readrec(data, r, record);
            CatalogueEntry entry;
            decode(record, entry);
            if (entry.status == 0) copy_module(srcname, r, entry);
        }
    }
    finish(libname, data, index);
}

void discard_templib() {
    if (g_writer.templib.empty()) return;
    RunState& run = runstate();
    if (run.library.is_open()) run.library.close_quietly();
    host::erase(g_writer.templib);
    g_writer.templib.clear();
}

void reset_writer() {
    if (g_writer.buffer_bytes) host::give_memory(g_writer.buffer_bytes);
    g_writer = Writer{};
}

}  // namespace driver
