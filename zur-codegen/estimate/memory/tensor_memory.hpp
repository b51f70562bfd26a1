// The per-tile size of a tensor: the bytes of its largest shard (padding
// included), and those bytes counted in the figure of the tensor's memory
// class. A layout that does not resolve is as large as a u64 allows, which
// every memory bound rejects.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/estimate/memory/memory_usage.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/resolved/resolved_layout.hpp"

namespace zur_codegen::estimate::memory {

// The resolution of a tensor's layout against its shape, as `Layout::resolve` answers.
using Resolution = std::expected<zur_codegen::mid::resolved::ResolvedLayout, zur_codegen::mid::layout::LayoutError>;

// The most bytes any tile holds of the tensor; 2^64 - 1 when its layout does not resolve.
std::uint64_t maximum_shard_bytes(const zur_codegen::mid::layout::TensorType& tensor);
// The same for a tensor in `format` whose layout has been resolved already.
std::uint64_t maximum_shard_bytes(const zur_codegen::mid::layout::TensorFormat& format, const Resolution& resolved);

// The largest shard in `standard` or `interleaved` by the tensor's memory class, 0 in the other.
MemoryUsage tensor_memory(const zur_codegen::mid::layout::TensorType& tensor);
MemoryUsage tensor_memory(const zur_codegen::mid::layout::TensorFormat& format, const Resolution& resolved);

}  // namespace zur_codegen::estimate::memory
