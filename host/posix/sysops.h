// The system's own name, directory and lock operations, which the system
// services hand on to; nothing else calls them.
#pragma once

#include <cstdint>
#include <string>

namespace host::sys {

/// Each as the Services operation of the same name describes it
/// (host/services.h).
std::string find(const std::string& dir, const std::string& component, int& error);
uint16_t remove(const std::string& name);
uint16_t rename(const std::string& from, const std::string& to);
int lock(const std::string& dir);

}  // namespace host::sys
