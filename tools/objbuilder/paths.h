// Names in UTF-8 on every system: the path of this system for one, and the
// UTF-8 of a path (on Windows a narrow path would be the ANSI code page's).
#pragma once

#include <filesystem>
#include <string>

namespace modules {

inline std::filesystem::path native(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace modules
