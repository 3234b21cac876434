// Texts with a declared maximum length: an assignment that would exceed it
// keeps the first characters, without a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorbunit {

/// Longest file name, option word or directory text.
inline constexpr size_t kTextMax = 79;

/// The first `max` characters of `s`.
inline std::string cut(std::string_view s, size_t max = kTextMax) {
    return std::string(s.substr(0, max));
}

/// `s` with the letters A to Z replaced by their lower-case letters.
inline std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

/// `s` left-aligned in `width` columns (a longer text is left whole).
inline std::string padright(std::string_view s, size_t width) {
    std::string out(s);
    if (out.size() < width) out.resize(width, ' ');
    return out;
}

/// `s` right-aligned in `width` columns (a longer text is left whole).
inline std::string padleft(std::string_view s, size_t width) {
    std::string out(s.size() < width ? width - s.size() : 0, ' ');
    return out.append(s);
}

/// Whether `s` begins with `prefix`, case counting.
inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace zorbunit
