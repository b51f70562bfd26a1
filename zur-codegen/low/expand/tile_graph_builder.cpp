/*
 * Prepares the tables an expansion starts from: it finds which values a program mentions, cuts
 * their layouts into per-tile extents, and appends the resulting shards to the builder. Two walks
 * over the nested operations come first, one for values that must keep their own storage and one
 * for used values, which also catches ids outside the program. Cutting then runs in parallel
 * without changing the builder, and pushing runs serially, because a shard's id is the table's
 * size at that moment.
 */
#include "zur-codegen/low/expand/tile_graph_builder.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::low::expand {
namespace {

namespace layout = mid::layout;

// Marks the values a program mentions; the first id outside the program is kept.
class UsedValues {
 public:
  explicit UsedValues(std::size_t value_count) : used_(value_count, false) {}

  void mark(mid::MidValueId id) {
    // An id outside the program does not stop the walk; create asks for it afterwards and refuses
    // the program before any value is cut.
    if (id.index < used_.size()) {
      used_[id.index] = true;
    } else if (!unknown_) {
      unknown_ = id;
    }
  }

  void mark_operations(const std::vector<mid::MidOperation>& operations) {
    for (const mid::MidOperation& operation : operations) mark_operation(operation);
  }

  // The index is not checked, so it must stay below the value count given to the constructor.
  bool used(std::size_t index) const { return used_[index]; }
  std::optional<mid::MidValueId> unknown() const { return unknown_; }

 private:
  void mark_all(const std::vector<mid::MidValueId>& ids) {
    for (const mid::MidValueId id : ids) mark(id);
  }

  void mark_operation(const mid::MidOperation& operation) {
    mark_all(operation.inputs);
    mark_all(operation.results);
    if (const auto* op = std::get_if<mid::OperatorOperation>(&operation.kind.value)) {
      // A deferred input names a producer and a source value. Marking both gives them shards even
      // if no input or result list mentions them.
      for (const auto& deferred : op->deferred_inputs) {
        if (!deferred) continue;
        mark(deferred->producer);
        mark(deferred->source);
      }
    } else if (const auto* repeat = std::get_if<mid::MidRepeat>(&operation.kind.value)) {
      for (const auto& iterated : repeat->iterated_inputs) mark_all(iterated);
      mark_all(repeat->body.arguments);
      mark_all(repeat->body.yields);
      // The recursion reaches nested repeats, so a value mentioned only inside an inner body also
      // gets its shards.
      mark_operations(repeat->body.operations);
    }
  }

  std::vector<bool> used_;
  std::optional<mid::MidValueId> unknown_;
};

UsedValues used_values(const mid::MidProgram& program) {
  UsedValues used(program.values.size());
  // Inputs come first, then outputs, then operations; with several unknown ids, this order decides
  // which one is reported.
  for (const mid::MidInput& input : program.inputs) used.mark(input.value);
  for (const mid::MidValueId output : program.outputs) used.mark(output);
  used.mark_operations(program.operations);
  return used;
}

// Program outputs and, at any repeat depth, every value a repeat binds: its
// inputs, results, iterated values, body arguments and yields.
void mark_own_storage(const std::vector<mid::MidOperation>& operations, std::vector<bool>& own) {
  const auto mark = [&](mid::MidValueId id) {
    // This walk runs before create checks for unknown ids, so an id outside the program must be
    // skipped here rather than written past the end.
    if (id.index < own.size()) own[id.index] = true;
  };
  for (const mid::MidOperation& operation : operations) {
    const auto* repeat = std::get_if<mid::MidRepeat>(&operation.kind.value);
    if (repeat == nullptr) continue;
    for (const mid::MidValueId id : operation.inputs) mark(id);
    for (const mid::MidValueId id : operation.results) mark(id);
    for (const auto& iterated : repeat->iterated_inputs) {
      for (const mid::MidValueId id : iterated) mark(id);
    }
    for (const mid::MidValueId id : repeat->body.arguments) mark(id);
    for (const mid::MidValueId id : repeat->body.yields) mark(id);
    mark_own_storage(repeat->body.operations, own);
  }
}

std::vector<bool> own_storage_values(const mid::MidProgram& program) {
  std::vector<bool> own(program.values.size(), false);
  for (const mid::MidValueId output : program.outputs) {
    if (output.index < own.size()) own[output.index] = true;
  }
  mark_own_storage(program.operations, own);
  return own;
}

std::unexpected<ExpansionError> layout_error(layout::LayoutError error) {
  return std::unexpected(ExpansionError{ExpansionError::Layout{std::move(error)}});
}

using ShardEntries = std::vector<std::pair<std::uint16_t, std::vector<layout::ShardExtent>>>;

// The layout tiles and extents of one value's shards, or the first layout
// error its shards meet.
std::expected<ShardEntries, ExpansionError> value_shard_entries(const mid::MidValue& value, std::uint16_t tile_count) {
  const layout::Layout& value_layout = value.tensor_type.format.layout;
  const std::uint16_t declared = value_layout.tiling.tile_count;
  if (declared == 0) return layout_error({layout::LayoutError::EmptyTileGroup{}});
  // Rotation wraps at the program's tile count, so a larger layout could put two of its tiles on
  // one. A layout of 8 tiles in a program of 4 fails with TileCapacity{8, 4}.
  if (declared > tile_count) return layout_error({layout::LayoutError::TileCapacity{declared, tile_count}});
  auto entries = value_layout.shard_extents(value.tensor_type.shape);
  if (!entries) return layout_error(std::move(entries.error()));
  return std::move(*entries);
}

// Pushes the shards of one value and returns their ids.
std::expected<std::vector<graph::BlockValueId>, ExpansionError> push_value_shards(TileGraphBuilder& builder,
                                                                                  const mid::MidValue& value,
                                                                                  ShardEntries entries) {
  std::vector<graph::BlockValueId> ids;
  ids.reserve(entries.size());
  for (auto& [layout_tile, extents] : entries) {
    // Both terms are 16-bit; their sum needs 17.
    const std::uint32_t rotated = std::uint32_t{layout_tile} + std::uint32_t{value.tile_offset};
    // With 4 tiles, layout tile 3 and offset 2 give 5 % 4 = 1. The count is nonzero because create
    // refuses a program without tiles, and the remainder is below it, so the narrowing loses
    // nothing.
    const auto tile = static_cast<std::uint16_t>(rotated % builder.tile_count);
    auto id = builder.push_shard(
        graph::BlockValue{value.tensor_type, std::move(extents), {graph::ShardDefinition::Value{value.id}}, {}, tile});
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

std::expected<TileGraphBuilder, ExpansionError> TileGraphBuilder::create(const mid::MidProgram& program) {
  if (program.tile_count == 0) return std::unexpected(ExpansionError{ExpansionError::EmptyTileGroup{}});
  TileGraphBuilder builder;
  builder.cache = std::make_shared<cache::ExpansionCache>();
  builder.tile_count = program.tile_count;
  builder.storage_groups.reserve(program.values.size());
  for (const mid::MidValue& value : program.values) builder.storage_groups.push_back(value.storage_group.index);
  // Values that nothing mentions keep an empty list, which the repeat binding treats as missing.
  builder.blocks.resize(program.values.size());
  builder.own_storage = own_storage_values(program);

  const UsedValues used = used_values(program);
  if (const auto unknown = used.unknown()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{*unknown}});
  }
  // Every value's shards are cut side by side, then pushed in value order,
  // so ids and the first error are those of one loop over the values.
  std::vector<std::size_t> used_indices;
  for (std::size_t index = 0; index < program.values.size(); ++index) {
    if (used.used(index)) used_indices.push_back(index);
  }
  // Wrapped, so that every value's outcome is kept, failures included.
  struct Cut {
    std::expected<ShardEntries, ExpansionError> entries;
  };
  // Each task reads one value and the tile count and returns its own result, so the tasks write
  // nothing they share.
  std::vector<Cut> cut = zur_common::parallel_map(used_indices.size(), [&](std::size_t i) {
    return Cut{value_shard_entries(program.values[used_indices[i]], builder.tile_count)};
  });
  std::size_t shard_count = 0;
  // A failed cut counts as zero. The sum is only used to reserve space, and the loop below returns
  // the failure.
  for (const Cut& value : cut) shard_count += value.entries ? value.entries->size() : 0;
  builder.values.reserve(shard_count);
  for (std::size_t i = 0; i < used_indices.size(); ++i) {
    // If values 3 and 7 both fail to cut, the error of 3 is returned, and the local builder with
    // the shards pushed so far is dropped.
    if (!cut[i].entries) return std::unexpected(std::move(cut[i].entries).error());
    const std::size_t index = used_indices[i];
    auto ids = push_value_shards(builder, program.values[index], std::move(*cut[i].entries));
    if (!ids) return std::unexpected(std::move(ids.error()));
    builder.blocks[index] = std::move(*ids);
  }
  return builder;
}

std::expected<graph::BlockValueId, ExpansionError> TileGraphBuilder::push_shard(graph::BlockValue value) {
  // The table's size is the next index. With 4294967295 entries the last id, 4294967295, is still
  // handed out; with one entry more the push is refused.
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  }
  const graph::BlockValueId id{static_cast<std::uint32_t>(values.size())};
  value.id = id;
  values.push_back(std::move(value));
  return id;
}

}  // namespace zur_codegen::low::expand
