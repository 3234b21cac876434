// zorbdump: looks inside object files and libraries without writing one.
//
//   zorbdump FILE...               every module, in file order, as columns
//   zorbdump --json FILE...        the same as JSON
//   zorbdump --check FILE...       what ZORBJOIN's catalogue build would stop
//                                  on or warn about, one line a problem, and
//                                  modules that a stop mark hides
//   zorbdump --duplicates FILE...  which modules a ZORBJOIN run over these
//                                  files, in this order, keeps and drops
//
// The modules are read with the program's own format code; --check and
// --duplicates walk every file with the catalogue build's own reading of a
// module, so their verdicts are the build's.  Nothing here waits for a key
// or writes a file: the program's console output is caught in memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/catalogue.h"
#include "driver/entry.h"
#include "host/files.h"
#include "host/platform.h"
#include "host/stop.h"
#include "zorbunit/diagnostics.h"
#include "zorbunit/objformat.h"
#include "zorbunit/textfmt.h"

namespace {

using zorbunit::ModuleHead;

// A module's parameter pairs, in order.
using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr const char* kVersion = "zorbdump 1.0 (ZORBJOIN rel. 1.5)";

constexpr const char* kHelp =
    "Usage: zorbdump [--json | --check | --duplicates] FILE...\n"
    "Shows the modules of VQ3700 object files and libraries.\n"
    "\n"
    "  (no option)    every module in file order: byte position, kind, name,\n"
    "                 parameter pairs, compile stamp, version, descriptor length,\n"
    "                 code size, externals, links and size; then the stop mark\n"
    "  --json         the same as JSON, one object per file\n"
    "  --check        every problem ZORBJOIN's catalogue build would stop on or\n"
    "                 warn about, as FILE: at byte N (NAME): what; and modules\n"
    "                 behind a stop mark, which a run never reads\n"
    "  --duplicates   which modules a ZORBJOIN run over the files in this order\n"
    "                 would keep and drop, plainly and with /DATE\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 when all is well, 1 when a problem was found, 2 when a file\n"
    "cannot be read or the words are wrong, 3 when --check found no problem but\n"
    "modules behind a stop mark.\n";

std::string kindname(uint16_t kind) {
    const char* name = zorbunit::kindname(kind);
    return name ? name : "KIND " + std::to_string(kind);
}

// ---------------------------------------------------------------------------
// Reading the modules

struct Module {
    int64_t position = 0;
    ModuleHead head;
    Pairs params;
    bool stamped = false;  // the pairs and the stamp were read
    uint16_t date = 0, time = 0;
    int32_t code = 0;
    uint16_t externals = 0, links = 0;
    int64_t size = 0;
};

struct Problem {
    int64_t position = 0;
    std::string name;  // empty when the module has none or it was not read
    std::string what;
};

struct Dump {
    std::string file;
    bool readable = true;
    std::string unreadable;  // why not
    std::vector<Module> modules;
    std::optional<int64_t> stopmark;
    int64_t size = 0;
    std::vector<Problem> problems;
};

// A problem the listing's own walk meets; it ends the walk of that file.
struct Stop {
    std::string what;
};

// The listing's walk over a body: every piece is passed over within the
// file, and the count words are kept.
struct Listing {
    host::ByteFile& file;
    Module& module;
    void bytes(int64_t n) {
        const int64_t at = file.position(), end = file.size();
        if (n < 0 || n > end - at) throw Stop{"the module runs past the end of the file"};
        file.seek(at + n);
    }
    uint16_t count(zorbunit::Count which) {
        uint16_t value = 0;
        zorbunit::readint(file, value);
        if (which == zorbunit::Count::externals) module.externals = value;
        if (which == zorbunit::Count::links) module.links = value;
        return value;
    }
};

std::string name_of(const ModuleHead& head) {
    return head.kind == 0 ? "" : zorbunit::nametext(head.name);
}

// Opens `path` for reading, or says why it cannot be.
bool open(host::ByteFile& file, const std::string& path, Dump& dump) {
    file.assign(path);
    file.open_read();
    const uint16_t code = host::take_ioresult();
    if (code == 0) {
        dump.size = file.size();
        return true;
    }
    dump.readable = false;
    const char* text = zorbunit::errortext(code);
    dump.unreadable = text ? text : "error " + std::to_string(code);
    return false;
}

// One module at the position of `file` for the listing.
bool list_module(host::ByteFile& file, Dump& dump) {
    Module m;
    m.position = file.position();
    if (m.position >= dump.size) return false;
    zorbunit::inhead(file, m.head);
    if (m.head.desclen == zorbunit::kStopmark) {
        dump.stopmark = m.position;
        return false;
    }
    const std::string wrong = zorbunit::malformed_what(m.head, false);
    if (!wrong.empty()) throw Stop{wrong};
    if (m.head.kind != 0 && m.head.parcount <= zorbunit::kMaxParams) {
        for (uint16_t i = 0; i < m.head.parcount; ++i) {
            std::pair<uint16_t, uint16_t> p;
            zorbunit::readint(file, p.first);
            zorbunit::readint(file, p.second);
            m.params.push_back(p);
        }
        zorbunit::readint(file, m.date);
        zorbunit::readint(file, m.time);
        m.stamped = true;
    }
    if (m.head.kind != 0) file.seek(m.position + m.head.desclen);
    m.code = zorbunit::codesize(m.head);
    Listing listing{file, m};
    zorbunit::walk_body(m.head, listing);
    m.size = file.position() - m.position;
    dump.modules.push_back(m);
    return true;
}

// The number of whole modules that the bytes of `path` from `from` on read
// as, up to a stop mark or the end of the file; 0 when they do not read as
// modules to their end (padding, a module cut short, a malformed head).
size_t modules_from(const std::string& path, int64_t from) {
    Dump dump;
    host::ByteFile file;
    if (!open(file, path, dump)) return 0;
    bool whole = false;
    const int code = host::run_program([&] {
        try {
            file.seek(from);
            while (list_module(file, dump)) {
            }
            whole = true;
        } catch (const Stop&) {
        }
    });
    if (code != 0) host::erroraddr().reset();
    file.close_quietly();
    return code == 0 && whole ? dump.modules.size() : 0;
}

Dump list_file(const std::string& path) {
    Dump dump;
    dump.file = path;
    host::ByteFile file;
    if (!open(file, path, dump)) return dump;
    int64_t at = 0;
    const int code = host::run_program([&] {
        try {
            for (;;) {
                at = file.position();
                if (!list_module(file, dump)) return;
            }
        } catch (const Stop& stop) {
            dump.problems.push_back({at, "", stop.what});
        }
    });
    if (code != 0) {
        dump.problems.push_back({at, "", code == 100 && host::erroraddr()
                                             ? "truncated module: the file ends inside it"
                                             : "cannot be read: error " + std::to_string(code)});
        host::erroraddr().reset();
    }
    file.close_quietly();
    return dump;
}

// ---------------------------------------------------------------------------
// The catalogue build's verdicts

// The text after `prefix` up to the end of its line, when `text` holds it.
std::optional<std::string> after(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + prefix.size();
    return text.substr(from, text.find('\n', from) - from);
}

// The warnings the build printed while it read one module.
void warnings(const std::string& printed, int64_t position, const std::string& name,
              std::vector<Problem>& problems) {
    if (auto v = after(printed, "!  descriptor length : "))
        problems.push_back({position, name,
                            "descriptor length " + v->substr(0, v->find(' ')) + " over " +
                                std::to_string(zorbunit::kLongDescriptor)});
    if (auto v = after(printed, "*** too many externals  : "))
        problems.push_back({position, name,
                            "more than " + std::to_string(zorbunit::kMaxEntries) +
                                " externals (" + *v + ")"});
    if (auto v = after(printed, "*** too many links : "))
        problems.push_back({position, name,
                            "more than " + std::to_string(zorbunit::kMaxEntries) + " links (" +
                                *v + ")"});
}

// What ended the build's walk of a module, from its exit code, what it
// printed last and the head it read.
std::string verdict(int code, const std::string& printed, const ModuleHead& head) {
    if (after(printed, "!  malformed module in ")) return zorbunit::malformed_what(head, false);
    if (auto v = after(printed, "too many parameters ("))
        return "more than " + std::to_string(zorbunit::kMaxParams) + " parameter pairs (" +
               v->substr(0, v->find(' ')) + ")";
    if (auto v = after(printed, "*** wrong compiler version ")) {
        std::string what = "wrong compiler version " + v->substr(0, v->find(' '));
        if (auto t = after(printed, "! compile time  ")) what += " (compile time " + *t + ")";
        return what;
    }
    if (host::erroraddr() && code == 100) return "truncated module: the file ends inside it";
    if (host::erroraddr() && code == 201) return "a position out of range";
    if (code == 100) return "a skip past the end of the file";
    if (auto v = after(printed, "**  File I/O Error ")) return "cannot be read: File I/O Error " + *v;
    return "the build stops with exit code " + std::to_string(code);
}

// A module the build catalogues, with what the build read of it.
struct Met {
    std::string file;
    int64_t position;
    ModuleHead head;
    driver::CatalogueEntry entry;
};

// Walks `path` as the catalogue build does; its problems go to `dump`, the
// modules it would catalogue to `met`.  True when the build would go on to
// the next file.
bool build_file(const std::string& path, std::string& printed, Dump& dump, std::vector<Met>* met) {
    dump.file = path;
    host::ByteFile file;
    if (!open(file, path, dump)) return false;
    int64_t position = 0;
    std::string name;
    size_t mark = 0;
    bool ended_by_mark = false;
    ModuleHead head;
    const int code = host::run_program([&] {
        for (;;) {
            position = file.position();
            name.clear();
            mark = printed.size();
            if (position >= dump.size) return;
            head = ModuleHead{};
            driver::CatalogueEntry entry;
            const bool more = driver::readmodule(file, path, head, entry);
            name = name_of(head);
            warnings(printed.substr(mark), position, name, dump.problems);
            if (!more) {
                ended_by_mark = true;
                dump.stopmark = position;
                return;
            }
            mark = printed.size();
            driver::passover(file, head, entry.modpos);
            warnings(printed.substr(mark), position, name, dump.problems);
            if (met && zorbunit::catalogued(head.kind)) met->push_back({path, position, head, entry});
        }
    });
    file.close_quietly();
    if (code != 0) {
        // A module stopped in its head has no name yet: its name field is
        // still as cleared.
        const bool named = std::any_of(std::begin(head.name), std::end(head.name),
                                       [](unsigned char c) { return c != 0; });
        name = named ? name_of(head) : "";
        dump.problems.push_back({position, name, verdict(code, printed.substr(mark), head)});
        host::erroraddr().reset();
        return false;
    }
    if (!ended_by_mark) dump.problems.push_back({position, "", "no stop mark"});
    return true;
}

// ---------------------------------------------------------------------------
// Output

std::string pairs_text(const Pairs& pairs) {
    std::string s;
    for (const auto& [a, b] : pairs) {
        if (!s.empty()) s += ',';
        s += std::to_string(a) + ":" + std::to_string(b);
    }
    return s.empty() ? "-" : s;
}

std::string pairs_text(const Module& m) {
    if (!m.stamped) return m.head.kind == 0 ? "" : std::to_string(m.head.parcount) + " pairs";
    return pairs_text(m.params);
}

std::string version_text(uint16_t v) {
    return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
}

std::string problem_line(const std::string& file, const Problem& p) {
    std::string line = file + ": at byte " + std::to_string(p.position);
    if (!p.name.empty()) line += " (" + p.name + ")";
    return line + ": " + p.what;
}

void print_columns(const Dump& d) {
    std::printf("%s:\n", d.file.c_str());
    std::printf("  %10s  %-9s  %-12s  %-20s  %-10s  %-5s  %2s  %7s  %7s  %9s  %5s  %5s  %9s\n",
                "byte", "kind", "name", "parameters", "date", "time", "cv", "version", "desclen",
                "code", "ext", "links", "size");
    for (const Module& m : d.modules) {
        const bool stamp = m.stamped;
        std::printf(
            "  %10lld  %-9s  %-12s  %-20s  %-10s  %-5s  %2s  %7s  %7u  %9d  %5u  %5u  %9lld\n",
            static_cast<long long>(m.position), kindname(m.head.kind).c_str(),
            name_of(m.head).c_str(), pairs_text(m).c_str(),
            stamp ? zorbunit::datetext(m.date).c_str() : "",
            stamp ? zorbunit::timetext(m.time).c_str() : "",
            stamp ? std::to_string(m.time >> 11).c_str() : "",
            m.head.kind ? version_text(m.head.version).c_str() : "", m.head.desclen, m.code,
            m.externals, m.links, static_cast<long long>(m.size));
    }
    if (d.stopmark) {
        const long long after = d.size - (*d.stopmark + 2);
        std::printf("  stop mark at byte %lld", static_cast<long long>(*d.stopmark));
        if (after > 0) std::printf(", %lld bytes after it", after);
        std::printf("\n");
    } else if (d.problems.empty()) {
        std::printf("  no stop mark: the modules end at the end of the file, byte %lld\n",
                    static_cast<long long>(d.size));
    }
    for (const Problem& p : d.problems) std::printf("  %s\n", problem_line(d.file, p).c_str());
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void print_json(const std::vector<Dump>& dumps) {
    std::printf("[");
    for (size_t f = 0; f < dumps.size(); ++f) {
        const Dump& d = dumps[f];
        std::printf("%s\n  {\"file\": %s, \"size\": %lld, \"modules\": [", f ? "," : "",
                    json_text(d.file).c_str(), static_cast<long long>(d.size));
        for (size_t i = 0; i < d.modules.size(); ++i) {
            const Module& m = d.modules[i];
            std::string params = "[";
            for (size_t p = 0; p < m.params.size(); ++p)
                params += (p ? ", [" : "[") + std::to_string(m.params[p].first) + ", " +
                          std::to_string(m.params[p].second) + "]";
            params += "]";
            std::printf("%s\n    {\"position\": %lld, \"kind\": %u, \"kindname\": %s, \"name\": %s, "
                        "\"parcount\": %u, \"params\": %s, ",
                        i ? "," : "", static_cast<long long>(m.position), m.head.kind,
                        json_text(kindname(m.head.kind)).c_str(),
                        json_text(name_of(m.head)).c_str(), m.head.parcount,
                        m.stamped ? params.c_str() : "null");
            if (m.stamped)
                std::printf("\"date\": %s, \"time\": %s, \"compiler\": %u, ",
                            json_text(zorbunit::datetext(m.date)).c_str(),
                            json_text(zorbunit::timetext(m.time)).c_str(), m.time >> 11);
            else
                std::printf("\"date\": null, \"time\": null, \"compiler\": null, ");
            std::printf("\"version\": %s, \"desclen\": %u, \"code\": %d, \"externals\": %u, "
                        "\"links\": %u, \"size\": %lld}",
                        m.head.kind ? json_text(version_text(m.head.version)).c_str() : "null",
                        m.head.desclen, m.code, m.externals, m.links,
                        static_cast<long long>(m.size));
        }
        std::printf("%s], \"stopmark\": ", d.modules.empty() ? "" : "\n  ");
        if (d.stopmark)
            std::printf("%lld, \"after\": %lld", static_cast<long long>(*d.stopmark),
                        static_cast<long long>(d.size - (*d.stopmark + 2)));
        else
            std::printf("null, \"after\": null");
        std::printf(", \"problems\": [");
        for (size_t p = 0; p < d.problems.size(); ++p)
            std::printf("%s{\"position\": %lld, \"name\": %s, \"what\": %s}", p ? ", " : "",
                        static_cast<long long>(d.problems[p].position),
                        json_text(d.problems[p].name).c_str(),
                        json_text(d.problems[p].what).c_str());
        std::printf("]");
        if (!d.readable) std::printf(", \"unreadable\": %s", json_text(d.unreadable).c_str());
        std::printf("}");
    }
    std::printf("\n]\n");
}

// ---------------------------------------------------------------------------
// The modes

int unreadable(const Dump& d) {
    std::fprintf(stderr, "zorbdump: %s: %s\n", d.file.c_str(), d.unreadable.c_str());
    return 2;
}

int listing(const std::vector<std::string>& files, bool json) {
    std::vector<Dump> dumps;
    int status = 0;
    for (const std::string& f : files) {
        dumps.push_back(list_file(f));
        if (!dumps.back().readable) status = unreadable(dumps.back());
        else if (!dumps.back().problems.empty() && status == 0) status = 1;
    }
    if (json) {
        print_json(dumps);
    } else {
        for (size_t i = 0; i < dumps.size(); ++i) {
            if (!dumps[i].readable) continue;
            if (i) std::printf("\n");
            print_columns(dumps[i]);
        }
    }
    return status;
}

int check(const std::vector<std::string>& files, std::string& printed) {
    int status = 0;
    for (const std::string& f : files) {
        Dump d;
        build_file(f, printed, d, nullptr);
        if (!d.readable) {
            status = unreadable(d);
            continue;
        }
        for (const Problem& p : d.problems) std::printf("%s\n", problem_line(f, p).c_str());
        if (!d.problems.empty() && status != 2) status = 1;
        // Modules behind a stop mark are what a damaged word or files put
        // together end to end leave: a run never reads them.
        if (d.stopmark && d.size > *d.stopmark + 2 && modules_from(f, *d.stopmark + 2) > 0) {
            std::printf("%s: %lld bytes after the stop mark at byte %lld: a damaged first word?\n",
                        f.c_str(), static_cast<long long>(d.size - (*d.stopmark + 2)),
                        static_cast<long long>(*d.stopmark));
            if (status == 0) status = 3;
        }
    }
    return status;
}

// One catalogue as a run keeps it: the modules by identity in the order of
// their first appearance, each the one kept.
struct Kept {
    std::vector<size_t> order;                       // indexes into the modules met
    // identity (key and parameter pairs) -> place
    std::map<std::pair<std::string, Pairs>, size_t> slot;
};

// The parameter pairs of a catalogue entry.
Pairs pairs_of(const driver::ParamList& params) {
    Pairs pairs;
    for (uint16_t i = 0; i < params.count; ++i) pairs.push_back({params.pairs[i][0], params.pairs[i][1]});
    return pairs;
}

// Where the module met as number i goes: a new identity takes a new place;
// an equal one takes the place of the one kept there, unless under /DATE it
// is older.
void keep(Kept& k, const std::vector<Met>& met, size_t i, bool bydate) {
    const auto id = std::make_pair(driver::modulekey(met[i].head), pairs_of(met[i].entry.params));
    auto [at, fresh] = k.slot.try_emplace(id, k.order.size());
    if (fresh) {
        k.order.push_back(i);
        return;
    }
    if (bydate && driver::compiled_before(met[i].entry, met[k.order[at->second]].entry)) return;
    k.order[at->second] = i;
}

int duplicates(const std::vector<std::string>& files, std::string& printed) {
    std::vector<Met> met;
    for (const std::string& f : files) {
        Dump d;
        const bool on = build_file(f, printed, d, &met);
        if (!d.readable) return unreadable(d);
        for (const Problem& p : d.problems)
            if (p.what != "no stop mark") std::printf("%s\n", problem_line(f, p).c_str());
        if (!on) {
            std::printf("a run over these files stops here\n");
            return 1;
        }
    }
    Kept plain, dated;
    for (size_t i = 0; i < met.size(); ++i) {
        keep(plain, met, i, false);
        keep(dated, met, i, true);
    }
    std::vector<bool> in_plain(met.size()), in_dated(met.size());
    for (size_t i : plain.order) in_plain[i] = true;
    for (size_t i : dated.order) in_dated[i] = true;
    std::printf("%-24s %10s  %-12s  %-20s  %-16s  %-7s  %-7s\n", "file", "byte", "name",
                "parameters", "compiled", "plain", "/DATE");
    for (size_t i = 0; i < met.size(); ++i) {
        const std::string compiled =
            zorbunit::datetext(met[i].entry.date) + " " + zorbunit::timetext(met[i].entry.time);
        std::printf("%-24s %10lld  %-12s  %-20s  %-16s  %-7s  %-7s\n", met[i].file.c_str(),
                    static_cast<long long>(met[i].position), name_of(met[i].head).c_str(),
                    pairs_text(pairs_of(met[i].entry.params)).c_str(), compiled.c_str(), in_plain[i] ? "kept" : "dropped",
                    in_dated[i] ? "kept" : "dropped");
    }
    std::printf("%zu modules: %zu kept plainly, %zu kept with /DATE\n", met.size(),
                plain.order.size(), dated.order.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = host::process_arguments(argc, argv);
    std::string mode;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("%s\n", kVersion);
            return 0;
        }
        if (a == "--json" || a == "--check" || a == "--duplicates") {
            if (!mode.empty() && mode != a) {
                std::fprintf(stderr, "zorbdump: %s and %s do not go together\n", mode.c_str(),
                             a.c_str());
                return 2;
            }
            mode = a;
        } else if (a == "--") {
            for (++i; i < args.size(); ++i) files.push_back(args[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "zorbdump: unknown option %s\nTry 'zorbdump --help'.\n",
                         a.c_str());
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "zorbdump: no file given\nTry 'zorbdump --help'.\n");
        return 2;
    }
    // The program's console output (warnings, reports, the prompt for a
    // key) is caught here; a key wait finds its input at an end.
    std::string printed;
    host::Config config;
    config.output = &printed;
    config.input = std::string();
    host::Session session(std::move(config));
    if (mode == "--check") return check(files, printed);
    if (mode == "--duplicates") return duplicates(files, printed);
    return listing(files, mode == "--json");
}
