/*
 * Keeps the store-wide state in one static object: the settings, the table of open files, the
 * page-buffer area and the record buffer. storeconfig must run before the buffers are used, since
 * both blocks are empty until then. The size of each block is charged to the host's memory budget
 * and remembered, so that release returns the same amount. Both the error report and the exit
 * handler close the files through the slot table.
 */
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

// Everything the store keeps between calls.
struct State {
    Settings settings;
    std::array<StoreFile*, 8> slots{};
    // The two blocks the store owns, with the bytes each took from the
    // budget.
    std::vector<PageBuffer> area;
    uint64_t area_bytes = 0;
    std::vector<unsigned char> record;
    uint64_t record_bytes = 0;
};

State g_state;

// Gives the two blocks back, to the system and to the budget.
void free_blocks() {
    // A count of zero means nothing was charged, so a repeated call gives nothing back twice.
    if (g_state.record_bytes) host::give_memory(g_state.record_bytes);
    // Assigning a new vector releases the storage; clear() would keep the capacity.
    g_state.record = std::vector<unsigned char>();
    g_state.record_bytes = 0;
    if (g_state.area_bytes) host::give_memory(g_state.area_bytes);
    g_state.area = std::vector<PageBuffer>();
    g_state.area_bytes = 0;
    initpages();
}

void configure(uint16_t recsize, uint16_t pagesize, uint16_t bufcount) {
    storeok = false;
    g_state.settings.recsize = std::max<uint16_t>(recsize, 8);
    // The mask clears bit 0 and the whole high byte, so 300 becomes 44 and 65 becomes 64.
    g_state.settings.pagesize = std::min<uint16_t>(pagesize & 0xFE, kMaxPageItems);
    g_state.settings.order = g_state.settings.pagesize / 2;
    g_state.settings.bufcount = std::clamp<uint16_t>(bufcount, kMinBuffers, kMaxBuffers);

    // With 64 items this is 35 * 64 + 10 = 2250 bytes, and 29 buffers charge 65250.
    const uint64_t buffer_bytes =
        uint64_t{g_state.settings.maxkeylen + 5u} * g_state.settings.pagesize + 10;
    const uint64_t area_bytes = g_state.settings.bufcount * buffer_bytes;
    if (!host::take_memory(area_bytes)) return;
    g_state.area.assign(g_state.settings.bufcount, PageBuffer{});
    g_state.area_bytes = area_bytes;

    const uint64_t record_bytes = std::max<uint64_t>(g_state.settings.recsize, buffer_bytes);
    // On this return the area stays charged in area_bytes until free_blocks, and storeok stays
    // false.
    if (!host::take_memory(record_bytes)) return;
    g_state.record.assign(record_bytes, 0);
    g_state.record_bytes = record_bytes;

    initpages();
    storeok = true;
}

void close_all() {
    // Pages still changed in the buffers are not written here; closetree does that.
    for (StoreFile* f : g_state.slots)
        if (f && f->file.is_open()) f->file.close_quietly();
}

}  // namespace

const Settings& settings() { return g_state.settings; }

void storeconfig(uint16_t recsize, uint16_t /*keylen*/, uint16_t pagesize, uint16_t bufcount,
                 uint16_t /*maxheight*/) {
    try {
        configure(recsize, pagesize, bufcount);
    } catch (const std::bad_alloc&) {
        host::runerror(203, host::sites::kStoreAlloc);
    }
}

std::vector<PageBuffer>& page_area() { return g_state.area; }

unsigned char* record_buffer() { return g_state.record.data(); }
size_t record_buffer_size() { return g_state.record.size(); }

int fileslot(const StoreFile* file) {
    int i = 1;
    while (g_state.slots[static_cast<size_t>(i - 1)] != file && i < 8) ++i;
    // Slot 8 is never compared, so 8 can also mean no match.
    return i;
}

StoreFile*& open_slots(int slot) { return g_state.slots.at(static_cast<size_t>(slot - 1)); }

void storeerror(StoreFile& file, uint16_t recno) {
    if (storecode == 0) return;
    host::outln();
    host::out("** KestaFile I/O Error " + std::to_string(storecode) + "   ");
    if (const char* text = zorbunit::errortext(storecode)) host::outln(text);
    host::outln("File " + file.file.name());
    host::outln(" Record " + std::to_string(recno));
    close_all();
    host::outln(" Program terminated.");
    host::halt(storecode);
}

void store_startup() {
    host::ExitProc previous = host::exitproc();
    host::exitproc() = [previous] {
        close_all();
        free_blocks();
        host::exitproc() = previous;
    };
}

void reset_store() {
    // Must come before the state is cleared, which would lose the byte counts owed to the budget.
    free_blocks();
    g_state = {};
    storeok = false;
    storecode = 0;
}

}  // namespace store
