// The output binding "profile.cycles" through which the host reads every
// profiled tile's counters back: one slice per physical tile with profile
// steps, in ascending physical order, each holding the tile's counters from
// the sample base, laid end to end in the host's bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile {

// `tiles[p]` is the logical tile physical tile p runs. Precision "u32", shape
// [total counters]; a tile of s steps gets 4 x (s + 1) bytes at `base`, a tile
// without steps no slice. `Integer` when a counter count or a physical id
// does not fit u32; Invalid "profile binding offset overflow" and "profile
// binding sample count overflow".
std::expected<zur_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& program,
                                                                      std::span<const std::uint16_t> tiles,
                                                                      std::uint32_t base);

}  // namespace zur_codegen::package::profile
