// The physical tile of every tile image of an application, in image order:
// the ids the device's debug operations take.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// Errors: the integer conversion's, for an id beyond 16 bits.
std::expected<std::vector<std::uint16_t>, zur_common::Error> physical_tile_ids(
    const zur_package::Application& application);

}  // namespace quorvel
