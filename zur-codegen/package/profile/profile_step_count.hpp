// How many profile steps a work list yields, without instrumenting anything:
// what the sample area and the "profile.cycles" slices are sized by, so it
// must agree with the steps instrumentation produces.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::package::profile {

// An item counts one step unless it merges with the item before it; a
// repeat counts its body's steps plus one remainder step when it runs two
// iterations or more. The tile's counters are this plus one.
std::uint64_t profile_step_count(const low::LowProgram& program, std::span<const low::TileWork> work);

// The steps of a tile that runs no work of its own.
std::uint64_t inactive_profile_step_count(const low::LowProgram& program);

}  // namespace zur_codegen::package::profile
