// The planner memory profile's record of one analysis: every value of the
// analysed program with its per-tile bytes, and every executed step with the
// storage live at it. `Timeline` is the observer that records them while the
// mid-program analysis runs; names are filled in afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/estimate/memory/memory_usage.hpp"
#include "zur-codegen/estimate/mid/memory_observer.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"

namespace zur_common::json {
class Writer;
}

namespace zur_codegen::estimate::memory_profile {

struct Value {
  std::uint32_t id = 0;
  // The graph value the mid value comes from.
  std::uint32_t origin = 0;
  // The value standing for its alias group; values sharing storage share it.
  std::uint64_t root = 0;
  std::string name;
  std::string group;
  std::vector<std::uint32_t> shape;
  // Debug texts of the precision and the layout.
  std::string precision;
  std::string layout;
  // "Zur21Standard" or "Zur21Interleaved".
  std::string memory_class;
  std::uint32_t storage_group = 0;
  std::uint64_t shard_bytes = 0;
  // One copy, after alignment.
  std::uint64_t aligned_bytes = 0;
  std::uint32_t copies = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> tile_shards;
  std::vector<std::uint64_t> tile_bytes;
};

struct Step {
  std::uint64_t index = 0;
  // The graph operation the step comes from.
  std::optional<std::uint32_t> source;
  std::string operation;
  std::uint64_t execution_count = 0;
  // Live root indices, ascending.
  std::vector<std::uint64_t> live;
  memory::MemoryUsage scratch;
  // The busiest tile's usage.
  memory::MemoryUsage usage;
  std::vector<memory::MemoryUsage> tile_usage;
  std::vector<memory::MemoryUsage> tile_scratch;
  // Every live root's largest bytes summed over all tiles' worst case, plus scratch.
  memory::MemoryUsage coarse_usage;
};

// The observer: one `Value` per reported value (names left empty), one `Step`
// per reported step. Values must all arrive before the first step, as the
// analysis reports them.
struct Timeline {
  std::vector<Value> values;
  std::vector<Step> steps;

  void value(const zur_codegen::mid::MidValue& value, std::size_t root, std::uint64_t shard_bytes,
             std::uint64_t aligned_bytes, std::uint32_t copies, std::uint64_t bytes,
             std::span<const std::uint64_t> tile_shards, std::span<const std::uint64_t> tile_bytes);
  void step(std::size_t index, const zur_codegen::mid::MidOperation& operation, std::uint64_t execution_count,
            std::span<const bool> live, memory::MemoryUsage scratch, memory::MemoryUsage usage,
            std::span<const memory::MemoryUsage> tile_usage, std::span<const memory::MemoryUsage> tile_scratch);

 private:
  // Per root index, the largest bytes of its values and whether the first of
  // them is interleaved; built at the first step.
  struct RootBytes {
    std::uint64_t bytes = 0;
    bool interleaved = false;
    bool seen = false;
  };
  std::vector<RootBytes> roots_;
};

static_assert(mid::MemoryObserver<Timeline>);

// What a step runs: "Operator", "Convert {strategy}", "Repeat {count}
// boundary", a compute step's kernel or another primitive, in debug form.
std::string operation_text(const zur_codegen::mid::MidOperation& operation);

void write_json(zur_common::json::Writer& w, const Value& value);
// Per-tile usages as [standard, interleaved] pairs.
void write_json(zur_common::json::Writer& w, const Step& step);
// {"values":[..],"steps":[..]}
void write_json(zur_common::json::Writer& w, const Timeline& timeline);

}  // namespace zur_codegen::estimate::memory_profile
