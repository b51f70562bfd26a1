/*
 * Appends encoded words to one growing vector and works out the address a word will have. The
 * composite encodings go through push, which appends nothing when the encoder failed, but words of
 * the same sequence appended earlier remain.
 */
#include "zur-codegen/emit/tile_code.hpp"

#include <algorithm>

#include "zur-codegen/emit/instruction_words.hpp"

namespace zur_codegen::emit {

std::expected<void, CodegenError> TileCode::push(std::expected<std::uint32_t, CodegenError> word) {
  // Built in place: a temporary std::unexpected of this variant error draws a
  // false -Wmaybe-uninitialized from g++ 12 at -O1 in some unity batches.
  if (!word) return std::expected<void, CodegenError>(std::unexpect, std::move(word).error());
  words.push_back(*word);
  return {};
}

std::expected<void, CodegenError> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  // For 0x12345678 the three words load 0x12345, shift it to 0x12345000 and add 0x678. The add is
  // emitted even when the low 12 bits are zero.
  if (immediate < 0x100000) return push(setzi_word(reg, immediate));
  if (auto r = push(setzi_word(reg, immediate >> 12)); !r) return r;
  if (auto r = push(shift_left_12_word(reg)); !r) return r;
  return push(add_immediate_word(reg, immediate & 0xFFF));
}

std::expected<void, CodegenError> TileCode::jump(std::uint32_t target) {
  // Overwrites register 0, so no live value may be kept there across a jump.
  if (auto r = setzi(0, target); !r) return r;
  words.push_back(kJumpWord);
  return {};
}

std::expected<void, CodegenError> TileCode::add_in_chunks(std::uint8_t reg, std::uint32_t value) {
  // 0x10000 becomes adds of 0x7FFF, 0x7FFF and 2.
  while (value > 0) {
    const std::uint32_t chunk = std::min(value, kMaxAddChunk);
    if (auto r = push(add_immediate_word(reg, chunk)); !r) return r;
    value -= chunk;
  }
  return {};
}

std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint64_t index, std::uint32_t base) {
  if (index >= (std::uint64_t{1} << 32)) return std::unexpected(CodegenError::invalid("generated code exceeds u32"));
  // 0x3FFFFFFF is the largest index whose byte offset, 0xFFFFFFFC, still fits 32 bits. The sum
  // below is formed in 64 bits, so it can be compared before narrowing.
  if (index > 0x3FFFFFFF) return std::unexpected(CodegenError::invalid("generated code size overflow"));
  const std::uint64_t address = std::uint64_t{base} + 4 * index;
  if (address > 0xFFFFFFFFu) return std::unexpected(CodegenError::invalid("generated code address overflow"));
  return static_cast<std::uint32_t>(address);
}

}  // namespace zur_codegen::emit
