#include "driver/writer.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "driver/catalogue.h"
#include "driver/listing.h"
#include "driver/program.h"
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

std::vector<unsigned char> g_buffer;
uint64_t g_buffer_bytes = 0;

// The file the library is written to until it is complete; empty when there
// is none.
std::string g_templib;

// A name in the library's own directory that no file has yet, so that the
// rename at the end stays within one file system.
std::string tempname(const std::string& libname) {
    size_t slash = libname.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : libname.substr(0, slash + 1);
    const std::string stem = dir + "zrbjlib." + std::to_string(::getpid()) + ".";
    unsigned n = 0;
    // A directory that cannot be searched answers every name the same way;
    // the creation then reports why.
    while (n < 100 && (zorbunit::fileexists(stem + std::to_string(n) + ".tmp") ||
                       zorbunit::lasterror == 5))
        ++n;
    return stem + std::to_string(n) + ".tmp";
}

}  // namespace

uint32_t copybuffer_size(uint64_t largest_free) {
    uint32_t size = kLargestBuffer;
    while (size > largest_free && size > kSmallestBuffer) size -= kBufferStep;
    return size;
}

void copy(host::ByteFile& source, host::ByteFile& library, int32_t count) {
    const uint32_t s = static_cast<uint32_t>(g_buffer.size());
    uint32_t left = count > 0 ? static_cast<uint32_t>(count) : 0;
    while (left > 0) {
        uint32_t chunk = left < s ? left : s;
        uint32_t got = source.read(g_buffer.data(), chunk);
        zorbunit::checkio(source);
        // A source that ended early would put made-up bytes into the library.
        if (got < chunk) host::runerror(100, host::sites::kCopyShort);
        uint32_t put = library.write(g_buffer.data(), chunk);
        zorbunit::checkio(library);
        // Bytes that did not reach the library would leave it damaged.
        if (put < chunk) host::runerror(101, host::sites::kCopyWriteShort);
        left -= chunk;
    }
}

void scan(host::ByteFile& source, host::ByteFile& library, const zorbunit::ModuleHead& head) {
    if (head.desclen == zorbunit::kStopmark) return;
    zorbunit::writehead(library, head);
    copy(source, library, head.desclen - zorbunit::kFixedPart);
    copy(source, library, zorbunit::codesize(head));
    uint16_t externals = 0;
    zorbunit::readint(source, externals);
    zorbunit::writeint(library, externals);
    for (uint16_t e = 0; e < externals; ++e) {
        copy(source, library, 12);
        uint16_t c1 = 0, c2 = 0;
        zorbunit::readint(source, c1);
        zorbunit::writeint(library, c1);
        copy(source, library, 4 * int32_t{c1});
        zorbunit::readint(source, c2);
        zorbunit::writeint(library, c2);
        copy(source, library, 4 * int32_t{c2});
    }
    uint16_t links = 0;
    zorbunit::readint(source, links);
    zorbunit::writeint(library, links);
    copy(source, library, 8 * int32_t{links});
}

void writelib(std::string& srcname, const std::string& libname, store::StoreFile& data,
              store::TreeFile& index) {
    RunState& run = runstate();

    const uint32_t size = copybuffer_size(host::largest_free());
    if (!host::take_memory(size)) host::runerror(203, host::sites::kCopyBuffer);
    g_buffer.assign(size, 0);
    g_buffer_bytes = size;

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
    g_templib = tempname(libname);
    zorbunit::openfile(run.library, libname, 1, g_templib);
    run.libopen = true;

    host::outln(std::string(19, ' ') + "newlib file: " + host::fullpath(libname));
    host::outln();
    host::outln(kColumnHeader);
    host::outln();

    uint16_t number = 0;
    srcname = "#";
    zorbunit::ModuleHead head;
    std::fill(std::begin(head.name), std::end(head.name), ' ');
    if (store::usedrecs(data) != 0) {
        const uint16_t count = store::reccount(data);
        unsigned char record[kEntrySize];
        for (uint16_t r = 1; r < count; ++r) {
            store::readrec(data, r, record);
            CatalogueEntry entry;
            decode(record, entry);
            if (entry.status != 0) continue;
            // "#" names no record's file until the first is opened; a file
            // named "#" is opened like any other.
            if (!run.srcopen || entry.srcfile != srcname) {
                if (run.srcopen) zorbunit::closefile(run.source);
                zorbunit::openfile(run.source, entry.srcfile, 0);
                run.srcopen = true;
                srcname = entry.srcfile;
                host::outln("--  from file:  " + srcname);
            }
            run.source.seek(entry.modpos);
            zorbunit::checkio(run.source);
            zorbunit::inhead(run.source, head);
            if (head.desclen == zorbunit::kStopmark) {
                host::outln("!  stopmark met:  (drn,file,pos,module): " +
                            zorbunit::padleft(std::to_string(r), 4) + srcname +
                            zorbunit::padleft(std::to_string(entry.modpos), 8) + "   " +
                            std::string(reinterpret_cast<const char*>(head.name), 12));
                continue;
            }
            // The object file may have changed since it was catalogued.
            std::string wrong = malformed(head, srcname, entry.modpos, true);
            if (!wrong.empty()) fatal(2, wrong);
            ++number;
            scan(run.source, run.library, head);
            // A module is listed only once its bytes are in the library, so
            // a full disk shows inside the module that did not fit.
            run.library.writeout();
            zorbunit::checkio(run.library);
            listline(head, entry, number);
        }
    }

    zorbunit::writeint(run.library, zorbunit::kStopmark);
    run.library.sync();
    zorbunit::checkio(run.library);

    if (run.srcopen) zorbunit::closefile(run.source);
    run.srcopen = false;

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
    host::set_ioresult(host::rename_file(g_templib, libname));
    zorbunit::checkio(run.library);
    g_templib.clear();

    host::erase(data.file.name());
    host::erase(index.file.name());
}

void discard_templib() {
    if (g_templib.empty()) return;
    RunState& run = runstate();
    if (run.library.is_open()) run.library.close_quietly();
    host::erase(g_templib);
    g_templib.clear();
}

void reset_writer() {
    if (g_buffer_bytes) host::give_memory(g_buffer_bytes);
    g_buffer.clear();
    g_buffer.shrink_to_fit();
    g_buffer_bytes = 0;
    g_templib.clear();
}

}  // namespace driver
