/*
 * Reads a directory tree into memory, writes it back, and names the entries in which two such
 * trees differ. A tree holds whole file contents, so one snapshot can rebuild the directory or be
 * compared with a later one. Names are relative to the root, which lets trees taken under
 * different roots be compared.
 */
#include "support/tree.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace fs = std::filesystem;

namespace testenv {

namespace {

std::string readfile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

Tree snapshot(const fs::path& root) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Named with "/" on every system, as the jobs name them.
        const std::string rel = e.path().lexically_relative(root).generic_string();
        if (e.is_directory())
            t.dirs.insert(rel);
        else
            t.files[rel] = readfile(e.path());
    }
    return t;
}

void restore(const fs::path& root, const Tree& t) {
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    // Directories come first, because opening an ofstream does not create missing parents.
    for (const std::string& d : t.dirs) fs::create_directories(root / d);
    for (const auto& [name, bytes] : t.files) {
        std::ofstream f(root / name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

std::string differences(const Tree& a, const Tree& b) {
    std::set<std::string> names;
    // Looking both ways finds entries missing on either side; the set names a changed file once,
    // though both passes meet it.
    for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (const auto& [name, bytes] : x->files) {
            auto other = y->files.find(name);
            if (other == y->files.end() || other->second != bytes) names.insert(name);
        }
        for (const std::string& d : x->dirs)
            if (!y->dirs.contains(d)) names.insert(d + "/");
    }
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace testenv
