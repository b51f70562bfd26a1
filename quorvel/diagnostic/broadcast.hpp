// Row-major index arithmetic shared by the reference operators: flat index to
// coordinates, the broadcast of two shapes aligned at their last axis, the
// flat index a broadcast coordinate reads in a smaller operand, and the
// broadcast sum built from them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-common/error.hpp"

namespace quorvel::diagnostic {

// The coordinates of a flat row-major index, one per axis; what remains above
// the first axis is dropped.
std::vector<std::uint32_t> decode_index(std::uint64_t index, std::span<const std::uint32_t> shape);

// Ranks aligned at the last axis, a missing axis reading as 1; two extents
// that differ with neither 1 fail with "diagnostic broadcast shapes are
// incompatible".
std::expected<std::vector<std::uint32_t>, zur_common::Error> broadcast_shape(std::span<const std::uint32_t> left,
                                                                             std::span<const std::uint32_t> right);

// The flat index in `operand_shape` (rank at most the coordinates' rank) that
// the result coordinates read, an axis of extent 1 always reading index 0.
std::uint64_t broadcast_flat_index(std::span<const std::uint32_t> coordinates,
                                   std::span<const std::uint32_t> operand_shape);

// The broadcast elementwise sum, or the error of `broadcast_shape`.
std::expected<HostTensor, zur_common::Error> add(const HostTensor& left, const HostTensor& right);

}  // namespace quorvel::diagnostic
