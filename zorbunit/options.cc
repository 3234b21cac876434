#include "zorbunit/options.h"

#include <deque>
#include <new>

#include "host/files.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/textfile.h"
#include "host/sites.h"
#include "host/stop.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/text.h"

namespace zorbunit {

std::string newlib, workdirectory, slashoption, sourcepath, workword;
bool paraminopen = false;

namespace {

// The character that ends a parameter file, and the one returned at its end.
constexpr unsigned char kEndMark = 26;

// Deepest nesting of "paramin-" words; a parameter file that names itself
// would otherwise recurse without end.
constexpr unsigned kMaxNesting = 1000;

// What one object-list entry costs the memory budget: the entry with room
// for a full word.
constexpr uint64_t kEntryCost = sizeof(ObjectListEntry) + kTextMax + 1;


constexpr uint16_t kFreshIndex = 32767;

// What a person at the terminal is told when the words are to be typed.
constexpr std::string_view kTerminalWords = "reading words from the terminal; end with Ctrl-Z or Ctrl-D";

struct ObjectList {
    ObjectListEntry* first = nullptr;
    ObjectListEntry* last = nullptr;
    uint16_t count = 0;
};

// The one parameter-file handle: a file, or standard input for "paramin-"
// alone.
struct ParamFile {
    host::TextFile file;
    bool input = false;  // reads standard input
    bool open = false;
    bool ended = false;  // a Ctrl-Z, the physical end or a failed read was met
};

// Everything the option reader keeps between calls.
struct State {
    ObjectList objects;
    // Owns every entry ever taken; push_back keeps earlier entries in place,
    // so the links stay valid until the state is reset.
    std::deque<ObjectListEntry> entries;
    // The position of the last word objectword returned.
    uint16_t index = kFreshIndex;
    ObjectListEntry* entry = nullptr;
    ParamFile param;
    // The number of parameter files being read, one inside the other.
    unsigned nesting = 0;
};

State g_state;

// The next character of the open parameter file, or the end mark.  A Ctrl-Z
// ends the whole file, so once one is met nothing more is read.  The file
// ends where reading delivers nothing more, whatever kind of file it is.
unsigned char next_char() {
    if (!g_state.param.open || g_state.param.ended) return kEndMark;
    unsigned char c = 0;
    bool got = false;
    if (g_state.param.input) {
        got = host::input_byte(c);
        if (got) lasterror = 0;
    } else {
        got = g_state.param.file.get(c);
        uint16_t code = host::take_ioresult();
        if (got || code != 0) lasterror = code;
    }
    if (!got || c == kEndMark) {
        // The file is at its end when its next character is a Ctrl-Z: that
        // character stays unread, for a later reader of standard input.
        if (got && g_state.param.input) host::unread_input(c);
        g_state.param.ended = true;
        return kEndMark;
    }
    return c;
}

// Closes the handle, ignoring any error.
void close_param_quietly() {
    if (g_state.param.open && !g_state.param.input) g_state.param.file.close_quietly();
    g_state.param.open = false;
}

// Closes the handle and returns the close's result code; closing a handle
// that a nested "paramin-" word has already closed is code 103, as for a
// file.
uint16_t close_param() {
    if (g_state.param.input) {
        uint16_t code = g_state.param.open ? 0 : 103;
        g_state.param.open = false;
        return code;
    }
    g_state.param.file.close();
    g_state.param.open = false;
    return host::take_ioresult();
}

// A word beginning with "/" that is not /DATE: passed over, so say so, and
// how to name a file whose name begins with "/".
void note_ignored(const std::string& given, bool undid_date) {
    std::string text = "`" + given + "` is taken as an option and ignored";
    const size_t last = host::name_start(given);
    if (last > 1)
        text += "; name it through `sourcepath-" + given.substr(0, last - 1) + "` or a relative path";
    else
        text += "; the only option is /DATE";
    if (undid_date) text += "; the /DATE before it no longer holds";
    note(text);
}

bool exempt(const std::string& word) {
    return starts_with(word, "print-") || starts_with(word, "map-") ||
           starts_with(word, "start-") || starts_with(word, "version-");
}

void take_object(std::string word) {
    if (!host::take_memory(kEntryCost)) host::runerror(203, host::sites::kEntryAlloc);
    ObjectListEntry& entry = g_state.entries.emplace_back();
    if (!exempt(word)) {
        size_t dash = word.find('-');
        size_t at = dash == std::string::npos ? 0 : dash + 1;
        const std::string given = word;
        word = cut(word.insert(at, sourcepath));
        if (at != 0 && !sourcepath.empty())
            note("the object word `" + given + "` is taken as `" + word +
                 "`: the source path goes behind the word's first `-`");
    }
    entry.word = std::move(word);
    addobject(&entry);
}

}  // namespace

void readparameters() {
    register_optionsexit();
    // Existing files are always opened read-only (ByteFile::open_read), so
    // there is no access mode to set.
    g_state.objects = ObjectList{};
    newlib.clear();
    slashoption.clear();
    workdirectory.clear();
    // Memory that cannot be had while the options are read is this unit's
    // run-time error, reported under its own location.
    try {
        for (const std::string& word : host::command_words()) takeword(word);
        if (workdirectory.empty()) workdirectory = findset("ZORBWORK");
        setpathend(workdirectory);
    } catch (const std::bad_alloc&) {
        host::runerror(203, host::sites::kOptionsAlloc);
    }
}

void takeword(std::string word) {
    const std::string given = word;
    word = lower(cut(word));
    if (starts_with(word, "paramin-")) {
        readparamin(word);
    } else if (starts_with(word, "sourcepath-")) {
        sourcepath = word.substr(11);
        if (sourcepath == ".") sourcepath.clear();
        setpathend(sourcepath);
    } else if (starts_with(word, "=")) {
        splitoption(word, newlib, workdirectory);
        if (word.find('-') != std::string::npos) workword = workdirectory.empty() ? std::string() : given;
    } else if (starts_with(word, "/")) {
        const bool dated = slashoption == "date";
        std::string scratch;
        splitoption(word, slashoption, scratch);
        if (slashoption != "date") note_ignored(given, dated);
    } else {
        take_object(std::move(word));
    }
}

void readparamin(const std::string& word) {
    if (g_state.nesting >= kMaxNesting) host::runerror(202, host::sites::kParamNesting);
    std::string name = word.substr(word.find('-') + 1);
    close_param_quietly();
    g_state.param.input = name.empty();
    g_state.param.ended = false;
    if (!g_state.param.input) {
        g_state.param.file.open(name);
        if (host::take_ioresult() != 0) {
            host::outln("!!  Paramin file " + name + "  not found.");
            host::halt(2);
        }
    }
    if (g_state.param.input ? host::input_is_terminal() : g_state.param.file.is_terminal())
        host::tell_terminal(kTerminalWords);
    g_state.param.open = true;
    paraminopen = true;
    ++g_state.nesting;
    // A nested "paramin-" word closes this file, so its remaining words are
    // never taken: the loop then finds the handle closed and ends.
    const bool input = g_state.param.input;
    bool any = false;
    for (std::string w = readword(); !w.empty(); w = readword()) {
        any = true;
        takeword(std::move(w));
    }
    if (!any)
        note(input ? "`paramin-` read no words from standard input"
                   : "`" + word + "` names a file that holds no words");
    --g_state.nesting;
    lasterror = close_param();
    paraminopen = false;
}

std::string readword() {
    std::string word;
    unsigned char c = next_char();
    while (c <= 32 && c != kEndMark) c = next_char();
    while (c != 32 && c != kEndMark) {
        // A word longer than a text is cut, but the rest of it is still read.
        if (word.size() < kTextMax) word.push_back(static_cast<char>(c));
        c = next_char();
        if (c < 32 && c != kEndMark) c = 32;
    }
    return word;
}

void splitoption(const std::string& word, std::string& first, std::string& second) {
    size_t p1 = word.find('-');
    if (p1 == std::string::npos) {
        first = cut(word.substr(1));
        return;
    }
    first = cut(word.substr(1, p1 - 1));
    std::string rest = word.substr(p1 + 1);
    second = cut(rest.substr(0, rest.find('-')));
}

void addobject(ObjectListEntry* entry) {
    if (g_state.objects.count == UINT16_MAX) host::runerror(201, host::sites::kObjectCount);
    entry->next = nullptr;
    if (g_state.objects.last)
        g_state.objects.last->next = entry;
    else
        g_state.objects.first = entry;
    g_state.objects.last = entry;
    ++g_state.objects.count;
}

std::string findset(const std::string& name) {
    std::string result;
    for (const std::string& entry : host::environment()) {
        // The first character always belongs to the name, even an "=".
        std::string key;
        size_t i = 0;
        for (; i < entry.size() && (i == 0 || entry[i] != '='); ++i) {
            char c = entry[i];
            if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
        }
        if (key == name && i < entry.size()) result = cut(result + entry.substr(i + 1));
    }
    return result;
}

void setpathend(std::string& path) {
    while (!path.empty() && host::is_separator(path.back())) path.pop_back();
    if (!path.empty()) path = cut(path + host::kSeparator);
}

uint16_t objectcount() { return g_state.objects.count; }

std::string objectword(uint16_t n) {
    if (n < g_state.index) {
        g_state.index = 1;
        g_state.entry = g_state.objects.first;
    }
    while (g_state.index < n) {
        ++g_state.index;
        // Past the last entry the position stays on no entry, so that any
        // further request beyond the count is empty too.
        g_state.entry = g_state.entry ? g_state.entry->next : nullptr;
        if (!g_state.entry) return {};
    }
    return g_state.entry ? g_state.entry->word : std::string();
}

void close_paramfile() {
    if (!paraminopen) return;
    close_param_quietly();
    paraminopen = false;
}

void reset_options() {
    close_param_quietly();
    g_state = {};
    paraminopen = false;
    newlib.clear();
    workdirectory.clear();
    slashoption.clear();
    sourcepath.clear();
    workword.clear();
}

}  // namespace zorbunit
