// Computes the plan of a layout or precision conversion into one destination
// shard: which destination bytes to zero, and whether the sources are copied
// straight into the destination or into a padding-free row-major staging
// buffer (rearranged by a kernel where one exists, else packed by copies).
// Copying straight in is chosen for word-aligned sources already in the
// destination's element order, and otherwise only when the copy fragments
// cost strictly less than packing.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/low/copy/copy_plan.hpp"
#include "zur-codegen/low/expand/cache/plan_request.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::low::expand::cache {

// Cycles per copy fragment of a direct conversion.
inline constexpr std::uint64_t kFragmentCycles = 160;

// The traversal, span walk and uncovered-byte errors; Overflow when the
// destination holds 2^32 bytes or more.
std::expected<copy::CopyPlan, storage::StorageError> compute_copy_plan(const PlanRequest& request);

}  // namespace zur_codegen::low::expand::cache
