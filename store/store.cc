#include "store/store.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "host/platform.h"
#include "host/sites.h"
#include "host/stop.h"
#include "store/pages.h"
#include "zorbunit/diagnostics.h"

namespace store {

bool storeok = false;
uint16_t storecode = 0;

namespace {

Settings g_settings;
std::array<StoreFile*, 8> g_slots{};

// The two blocks the store owns, with the bytes each took from the budget.
std::vector<PageBuffer> g_area;
uint64_t g_area_bytes = 0;
std::vector<unsigned char> g_record;
uint64_t g_record_bytes = 0;

void freeblocks() {
    if (g_record_bytes) host::give_memory(g_record_bytes);
    g_record.clear();
    g_record.shrink_to_fit();
    g_record_bytes = 0;
    if (g_area_bytes) host::give_memory(g_area_bytes);
    g_area.clear();
    g_area.shrink_to_fit();
    g_area_bytes = 0;
}

void configure(uint16_t recsize, uint16_t pagesize, uint16_t bufcount) {
    storeok = false;
    g_settings.recsize = std::max<uint16_t>(recsize, 8);
    g_settings.pagesize = std::min<uint16_t>(pagesize & 0xFE, kMaxPageItems);
    g_settings.order = g_settings.pagesize / 2;
    g_settings.bufcount = std::clamp<uint16_t>(bufcount, kMinBuffers, kMaxBuffers);

    const uint64_t buffer_bytes =
        uint64_t{g_settings.maxkeylen + 5u} * g_settings.pagesize + 10;
    const uint64_t area_bytes = g_settings.bufcount * buffer_bytes;
    if (!host::take_memory(area_bytes)) return;
    g_area.assign(g_settings.bufcount, PageBuffer{});
    g_area_bytes = area_bytes;

    const uint64_t record_bytes = std::max<uint64_t>(g_settings.recsize, buffer_bytes);
    if (!host::take_memory(record_bytes)) return;
    g_record.assign(record_bytes, 0);
    g_record_bytes = record_bytes;

    initpages();
    storeok = true;
}

void closeall() {
    for (StoreFile* f : g_slots)
        if (f && f->file.is_open()) f->file.close_quietly();
}

}  // namespace

const Settings& settings() { return g_settings; }

void storeconfig(uint16_t recsize, uint16_t /*keylen*/, uint16_t pagesize, uint16_t bufcount,
                 uint16_t /*maxheight*/) {
    try {
        configure(recsize, pagesize, bufcount);
    } catch (const std::bad_alloc&) {
        host::runerror(203, host::sites::kStoreAlloc);
    }
}

std::vector<PageBuffer>& pagearea() { return g_area; }

unsigned char* recordbuffer() { return g_record.data(); }
size_t recordbuffer_size() { return g_record.size(); }

int fileslot(const StoreFile* file) {
    int i = 1;
    while (g_slots[static_cast<size_t>(i - 1)] != file && i < 8) ++i;
    return i;
}

StoreFile*& openslots(int slot) { return g_slots.at(static_cast<size_t>(slot - 1)); }

void storeerror(StoreFile& file, uint16_t recno) {
    if (storecode == 0) return;
    host::outln();
    host::out("** KestaFile I/O Error " + std::to_string(storecode) + "   ");
    if (const char* text = zorbunit::errortext(storecode)) host::outln(text);
    host::outln("File " + file.file.name());
    host::outln(" Record " + std::to_string(recno));
    closeall();
    host::outln(" Program terminated.");
    host::halt(storecode);
}

void store_startup() {
    host::ExitProc previous = host::exitproc();
    host::exitproc() = [previous] {
        closeall();
        freeblocks();
        host::exitproc() = previous;
    };
}

void reset_store() {
    freeblocks();
    g_slots.fill(nullptr);
    g_settings = Settings{};
    storeok = false;
    storecode = 0;
}

}  // namespace store
