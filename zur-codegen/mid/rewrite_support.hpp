// Small building blocks shared by the fusion rewrites of the mid-level
// program: pricing one operation, counting readers and the plain re-tiling
// conversion a rewrite inserts when it changes where a value lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"

namespace zur_codegen::mid::rewrite {

// The sum, present only when both parts are (saturating).
std::optional<std::uint64_t> plus(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);

// The operation's cycles as the cost arithmetic prices it, if it can.
std::optional<std::uint64_t> cycles_of(const MidOperation& operation, std::span<const MidValue> values);

// How many operations of the list read `value`.
std::size_t reader_count(std::span<const MidOperation> operations, MidValueId value);

// A `DirectRetile` conversion from `from` into `to`, both operands whole and
// complete, not yet priced.
MidOperation direct_retile(std::optional<graph::OperationId> source, const MidValue& from, const MidValue& to);

}  // namespace zur_codegen::mid::rewrite
