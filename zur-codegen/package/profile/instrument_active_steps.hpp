// The profile of a tile with work of its own, over one work list and the
// finalized steps lowered from it: a run of equal items is one step, a
// repeat body is measured in its first iteration (its steps one level deeper
// than any before them) and the remaining iterations form one extra step.
// Each step's first tile step gets the start sample of its counter; the
// list's last tile step gets the sample at which whatever follows begins.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/profile/profile_step.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile {

// Appends the list's steps to `profile` (the tile's steps so far) and sets
// the sample fields of `steps`, recursing into repeat bodies. Invalid "repeat
// profile work does not match finalized steps" when the two lists differ in
// length; the errors of `profile_step` and of the sample addresses.
std::expected<void, PackageBuildError> instrument_active_steps(const ProfileStepSource& source,
                                                               std::span<const low::TileWork> work,
                                                               std::vector<tile::TileStep>& steps, std::uint32_t base,
                                                               std::vector<zur_package::ProfileStep>& profile);

}  // namespace zur_codegen::package::profile
