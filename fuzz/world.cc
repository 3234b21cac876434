/*
 * Turns arbitrary fuzz input into a small world of arguments, files and faults, and works out
 * separately what the program should make of the command line. parseworld first defuses the text
 * so that paths stay relative, then splits it into sections; encodeworld writes the same form
 * back. The arguments go through commandwords to modeloptions, whose Model keeps the state of one
 * run, and library_name turns the library word into a path. Parameter lists are opened from disk
 * relative to the current directory, so the world's files must be laid out there before
 * modeloptions runs.
 */
#include "fuzz/world.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/names.h"

namespace fuzzcheck {

namespace {

constexpr size_t kTextMax = 79;
// Ctrl-Z. next_char also returns it when the data runs out, so its callers have one end value to
// test.
constexpr unsigned char kEndMark = 26;
constexpr unsigned kMaxNesting = 1000;
// The 65535th object word is still accepted; the next one ends the run with code 201.
constexpr unsigned long kMaxObjects = 65535;
// The newline is part of the marker, so "%%" counts at the start of a line and nowhere else.
constexpr std::string_view kMarker = "\n%%";
// Longest name a section may give a file or directory.
constexpr size_t kMaxName = 200;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startswith(std::string_view s, std::string_view prefix) {
    // substr clips to the length of s, so a text shorter than the prefix simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

std::string cut(std::string_view s) { return std::string(s.substr(0, kTextMax)); }

// A file or directory name of a section: relative, without empty, "." and
// ".." components, without NUL bytes; empty when nothing is left.
std::string cleanname(std::string_view raw) {
    std::string out;
    // Dot components are dropped, not resolved: "/a//../b" becomes "a/b".
    for (std::string& part : components(raw)) {
        for (char& c : part)
            if (c == '\0') c = '_';
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
    }
    // A name that is too long is given up whole; the callers skip a section whose name comes back
    // empty.
    return out.size() > kMaxName ? std::string() : out;
}

// The key the program sees in an environment entry: the characters A-Z and
// 0-9 before its "=" (the first character always belongs to the name); and
// where its value starts (npos: no value).
std::string envkey(std::string_view entry, size_t& value) {
    std::string key;
    size_t i = 0;
    // A "=" in first place does not end the name: "=A=x" has the key A and the value x. Other
    // characters are skipped, so ZORB_WORK gives ZORBWORK.
    for (; i < entry.size() && (i == 0 || entry[i] != '='); ++i) {
        char c = entry[i];
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    // An entry ending in "=" has an empty value, which is not the same as npos for an entry
    // without "=".
    value = i < entry.size() ? i + 1 : std::string_view::npos;
    return key;
}

std::string findset(const std::vector<std::string>& env, const std::string& name) {
    std::string result;
    for (const std::string& entry : env) {
        // Values of matching entries are appended in order and cut to 79 characters after each
        // step.
        size_t value = 0;
        if (envkey(entry, value) == name && value != std::string_view::npos)
            result = cut(result + entry.substr(value));
    }
    return result;
}

// Each value is confined on its own; values of several matching entries are
// joined, which could make a "..": then only the first counts.
void confineenv(std::vector<std::string>& env) {
    // One value cannot hold ".." after confined(), but "." from one entry and ".b" from the next
    // would join to "..b". Keeping the first value removes the join.
    const std::string joined = findset(env, "ZORBWORK");
    if (joined.find("..") == std::string::npos) return;
    bool first = true;
    std::vector<std::string> kept;
    for (std::string& entry : env) {
        size_t value = 0;
        if (envkey(entry, value) == "ZORBWORK" && value != std::string_view::npos) {
            if (!first) continue;
            first = false;
        }
        kept.push_back(std::move(entry));
    }
    env = std::move(kept);
}

// Used in both directions: fault() looks up the word, encodeworld the value. An operation without
// an entry here would be written as an empty word and not read back.
constexpr std::pair<std::string_view, host::Op> kOps[] = {
    {"open", host::Op::open},     {"create", host::Op::create}, {"read", host::Op::read},
    {"write", host::Op::write},   {"seek", host::Op::seek},     {"size", host::Op::size},
    {"close", host::Op::close},   {"remove", host::Op::remove}, {"rename", host::Op::rename},
    {"link", host::Op::link},     {"list", host::Op::list},     {"lock", host::Op::lock},
    {"alloc", host::Op::alloc},   {"stat", host::Op::stat},     {"reserve", host::Op::reserve},
    {"sync", host::Op::sync},     {"dirsync", host::Op::dirsync},
};

// Names are accepted on reading, while encodeworld writes the decimal value, so encoded faults
// carry the error numbers of the platform they were made on.
constexpr std::pair<std::string_view, int> kErrors[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EMFILE", EMFILE},
    {"EROFS", EROFS},   {"ENOENT", ENOENT}, {"EDQUOT", EDQUOT}, {"EPERM", EPERM},
    {"EBADF", EBADF},   {"EISDIR", EISDIR}, {"ENOTDIR", ENOTDIR}, {"EINTR", EINTR},
    {"EFBIG", EFBIG},
};

// Anything but plain digits, "-5" for instance, gives the fallback. A number too big for strtoul
// comes back as the largest value and is then capped to `most`.
unsigned long number(const std::string& word, unsigned long fallback, unsigned long most) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return fallback;
    const unsigned long n = std::strtoul(word.c_str(), nullptr, 10);
    return n > most ? most : n;
}

// A fault of a "%%F" header; nothing when its operation is unknown.
std::optional<host::Fault> fault(const std::string& header) {
    // Missing fields stay empty and take defaults: "write lib.P22 2" means nth 2, times 1, ENOSPC
    // and limit 0. Fields split at blanks, so a name cannot contain one.
    std::istringstream in(header);
    std::string op, name, nth, times, error, limit;
    in >> op >> name >> nth >> times >> error >> limit;
    host::Fault f;
    bool known = false;
    for (const auto& [word, value] : kOps)
        if (host::same_ignoring_case(op, word)) {
            f.op = value;
            known = true;
        }
    if (!known) return {};
    f.name = name == "*" ? "" : name;
    f.nth = static_cast<unsigned>(number(nth, 1, 1000000));
    f.times = static_cast<unsigned>(number(times, 1, 1000000));
    f.error = ENOSPC;
    for (const auto& [word, value] : kErrors)
        if (host::same_ignoring_case(error, word)) f.error = value;
    // A decimal number overrides the name lookup. Zero has to pass, since some faults carry a
    // limit and no error.
    if (!error.empty() && error.find_first_not_of("0123456789") == std::string::npos)
        f.error = static_cast<int>(number(error, ENOSPC, 133));
    f.limit = static_cast<uint32_t>(number(limit, 0, 1u << 20));
    return f;
}

void setpathend(std::string& path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // "work//" becomes "work/", while a path of slashes alone becomes empty. A path of 79
    // characters has no room left for the slash.
    if (!path.empty()) path = cut(path + '/');
}

std::string lower(std::string s) {
    for (char& c : s) c = fold(c);
    return s;
}

// Thrown from any depth of nested lists to abandon the run; Model::run turns it into the result's
// failure code.
struct Failure {
    int code;
};

// The option words of one run, taken as the program takes them.
class Model {
  public:
    // Keeps a reference and a view, not copies, so both arguments must outlive the Model.
    Model(const std::vector<std::string>& env, std::string_view input) : env_(env), input_(input) {}

    Options run(const std::vector<std::string>& words) {
        try {
            for (const std::string& w : words) take(w);
            // The environment counts only when no word gave a directory; "=lib-" leaves it empty
            // and so falls back to ZORBWORK as well.
            if (out_.workdir.empty()) out_.workdir = findset(env_, "ZORBWORK");
            setpathend(out_.workdir);
        } catch (const Failure& f) {
            // What was gathered before the failure stays in the result, but the work directory has
            // not been completed from the environment or given its slash.
            out_.failure = f.code;
        }
        return out_;
    }

  private:
    // The one parameter-list handle.
    struct Handle {
        std::string bytes;
        size_t pos = 0;
        bool input = false;
        bool open = false;
        bool ended = false;
    };

    int next_char() {
        // A closed handle reads as ended. This is how an outer list stops once a nested one has
        // closed the shared handle.
        if (!h_.open || h_.ended) return kEndMark;
        // The position in standard input belongs to the Model, not the handle, so a second
        // "paramin-" goes on where the first stopped.
        if (h_.input) {
            // A Ctrl-Z stays unread for whoever reads standard input next.
            if (inpos_ >= input_.size() || static_cast<unsigned char>(input_[inpos_]) == kEndMark) {
                h_.ended = true;
                return kEndMark;
            }
            return static_cast<unsigned char>(input_[inpos_++]);
        }
        if (h_.pos >= h_.bytes.size() || static_cast<unsigned char>(h_.bytes[h_.pos]) == kEndMark) {
            h_.ended = true;
            return kEndMark;
        }
        return static_cast<unsigned char>(h_.bytes[h_.pos++]);
    }

    std::string readword() {
        std::string word;
        int c = next_char();
        while (c <= 32 && c != kEndMark) c = next_char();
        while (c != 32 && c != kEndMark) {
            // Characters past the 79th are read and dropped, so the tail of a long word does not
            // turn into a word of its own.
            if (word.size() < kTextMax) word.push_back(static_cast<char>(c));
            c = next_char();
            // Other control characters act as a blank and end the word. The end mark is below 32
            // too and must be left alone, or the end would be missed.
            if (c < 32 && c != kEndMark) c = 32;
        }
        return word;
    }

    void paramin(const std::string& word) {
        if (nesting_ >= kMaxNesting) throw Failure{202};
        // The word has already been folded to lower case, so resolve_name has to find the spelling
        // used on disk.
        const std::string name = word.substr(word.find('-') + 1);
        h_ = Handle{};
        h_.input = name.empty();
        if (!h_.input) {
            const std::string path = resolve_name(name);
            struct stat st {};
            // Directories are refused explicitly, because opening one as a stream can succeed on
            // some systems.
            if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw Failure{2};
            std::ifstream f(path, std::ios::binary);
            if (!f) throw Failure{2};
            h_.bytes.assign(std::istreambuf_iterator<char>(f), {});
            out_.paramfiles.push_back(path);
        }
        h_.open = true;
        ++nesting_;
        // A nested "paramin-" word takes the handle over and closes it, so
        // the rest of this list is never read.
        for (std::string w = readword(); !w.empty(); w = readword()) take(w);
        // A Failure skips these two lines, which does no harm as it ends the whole run.
        --nesting_;
        h_.open = false;
    }

    void take(const std::string& raw) {
        const std::string word = lower(cut(raw));
        if (startswith(word, "paramin-")) {
            paramin(word);
        } else if (startswith(word, "sourcepath-") || startswith(word, "/")) {
            // Neither touches the library or the work directory.
        } else if (startswith(word, "=")) {
            const size_t p1 = word.find('-');
            if (p1 == std::string::npos) {
                // A later "=" word replaces the library but, without a dash, keeps an earlier
                // directory: "=x-w" then "=y" gives y and w.
                out_.newlib = cut(word.substr(1));
                return;
            }
            out_.newlib = cut(word.substr(1, p1 - 1));
            const std::string rest = word.substr(p1 + 1);
            // The directory ends at a second dash, if there is one.
            out_.workdir = cut(rest.substr(0, rest.find('-')));
        } else {
            if (out_.objects == kMaxObjects) throw Failure{201};
            ++out_.objects;
        }
    }

    const std::vector<std::string>& env_;
    std::string_view input_;
    size_t inpos_ = 0;
    Handle h_;
    unsigned nesting_ = 0;
    Options out_;
};

}  // namespace

// Empty parts are kept, so joining the parts with "/" gives the path back: "a//b/" yields "a", "",
// "b", "". An empty path yields one empty part.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

std::string confined(std::string_view text) {
    std::string out(text);
    // Works in place from left to right, so "..." becomes "._.": the third dot then follows an
    // underscore. A slash after "=" or "-" is replaced too, which keeps option values from being
    // absolute paths. The length does not change.
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i] == '/' && (out[i - 1] == '=' || out[i - 1] == '-')) out[i] = '_';
        if (out[i] == '.' && out[i - 1] == '.') out[i] = '_';
    }
    return out;
}

World parseworld(std::string_view raw) {
    // The added newline lets a marker at the very start of the input match.
    const std::string text = "\n" + confined(raw);
    World w;
    size_t at = text.find(kMarker);
    while (at != std::string::npos) {
        const size_t begin = at + kMarker.size();
        // A body ends just before the next marker, whose leading newline is therefore not part of
        // the body.
        const size_t next = text.find(kMarker, begin);
        std::string_view section =
            std::string_view(text).substr(begin, next == std::string::npos ? text.npos : next - begin);
        at = next;
        if (section.empty()) continue;
        const char tag = section[0];
        const size_t eol = section.find('\n');
        std::string header(section.substr(1, eol == section.npos ? section.npos : eol - 1));
        std::string body(eol == section.npos ? std::string_view() : section.substr(eol + 1));
        // Removes the one blank that encodeworld puts in, so an argument that is itself a blank
        // survives the round trip.
        if (!header.empty() && header[0] == ' ') header.erase(0, 1);
        // An argument or environment entry of a process ends at its first
        // NUL, as a C string does.
        if (tag == 'A' || tag == 'E') header = header.substr(0, header.find('\0'));
        switch (tag) {
            case 'A': w.args.push_back(header); break;
            case 'E': w.env.push_back(header); break;
            case 'D':
                if (std::string name = cleanname(header); !name.empty()) w.dirs.push_back(name);
                break;
            case 'O':
                if (std::string name = cleanname(header); !name.empty())
                    w.files.push_back(WorldFile{name, body});
                break;
            // Several input sections add up, whereas for the old library the last section wins.
            case 'I': w.input += body; break;
            case 'L': w.oldlib = body; break;
            case 'W':
                // Leftover files may have the two work file names, in any case, and no others.
                if (host::same_ignoring_case(header, "ZRBJWRK.DAT") ||
                    host::same_ignoring_case(header, "ZRBJWRK.INX"))
                    w.stale.push_back(WorldFile{header, body});
                break;
            case 'F':
                if (std::optional<host::Fault> f = fault(header)) w.faults.push_back(*f);
                break;
            default: break;
        }
    }
    // Has to wait until all entries are read, because the joined value depends on every one of
    // them.
    confineenv(w.env);
    return w;
}

std::string encodeworld(const World& w) {
    std::string out;
    // A null body writes the header alone; an empty body still gets its newline.
    auto section = [&](char tag, const std::string& header, const std::string* body) {
        if (!out.empty()) out += '\n';
        out += "%%";
        out += tag;
        if (!header.empty()) out += ' ' + header;
        if (body) out += '\n' + *body;
    };
    for (const std::string& a : w.args) section('A', a, nullptr);
    for (const std::string& e : w.env) section('E', e, nullptr);
    for (const std::string& d : w.dirs) section('D', d, nullptr);
    for (const WorldFile& f : w.files) section('O', f.name, &f.bytes);
    if (!w.input.empty()) section('I', "", &w.input);
    // An empty old library is written, since a file without bytes differs from no file; empty
    // input is left out.
    if (w.oldlib) section('L', "", &*w.oldlib);
    for (const WorldFile& f : w.stale) section('W', f.name, &f.bytes);
    for (const host::Fault& f : w.faults) {
        std::string op;
        for (const auto& [word, value] : kOps)
            if (value == f.op) op = word;
        section('F',
                op + " " + (f.name.empty() ? "*" : f.name) + " " + std::to_string(f.nth) + " " +
                    std::to_string(f.times) + " " + std::to_string(f.error) + " " +
                    std::to_string(f.limit),
                nullptr);
    }
    return out;
}

std::vector<std::string> commandwords(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (const std::string& arg : args) {
        std::string word;
        // The unsigned type keeps bytes from 80 hex up out of the test for blanks. An argument's
        // end also ends its word.
        for (unsigned char c : arg) {
            if (c <= 32) {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(c));
            }
        }
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

Options modeloptions(const std::vector<std::string>& words, const std::vector<std::string>& env,
                     std::string_view input) {
    return Model(env, input).run(words);
}

std::string library_name(const std::string& newlib) {
    const std::string name = cut(newlib.empty() ? "NEWLIB" : newlib);
    const size_t slash = name.find_last_of('/');
    const size_t rest = slash == std::string::npos ? 0 : slash + 1;
    const std::string tail = name.substr(rest);
    // A dot in a directory does not count as an extension: "a.b/lib" gives "a.b/lib.P22".
    if (tail.find('.') != std::string::npos) return name;
    // 67 characters of directory, 8 of name and 4 of extension add up to the limit of 79.
    return cut(name.substr(0, rest).substr(0, 67) + tail.substr(0, 8) + ".P22");
}

std::string resolve_name(const std::string& name) {
    std::string done;
    const std::vector<std::string> parts = components(name);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string part = parts[i];
        struct stat st {};
        // An exact match wins without a search. lstat does not follow links, so a link to nowhere
        // counts as present.
        if (!part.empty() && part != "." && part != ".." &&
            ::lstat((done + part).c_str(), &st) != 0) {
            if (DIR* d = ::opendir(done.empty() ? "." : done.c_str())) {
                // Compared by a folding of its own rather than the program's,
                // so that a fault in the program's lookup cannot hide itself.
                const std::string folded = lower(part);
                std::string best;
                while (dirent* e = ::readdir(d)) {
                    std::string entry = e->d_name;
                    // Takes the smallest match in byte order, because readdir promises no order
                    // and the result must not depend on it.
                    if (lower(entry) == folded && (best.empty() || entry < best)) best = entry;
                }
                ::closedir(d);
                if (!best.empty()) part = best;
            }
        }
        // Builds on the spelling found so far, so the next part is looked up in the real
        // directory. A part without a match stays as typed.
        done += part;
        if (i + 1 < parts.size()) done += '/';
    }
    return done;
}

// Works on the text alone and does not look at links: "a/./b/../c" gives "a/c". A ".." at the top
// is dropped, a leading slash is lost, and an empty result becomes ".".
std::string normalpath(const std::string& path) {
    std::vector<std::string> parts;
    for (std::string& part : components(path)) {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out.empty() ? "." : out;
}

}  // namespace fuzzcheck
