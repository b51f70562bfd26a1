/*
 * Copies a placed row into an exchange step and, when a relocation is given, looks its shard up in
 * the repeat address map to express the base relative to the iteration's pointer.
 */
#include "zur-codegen/tile/exchange_phase_step.hpp"

#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::tile {

std::expected<TileStep, TileLoweringError> exchange_phase_step(const PlacedExchange& placed,
                                                               const std::optional<exchange::OutgoingBase>& relocation,
                                                               const kernel::RepeatAddressMap& repeat, bool in_repeat) {
  ExchangeStep step;
  step.words = placed.words;
  step.address = placed.address;
  if (in_repeat) step.patches = placed.patches;
  step.setup = placed.setup;
  step.active = placed.active;
  step.base_value = placed.base_value;
  if (relocation) {
    const auto& [shard, offset] = *relocation;
    // An unbound shard and one bound to another kind of address fail alike.
    const auto bound = repeat.find(shard);
    // Only a repeat pointer moves the data from one iteration to the next.
    if (bound == repeat.end() || !std::holds_alternative<TileAddress::Relative>(bound->second.value)) {
      return std::unexpected(TileLoweringError::invalid_repeat());
    }
    const auto& pointer = std::get<TileAddress::Relative>(bound->second.value);
    // Both offsets fold into one on the same pointer: a binding at offset 16 with a relocation of
    // 8 gives offset 24. A sum that does not fit is reported rather than wrapped.
    const auto relocated = zur_common::checked_add(pointer.offset, offset);
    if (!relocated) return std::unexpected(TileLoweringError::overflow());
    step.relocated_base = TileAddress::relative(pointer.pointer, *relocated);
  }
  return TileStep{std::move(step), std::nullopt, std::nullopt};
}

}  // namespace zur_codegen::tile
