/*
 * Emits the words that leave a tile address in a register, and refuses a repeat-relative address
 * that the current repeat's frame cannot serve.
 */
#include "zur-codegen/emit/load_tile_address.hpp"

#include <variant>

#include "zur-codegen/emit/instruction_words.hpp"

namespace zur_codegen::emit {

std::expected<void, CodegenError> load_tile_address(Emission& emission, const StepContext& context, std::uint8_t reg,
                                                    const tile::TileAddress& address) {
  if (const auto* absolute = std::get_if<tile::TileAddress::Absolute>(&address.value)) {
    return emission.code.setzi(reg, absolute->address);
  }
  const auto& relative = std::get<tile::TileAddress::Relative>(address.value);
  // Both checks guard the slot load below: outside a repeat there are no pointer slots, and an
  // index equal to the pointer count would reach the sample flag or whatever lies after the
  // pointers.
  if (!context.in_repeat) return std::unexpected(CodegenError::invalid("repeat pointer used outside repeat body"));
  if (relative.pointer >= context.pointers) {
    return std::unexpected(CodegenError::invalid("repeat pointer index is out of range"));
  }
  // Slot 0 holds the remaining iterations, slot i + 1 pointer i.
  if (auto r = emission.code.push(load_slot_word(reg, std::uint32_t{relative.pointer} + 1)); !r) return r;
  return emission.code.add_in_chunks(reg, relative.offset);
}

}  // namespace zur_codegen::emit
