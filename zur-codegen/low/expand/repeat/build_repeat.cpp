/*
 * Turns a mid-level repeat into one nested region plus, for every tile, a binding that ties outer
 * shards to the body's argument shards. Structure and in-place checks run first, then the body is
 * expanded, and only then are the tiles bound, with a carried, an invariant and an iterated pass
 * per tile. Body arguments are laid out as carried, then invariant, then iterated, and the passes
 * index them by that order. Binding the carried values also rewrites shard definitions in the
 * shared builder.
 */
#include "zur-codegen/low/expand/repeat/build_repeat.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "zur-codegen/low/expand/buffers/shard_stride.hpp"
#include "zur-codegen/low/expand/buffers/value_shards.hpp"
#include "zur-codegen/low/expand/build_region.hpp"
#include "zur-codegen/low/expand/repeat/body_storage_requirement.hpp"
#include "zur-codegen/low/expand/repeat/value_can_alias.hpp"

namespace zur_codegen::low::expand::repeat {
namespace {

using graph::BlockValueId;
using graph::ShardDefinition;

// The binding passes index arguments, inputs, results and yields without bounds checks, so these
// sizes must hold first. With 2 carried, 1 invariant and 1 iterated input over 5 iterations, the
// operation has 3 inputs and 2 results, the body has 4 arguments and 2 yields, and the iterated
// list holds 5 values.
bool well_formed(const mid::MidOperation& operation, const mid::MidRepeat& repeat) {
  const std::size_t carried = repeat.carried_inputs;
  const std::size_t invariant = repeat.invariant_inputs;
  const auto& body = repeat.body;
  return operation.inputs.size() == carried + invariant && operation.results.size() == carried &&
         body.arguments.size() == carried + invariant + repeat.iterated_inputs.size() &&
         body.yields.size() == carried &&
         std::ranges::all_of(repeat.iterated_inputs, [&](const auto& values) { return values.size() == repeat.count; });
}

// The argument is dead once its new value is produced: the first producer
// of the yield and every later operation leave the argument unread.
bool produced_in_place(mid::MidValueId yield, mid::MidValueId argument, std::span<const mid::MidOperation> body) {
  if (value_can_alias(yield, argument, body)) return true;
  const auto producer = std::ranges::find_if(body, [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.results, yield) != operation.results.end();
  });
  // A yield that no body operation produces, such as a different argument passed through, has no
  // write that could land in this argument's storage.
  if (producer == body.end()) return false;
  // The range starts at the producer itself: if it still read the argument while writing the
  // yield, it could overwrite its own input, and value_can_alias has already found no permission
  // for that.
  return std::none_of(producer, body.end(), [&](const mid::MidOperation& operation) {
    return std::ranges::find(operation.inputs, argument) != operation.inputs.end();
  });
}

std::unexpected<ExpansionError> unknown(mid::MidValueId value) {
  return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
}

// An id beyond the table and a value with an empty shard list both count as missing. The invariant
// and iterated passes report either as UnknownValue instead of skipping the argument on every
// tile.
bool has_shards(const TileGraphBuilder& builder, mid::MidValueId value) {
  return value.index < builder.blocks.size() && !builder.blocks[value.index].empty();
}

void define(TileGraphBuilder& builder, BlockValueId shard, ShardDefinition definition) {
  builder.values[shard.index].definition = std::move(definition);
}

std::expected<void, ExpansionError> bind_carried(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                 const mid::MidRepeat& repeat, std::uint16_t tile,
                                                 graph::BlockRepeatBinding& binding) {
  for (std::size_t k = 0; k < repeat.carried_inputs; ++k) {
    auto argument = buffers::find_local_shard(builder, repeat.body.arguments[k], tile);
    if (!argument) return std::unexpected(std::move(argument).error());
    // The argument need not have a shard on this tile. The binding then has no entry for it, so
    // positions in binding.carried need not equal k.
    if (!*argument) continue;
    const BlockValueId arg = **argument;
    auto initial = buffers::corresponding_shard(builder, operation.inputs[k], arg);
    if (!initial) return std::unexpected(std::move(initial).error());
    auto yield = buffers::corresponding_shard(builder, repeat.body.yields[k], arg);
    if (!yield) return std::unexpected(std::move(yield).error());
    auto result = buffers::corresponding_shard(builder, operation.results[k], arg);
    if (!result) return std::unexpected(std::move(result).error());

    // Argument and result point directly at the initial shard and the yield reaches it through the
    // argument, so what one iteration writes is what the next one reads.
    define(builder, arg, ShardDefinition{ShardDefinition::Alias{*initial}});
    // A body that yields its argument unchanged has one shard for both. Redefining it would make
    // it an alias of itself and lose the link to the initial shard.
    if (*yield != arg) define(builder, *yield, ShardDefinition{ShardDefinition::WritableAlias{arg}});
    define(builder, *result, ShardDefinition{ShardDefinition::Alias{*initial}});
    binding.carried.push_back(graph::RepeatCarried{*initial, arg, *yield, *result});
  }
  return {};
}

std::expected<void, ExpansionError> bind_invariant(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                   const mid::MidRepeat& repeat, std::uint16_t tile,
                                                   graph::BlockRepeatBinding& binding) {
  for (std::size_t i = 0; i < repeat.invariant_inputs; ++i) {
    const std::size_t position = repeat.carried_inputs + i;
    const mid::MidValueId argument = repeat.body.arguments[position];
    if (!has_shards(builder, argument)) return unknown(argument);
    auto found = buffers::find_local_shard(builder, argument, tile);
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) continue;
    const std::optional<BlockValueId> shard = *found;
    auto input = buffers::corresponding_shard(builder, operation.inputs[position], *shard);
    if (!input) return std::unexpected(std::move(input).error());
    binding.invariant.push_back(graph::RepeatInvariant{*input, *shard});
  }
  return {};
}

std::expected<void, ExpansionError> bind_iterated(TileGraphBuilder& builder, const mid::MidRepeat& repeat,
                                                  std::span<const StorageRequirement> requirements, std::uint16_t tile,
                                                  graph::BlockRepeatBinding& binding) {
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    const mid::MidValueId argument = repeat.body.arguments[repeat.carried_inputs + repeat.invariant_inputs + j];
    if (!has_shards(builder, argument)) return unknown(argument);
    auto found = buffers::find_local_shard(builder, argument, tile);
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) continue;
    const std::optional<BlockValueId> shard = *found;

    // The stride stays 0 until every iteration's block has been measured.
    graph::RepeatIterated iterated{{}, *shard, 0, requirements[j].alignment};
    std::optional<std::uint32_t> common;
    bool equal = true;
    for (const mid::MidValueId value : repeat.iterated_inputs[j]) {
      auto block = buffers::corresponding_shard(builder, value, *shard);
      if (!block) return std::unexpected(std::move(block).error());
      auto stride = buffers::shard_stride(builder, *block, requirements[j].alignment, requirements[j].tail_bytes);
      if (!stride) return std::unexpected(std::move(stride).error());
      // Each stride is compared with the one before it, which is enough to prove all of them
      // equal. Strides 96, 96, 128 clear the flag at the third block.
      if (common && *common != *stride) equal = false;
      common = *stride;
      iterated.blocks.push_back(*block);
    }
    // A repeat count of zero gives no blocks and so no stride, which is refused just like unequal
    // strides.
    if (!common || !equal) return std::unexpected(ExpansionError{ExpansionError::InvalidIteratedBlocks{j}});
    iterated.stride = *common;
    binding.iterated.push_back(std::move(iterated));
  }
  return {};
}

}  // namespace

std::expected<void, ExpansionError> build_repeat(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                 std::vector<graph::BlockOperation>& operations) {
  const auto& repeat = std::get<mid::MidRepeat>(operation.kind.value);
  if (!well_formed(operation, repeat)) return std::unexpected(ExpansionError{ExpansionError::InvalidRepeat{}});
  const std::span<const mid::MidOperation> body = repeat.body.operations;
  for (std::size_t k = 0; k < repeat.carried_inputs; ++k) {
    if (!produced_in_place(repeat.body.yields[k], repeat.body.arguments[k], body)) {
      return std::unexpected(ExpansionError{ExpansionError::RepeatRequiresInPlace{k}});
    }
  }
  // The requirements depend on the body alone, so they are computed once for all tiles;
  // requirements[j] belongs to iterated input j.
  std::vector<StorageRequirement> requirements;
  for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
    requirements.push_back(body_storage_requirement(
        repeat.body.arguments[repeat.carried_inputs + repeat.invariant_inputs + j], body));
  }

  // The body is expanded once, whatever the count. This comes before binding, which looks up the
  // shards of the body's values tile by tile.
  auto region = build_region(builder, body, false);
  if (!region) return std::unexpected(std::move(region).error());

  graph::BlockRepeat built{{}, std::move(*region), {}, repeat.count};
  built.bindings.reserve(builder.tile_count);
  for (std::uint16_t tile = 0; tile < builder.tile_count; ++tile) {
    graph::BlockRepeatBinding binding;
    binding.tile = tile;
    if (auto bound = bind_carried(builder, operation, repeat, tile, binding); !bound) return bound;
    if (auto bound = bind_invariant(builder, operation, repeat, tile, binding); !bound) return bound;
    if (auto bound = bind_iterated(builder, repeat, requirements, tile, binding); !bound) return bound;
    // Every tile gets a binding, even one without entries, so bindings[tile] describes that tile.
    built.bindings.push_back(std::move(binding));
  }
  // A repeat that carries nothing has no results, so its provenance names none.
  const std::optional<mid::MidValueId> first_result =
      operation.results.empty() ? std::nullopt : std::optional(operation.results.front());
  built.provenance = graph::WorkProvenance{operation.source, first_result, graph::WorkReason::Repeat};
  operations.push_back(graph::BlockOperation{graph::BlockOperation::Repeat{std::move(built)}});
  return {};
}

}  // namespace zur_codegen::low::expand::repeat
