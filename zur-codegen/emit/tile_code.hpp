// The growing instruction words of one tile program; word k lies at the code
// base + 4k. Composite encodings (an immediate of any size, a jump, an add
// split into field-sized chunks) append their words here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/emit/codegen_error.hpp"

namespace zur_codegen::emit {

struct TileCode {
  std::vector<std::uint32_t> words;

  // Appends an encoded word, or returns the encoder's failure.
  std::expected<void, CodegenError> push(std::expected<std::uint32_t, CodegenError> word);

  // Loads the immediate into the register: one word below 0x100000, else
  // the high 20 bits, a shift by 12 and an add of the low 12 bits. A
  // register above 15 fails "setzi operand" and appends nothing.
  std::expected<void, CodegenError> setzi(std::uint8_t reg, std::uint32_t immediate);

  // setzi of the target into register 0, then the jump word.
  std::expected<void, CodegenError> jump(std::uint32_t target);

  // Adds `value` to the register in chunks of at most 0x7FFF, no word for 0.
  std::expected<void, CodegenError> add_in_chunks(std::uint8_t reg, std::uint32_t value);

  // SRAM address of word `index` of code placed at `base`.
  static std::expected<std::uint32_t, CodegenError> address(std::uint64_t index, std::uint32_t base);
};

}  // namespace zur_codegen::emit
