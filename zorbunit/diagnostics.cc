/*
 * Turns file result codes and run-time errors into printed reports, with one table of messages
 * serving both. A nonzero file result ends the program in checkio, while runtimereport is reached
 * through the exit handler and acts only when an error location is pending. Both walk the same
 * eight slots and close the files still open, so files have to be entered and cleared there
 * through openslot and openfiles.
 */
#include "zorbunit/diagnostics.h"

#include <array>
#include <string>

#include "host/platform.h"
#include "zorbunit/options.h"

namespace zorbunit {

uint16_t lasterror = 0;

namespace {

// Null marks a free slot. The pointers are borrowed, so a file must leave its slot before it is
// destroyed: both reports dereference what they find here.
std::array<host::ByteFile*, 8> g_openfiles{};

struct Message {
    unsigned code;
    const char* text;
};

constexpr Message kErrorText[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {12, "Invalid file access code"},
    {100, "Read past end of file"},
    {101, "Disk full"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File opened in bad mode"},
    {105, "File opened in bad mode"},
    {106, "Invalid numeric format"},
    {200, "Division by zero"},
    {201, "Out of range"},
    {202, "Stack overflow"},
    {203, "Heap overflow"},
    {204, "Invalid pointer operation"},
    {205, "Floating point error"},
    {206, "Floating point error"},
    {207, "Floating point error"},
    {250, "Break by operator."},
};

// The message of `code` and a line end, or nothing at all for a code
// outside the table, so that the next text follows on the same line.
void message_line(unsigned code) {
    if (const char* text = errortext(code)) host::outln(text);
}

}  // namespace

void note(std::string_view text) { host::note("zorbjoin: " + std::string(text)); }

const char* errortext(unsigned code) {
    for (const Message& m : kErrorText)
        if (m.code == code) return m.text;
    return nullptr;
}

// Slots count from 1, so slot 8 is element 7; at() throws for 0 or 9.
host::ByteFile*& openfiles(int slot) { return g_openfiles.at(static_cast<size_t>(slot - 1)); }

int openslot(const host::ByteFile* file) {
    for (int slot = 1; slot <= 8; ++slot)
        if (openfiles(slot) == file) return slot;
    return 8;
}

void checkio(host::ByteFile& file) {
    lasterror = host::take_ioresult();
    if (lasterror == 0) return;
    unsigned code = lasterror;
    host::outln();
    host::out("**  File I/O Error " + std::to_string(code) + "   ");
    message_line(code);
    host::outln(" File " + file.name());
    for (host::ByteFile* f : g_openfiles)
        if (f && f->is_open()) f->close_quietly();
    host::outln(" Program terminated.");
    host::halt(static_cast<int>(code));
}

void writehex(uint16_t value, int count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // For 0x1A2F a count of 4 gives 1A2F, 3 gives A2F and 2 gives 2F; the low two digits are
    // written whatever the count.
    if (count >= 4) text += kDigits[(value >> 12) & 15];
    if (count >= 3) text += kDigits[(value >> 8) & 15];
    text += kDigits[(value >> 4) & 15];
    text += kDigits[value & 15];
    host::out(text);
}

void runtimereport(std::string_view callertext) {
    std::optional<host::Location>& where = host::erroraddr();
    if (!where) return;
    unsigned code = static_cast<unsigned>(host::exitcode());
    host::outln(callertext);
    host::out("*** Runtime error ( " + std::to_string(code) + "): ");
    // Code 201 prints "Out of range"; a code without a table entry, such as 999, prints "Error
    // code 999".
    if (const char* text = errortext(code))
        host::out(text);
    else
        host::out("Error code " + std::to_string(code));
    host::out(",  called from ");
    writehex(where->segment, 4);
    host::out(":");
    writehex(where->offset, 4);
    host::outln();
    for (host::ByteFile* f : g_openfiles) {
        if (f && f->is_open()) {
            f->close_quietly();
            host::outln("  File closed: " + f->name());
        }
    }
    host::outln(" Program terminated.");
    where.reset();
}

void register_optionsexit() {
    host::ExitProc previous = host::exitproc();
    // The handler keeps its own predecessor; when that is nothing the chain
    // ends here.
    host::exitproc() = [previous] {
        close_paramfile();
        // The report clears the location, so a handler run later that tests it finds no pending
        // error and does not report twice.
        if (host::erroraddr()) runtimereport(kUnitCaller);
        // Reinstating the predecessor hands the chain on to the handler registered before this
        // one.
        host::exitproc() = previous;
    };
}

void reset_diagnostics() {
    lasterror = 0;
    // Only forgets the files; none is closed here.
    g_openfiles.fill(nullptr);
}

}  // namespace zorbunit
