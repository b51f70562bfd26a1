// Small readers of the output bindings: how many tiles hold the graph
// output, and the 32-bit counters of a profile output (one per slice).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// The distinct tiles of the "output.0" binding's slices. Errors: those of
// `output_binding`, and "binding tile count exceeds u16" over the conversion
// failure.
std::expected<std::uint16_t, zur_common::Error> binding_tile_count(std::span<const zur_package::Binding> outputs);

// One little-endian value per slice of the named binding, in slice order
// (none without slices). Errors: those of `output_binding`, "profile binding
// {} contains a non-u32 slice", "profile offset overflow", "profile binding {}
// exceeds host output".
std::expected<std::vector<std::uint32_t>, zur_common::Error> binding_u32_values(
    std::span<const zur_package::Binding> outputs, std::span<const std::uint8_t> image, std::string_view name);

}  // namespace quorvel
