// What an analysis reports while it counts storage: once per value of the
// program (in value-table order), then once per executed step (in step
// order). Observers are bound at compile time; the null observer ignores
// everything, and analyses without an observer cost nothing extra.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zur-codegen/estimate/memory/memory_usage.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"

namespace zur_codegen::estimate::mid {

// `value`: the value, the index of its storage root, its largest raw bytes on
// one tile, its largest bytes after the access tail and rounding (before
// copies), its copy count, its largest counted bytes, and per program tile its
// raw and its counted bytes (0 on tiles it does not occupy).
// `step`: the step's index in the step list, its operation, how often it runs,
// one live flag per value index (set for live storage roots), the operation's
// scratch, the usage of the busiest tile, and per program tile the step usage
// and the scratch placed there.
template <class O>
concept MemoryObserver =
    requires(O& observer, const zur_codegen::mid::MidValue& value, const zur_codegen::mid::MidOperation& operation,
             std::size_t index, std::uint64_t bytes, std::uint32_t copies, std::span<const std::uint64_t> tile_bytes,
             std::span<const bool> live, memory::MemoryUsage usage,
             std::span<const memory::MemoryUsage> tile_usage) {
      observer.value(value, index, bytes, bytes, copies, bytes, tile_bytes, tile_bytes);
      observer.step(index, operation, bytes, live, usage, usage, tile_usage, tile_usage);
    };

struct NullObserver {
  void value(const zur_codegen::mid::MidValue&, std::size_t, std::uint64_t, std::uint64_t, std::uint32_t,
             std::uint64_t, std::span<const std::uint64_t>, std::span<const std::uint64_t>) {}
  void step(std::size_t, const zur_codegen::mid::MidOperation&, std::uint64_t, std::span<const bool>,
            memory::MemoryUsage, memory::MemoryUsage, std::span<const memory::MemoryUsage>,
            std::span<const memory::MemoryUsage>) {}
};

static_assert(MemoryObserver<NullObserver>);

}  // namespace zur_codegen::estimate::mid
