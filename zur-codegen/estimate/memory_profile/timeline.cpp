/*
 * Records what the memory analysis reports and writes it as JSON. `value` appends one entry per
 * reported value. The first `step` call condenses those entries into a private table indexed by
 * root, and each step then adds up its coarse usage from that table. The table is left out of the
 * JSON, and names stay empty here until a caller fills them in.
 */
#include "zur-codegen/estimate/memory_profile/timeline.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "zur-codegen/estimate/memory/memory_json.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::estimate::memory_profile {

namespace {

namespace zm = zur_codegen::mid;
using zur_common::saturating_add;

// These texts go into the JSON, and `step` also compares against the interleaved one to tell the
// classes apart, so `value` has to store exactly these constants.
constexpr const char* kStandard = "Zur21Standard";
constexpr const char* kInterleaved = "Zur21Interleaved";

// The pairs carry no keys, so the order of the two numbers is what tells the classes apart.
void write_pairs(zur_common::json::Writer& w, const std::vector<memory::MemoryUsage>& usages) {
  w.begin_array();
  for (const memory::MemoryUsage& usage : usages) {
    w.begin_array();
    w.unsigned_integer(usage.standard);
    w.unsigned_integer(usage.interleaved);
    w.end_array();
  }
  w.end_array();
}

}  // namespace

std::string operation_text(const zm::MidOperation& operation) {
  // The branch is chosen at compile time for each kind of operation. A kind not named here reaches
  // the `compute` test, so it needs a `value` variant that can hold a `Compute` for this to build.
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, zm::OperatorOperation>) {
          return "Operator";
        } else if constexpr (std::is_same_v<Kind, zm::op::ConversionPlan>) {
          return "Convert " + zur_common::debug_string(kind.strategy);
        } else if constexpr (std::is_same_v<Kind, zm::MidRepeat>) {
          return fmt::format("Repeat {} boundary", kind.count);
        } else if (const auto* compute = std::get_if<zm::primitive::Primitive::Compute>(&kind.value)) {
          // A compute step is named by its kernel alone; other primitives print in full.
          return zur_common::debug_string(compute->kernel);
        } else {
          return zur_common::debug_string(kind);
        }
      },
      operation.kind.value);
}

void Timeline::value(const zm::MidValue& value, std::size_t root, std::uint64_t shard_bytes,
                     std::uint64_t aligned_bytes, std::uint32_t copies, std::uint64_t bytes,
                     std::span<const std::uint64_t> tile_shards, std::span<const std::uint64_t> tile_bytes) {
  const auto& type = value.tensor_type;
  const bool interleaved = type.format.layout.memory_class == zm::layout::MemoryClass::Zur21Interleaved;
  // The tile spans are copied into vectors, so the caller's buffers only need to last for this
  // call.
  values.push_back(Value{.id = value.id.index,
                         .origin = value.origin.index,
                         .root = root,
                         .name = {},
                         .group = {},
                         .shape = type.shape.dims,
                         .precision = zur_common::debug_string(type.format.precision),
                         .layout = zur_common::debug_string(type.format.layout),
                         .memory_class = interleaved ? kInterleaved : kStandard,
                         .storage_group = value.storage_group.index,
                         .shard_bytes = shard_bytes,
                         .aligned_bytes = aligned_bytes,
                         .copies = copies,
                         .bytes = bytes,
                         .tile_shards = {tile_shards.begin(), tile_shards.end()},
                         .tile_bytes = {tile_bytes.begin(), tile_bytes.end()}});
}

void Timeline::step(std::size_t index, const zm::MidOperation& operation, std::uint64_t execution_count,
                    std::span<const bool> live, memory::MemoryUsage scratch, memory::MemoryUsage usage,
                    std::span<const memory::MemoryUsage> tile_usage, std::span<const memory::MemoryUsage> tile_scratch) {
  // Built once, from the values known at this moment; a value reported later would add nothing to
  // any coarse usage. With no values the table stays empty and the loop below adds no bytes.
  if (roots_.empty()) {
    roots_.resize(values.size());
    for (const Value& value : values) {
      // The table has one slot per value, so a root index past the end is skipped rather than
      // written out of bounds.
      if (value.root >= roots_.size()) continue;
      RootBytes& root = roots_[value.root];
      // The class comes from the first value of the root, so this test must run before `seen` is
      // set.
      if (!root.seen) root.interleaved = value.memory_class == kInterleaved;
      root.seen = true;
      // Values of one root share storage, so the largest counts and not the sum: 64 and 96 bytes
      // give 96.
      root.bytes = std::max(root.bytes, value.bytes);
    }
  }

  // `coarse_usage` starts as the scratch, and the loop below adds the live roots to it.
  Step recorded{.index = index,
                .source = operation.source ? std::optional<std::uint32_t>(operation.source->index) : std::nullopt,
                .operation = operation_text(operation),
                .execution_count = execution_count,
                .live = {},
                .scratch = scratch,
                .usage = usage,
                .tile_usage = {tile_usage.begin(), tile_usage.end()},
                .tile_scratch = {tile_scratch.begin(), tile_scratch.end()},
                .coarse_usage = scratch};
  // Walking the flags in index order keeps `live` ascending. With flags {true, false, true}, root
  // 0 at 100 standard bytes, root 2 at 40 interleaved and scratch {8, 0}, `live` is [0, 2] and the
  // coarse usage {108, 40}.
  for (std::size_t root = 0; root < live.size(); ++root) {
    if (!live[root]) continue;
    recorded.live.push_back(root);
    // A live root that no recorded value names stays listed but adds no bytes.
    if (root >= roots_.size() || !roots_[root].seen) continue;
    std::uint64_t& field = roots_[root].interleaved ? recorded.coarse_usage.interleaved : recorded.coarse_usage.standard;
    // Saturates, so an enormous value holds the sum at the maximum instead of wrapping it.
    field = saturating_add(field, roots_[root].bytes);
  }
  steps.push_back(std::move(recorded));
}

void write_json(zur_common::json::Writer& w, const Value& value) {
  w.begin_object();
  w.field("id", value.id);
  w.field("origin", value.origin);
  w.field("root", value.root);
  w.field("name", value.name);
  w.field("group", value.group);
  w.field("shape", value.shape);
  w.field("precision", value.precision);
  w.field("layout", value.layout);
  // A recorded value has no layout error to report, so the key is written with a constant null.
  w.key("layout_error");
  w.null();
  w.field("class", value.memory_class);
  w.field("storage_group", value.storage_group);
  w.field("shard_bytes", value.shard_bytes);
  w.field("aligned_bytes", value.aligned_bytes);
  w.field("copies", value.copies);
  w.field("bytes", value.bytes);
  w.field("tile_shards", value.tile_shards);
  w.field("tile_bytes", value.tile_bytes);
  w.end_object();
}

void write_json(zur_common::json::Writer& w, const Step& step) {
  w.begin_object();
  w.field("index", step.index);
  w.field("source", step.source);
  w.field("operation", step.operation);
  w.field("execution_count", step.execution_count);
  w.field("live", step.live);
  w.field("scratch", step.scratch);
  w.field("usage", step.usage);
  w.key("tile_usage");
  write_pairs(w, step.tile_usage);
  w.key("tile_scratch");
  write_pairs(w, step.tile_scratch);
  w.field("coarse_usage", step.coarse_usage);
  w.end_object();
}

void write_json(zur_common::json::Writer& w, const Timeline& timeline) {
  w.begin_object();
  w.field("values", timeline.values);
  w.field("steps", timeline.steps);
  w.end_object();
}

}  // namespace zur_codegen::estimate::memory_profile
