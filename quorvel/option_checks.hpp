// The combinations of options that the parser cannot express: workload-only
// options, nonzero counts and overflows. They are checked in one fixed order,
// and the first failing check alone decides the run's error.
#pragma once

#include <cstdint>
#include <expected>

#include "quorvel/arguments.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> check_options(const Arguments& arguments);

// The "--tiles" value as a 16-bit tile count: "tile count exceeds u16" over
// the integer conversion error when it does not fit.
std::expected<std::uint16_t, zur_common::Error> tile_count(const Arguments& arguments);

// The hidden width of the MLP benchmark: "--mlp-hidden-dim" when given, SigLIP's
// 4304 for the canonical 1152-wide model, otherwise four times "--mlp-dim"
// ("MLP dimension overflow" when that leaves 32 bits).
std::expected<std::uint32_t, zur_common::Error> mlp_hidden_width(const Arguments& arguments);

}  // namespace quorvel
