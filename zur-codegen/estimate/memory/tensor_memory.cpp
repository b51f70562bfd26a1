/*
 * Sizes a tensor by its largest shard and files the bytes under its memory class. The overloads
 * that take a tensor resolve its layout and pass the result on, so callers already holding a
 * resolution skip that work.
 */
#include "zur-codegen/estimate/memory/tensor_memory.hpp"

#include <limits>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::memory {

std::uint64_t maximum_shard_bytes(const zur_codegen::mid::layout::TensorType& tensor) {
  return maximum_shard_bytes(tensor.format, tensor.format.layout.resolve(tensor.shape));
}

std::uint64_t maximum_shard_bytes(const zur_codegen::mid::layout::TensorFormat& format, const Resolution& resolved) {
  if (!resolved) return std::numeric_limits<std::uint64_t>::max();
  // Saturates, because a wrapped product would look like a small shard.
  return zur_common::saturating_mul<std::uint64_t>(resolved->maximum_tile_elements(), format.precision.element_size());
}

MemoryUsage tensor_memory(const zur_codegen::mid::layout::TensorType& tensor) {
  return tensor_memory(tensor.format, tensor.format.layout.resolve(tensor.shape));
}

MemoryUsage tensor_memory(const zur_codegen::mid::layout::TensorFormat& format, const Resolution& resolved) {
  const std::uint64_t bytes = maximum_shard_bytes(format, resolved);
  // The braces fill `standard` first, then `interleaved`.
  if (format.layout.memory_class == zur_codegen::mid::layout::MemoryClass::Zur21Interleaved) return {0, bytes};
  return {bytes, 0};
}

}  // namespace zur_codegen::estimate::memory
