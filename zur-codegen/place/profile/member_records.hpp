// The records of one allocation request of a tile: one per member (an alias
// group, or one iteration's block of a repeat input) at its placed address,
// each followed by a "Repeat stride padding" record when it ends short of the
// next member's address or of the request's end.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/profile/profile_error.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/allocation_request.hpp"
#include "zur-codegen/place/profile/labels.hpp"
#include "zur-codegen/place/profile/profile.hpp"

namespace zur_codegen::place::profile {

// Every shard of a program input with the first input that lists it.
using InputsByShard = std::map<low::graph::BlockValueId, const low::graph::ProgramInput*>;

InputsByShard inputs_by_shard(const low::graph::TileGraph& graph);

// Appends the request's records to `out`. Placement when a group cannot be
// sized or an end passes 2^32 - 1, Storage when a payload cannot be sized,
// Invalid for a member without an address or a mid-level value outside the
// graph's table.
std::expected<void, ProfileError> member_records(
    const low::LowProgram& program, const AllocationAnalysis& analysis, const InputsByShard& inputs,
    const std::map<low::graph::BlockValueId, std::uint32_t>& addresses, const AllocationRequest& request,
    Labels& labels, std::vector<Allocation>& out);

}  // namespace zur_codegen::place::profile
