// Copy chains and copy batches of a mid-level region: `compose` folds a chain
// of copies (and conversions) whose intermediates nobody else reads into the
// last copy of the chain; the prefix functions count how many leading copies
// (or sums) touch disjoint storage and may therefore be issued together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::mid::copy {

// Rewrites `operations` (one region's list) in place: a copy or conversion
// whose single input is read by it alone and was made by the copy or
// conversion just before it (no compute, sum, operator or repeat between)
// absorbs that producer, when the element types agree and the two mappings
// compose. `outputs` count as reads. Never fails.
void compose(std::vector<MidOperation>& operations, std::span<const MidValue> values,
             std::span<const MidValueId> outputs);

// The number of leading `Copy` primitives of `operations` that read no
// storage an earlier one of them writes and write no storage an earlier one
// reads or writes. `keys[v]` names the storage of value v; with
// `stop_at_source_change` the prefix also ends where the source graph
// operation changes.
std::size_t independent_copy_prefix(std::span<const MidOperation> operations, bool stop_at_source_change,
                                    std::span<const std::uint32_t> keys);

// The same for leading `Sum` primitives.
std::size_t independent_sum_prefix(std::span<const MidOperation> operations, bool stop_at_source_change,
                                   std::span<const std::uint32_t> keys);

}  // namespace zur_codegen::mid::copy
