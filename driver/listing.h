// The module listing: one line per module written, the column header again
// before every 60th line.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/entry.h"
#include "zorbunit/objformat.h"

namespace driver {

/// The column header of the listing.
inline constexpr std::string_view kColumnHeader =
    "      nr  kind      name          object date       version   ";

/// Prints the listing line of module `number`.
void listline(const zorbunit::ModuleHead& head, const CatalogueEntry& entry, uint16_t number);

/// Clears the listing line counter for a new run.
void reset_listing();

}  // namespace driver
