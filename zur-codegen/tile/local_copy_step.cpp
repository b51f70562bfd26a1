/*
 * Builds the compute step for one copy in two stages. First both shards must have a placed address
 * that holds the offset, and `local_copy_call` must find a routine; otherwise the copy is refused
 * as a whole. Then `copy_address` settles each end separately, so one end may follow a repeat
 * pointer while the other stays absolute.
 */
#include "zur-codegen/tile/local_copy_step.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zur-codegen/tile/local_copy_call.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::tile {
namespace {

using low::graph::BlockValueId;
using Copy = low::copy::CopyOperation<BlockValueId>;

// The placed address plus the offset, when both exist within 32 bits.
std::optional<std::uint32_t> placed_plus(const std::map<BlockValueId, std::uint32_t>& placed, BlockValueId shard,
                                         std::uint32_t offset) {
  const auto it = placed.find(shard);
  if (it == placed.end()) return std::nullopt;
  // Empty when the sum passes 32 bits, which the caller treats like an unplaced shard.
  return zur_common::checked_add(it->second, offset);
}

// Where the copy reaches `shard` + `offset`: relative to the repeat pointer
// bound to the shard, else the already checked placed address.
std::expected<TileAddress, TileLoweringError> copy_address(const kernel::RepeatAddressMap& repeat, BlockValueId shard,
                                                           std::uint32_t offset, std::uint32_t placed_address) {
  const auto bound = repeat.find(shard);
  if (bound == repeat.end()) return TileAddress::absolute(placed_address);
  // A copy of the binding, so adding the offset leaves the map unchanged for other items of the
  // repeat body.
  TileAddress address = bound->second;
  // Refers into the local copy, whichever form it has. A binding of pointer 1, offset 8 with a
  // copy offset of 16 becomes pointer 1, offset 24.
  std::uint32_t& field = std::holds_alternative<TileAddress::Relative>(address.value)
                             ? std::get<TileAddress::Relative>(address.value).offset
                             : std::get<TileAddress::Absolute>(address.value).address;
  const auto sum = zur_common::checked_add(field, offset);
  if (!sum) return std::unexpected(TileLoweringError::kernel(kernel::KernelMaterializationError::address_overflow()));
  field = *sum;
  return address;
}

}  // namespace

std::expected<TileStep, TileLoweringError> local_copy_step(const Copy& copy,
                                                           std::span<const low::graph::BlockValue> shards,
                                                           const std::map<BlockValueId, std::uint32_t>& placed,
                                                           const kernel::RepeatAddressMap& repeat,
                                                           std::uint16_t tile) {
  // Both ends are checked even when a repeat binds the shard and the absolute address then goes
  // unused.
  const auto source = placed_plus(placed, copy.source, copy.source_offset);
  const auto destination = placed_plus(placed, copy.destination, copy.destination_offset);
  auto call = local_copy_call(copy);
  if (!source || !destination || !call) {
    // The index is tested before `shards` is read, so a source outside the span still yields an
    // error that names a tile.
    const std::uint16_t owner = copy.source.index < shards.size() ? shards[copy.source.index].tile : tile;
    return std::unexpected(TileLoweringError::invalid_local_copy(
        {owner, copy.source, copy.source_offset, copy.destination, copy.destination_offset, copy.bytes}));
  }
  auto from = copy_address(repeat, copy.source, copy.source_offset, *source);
  if (!from) return std::unexpected(from.error());
  auto to = copy_address(repeat, copy.destination, copy.destination_offset, *destination);
  if (!to) return std::unexpected(to.error());
  // The step owns its symbol as a string, and the argument words are moved out of `call`, which is
  // not used again.
  ComputeStep step{std::string(call->routine), {*from}, std::move(call->arguments), *to};
  return TileStep{std::move(step), std::nullopt, std::nullopt};
}

}  // namespace zur_codegen::tile
