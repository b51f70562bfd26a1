// A cycle sample: the runtime stores the tile's cycle counter at an address.
// Inside a repeat body with sampled steps the sample is conditional on a
// frame slot that is nonzero in the first iteration only, so a profile
// counts one iteration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"

namespace zur_codegen::emit {

// Unconditional without `flag_slot`.
std::expected<void, CodegenError> emit_cycle_sample(Emission& emission, std::uint32_t address,
                                                    std::optional<std::uint32_t> flag_slot);

}  // namespace zur_codegen::emit
