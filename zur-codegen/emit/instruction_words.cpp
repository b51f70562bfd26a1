/*
 * Encodes single machine words by merging operands into fixed templates. Operands are
 * range-checked before they are merged, because an oversized one would spill into neighbouring
 * bits and form a different instruction. The encoders keep no state and append nothing; the caller
 * places the returned word.
 */
#include "zur-codegen/emit/instruction_words.hpp"

#include <cstdint>

namespace zur_codegen::emit {
namespace {

constexpr std::uint8_t kMaxRegister = 15;
// Both register fields of a word that reads and writes the same register.
constexpr std::uint32_t kSameRegisterFields = 0x110000;

// Branch and call targets are word addresses in a 19-bit field.
bool is_code_target(std::uint32_t target) { return (target & 0xFFE00003u) == 0; }

}  // namespace

// The register sits at bit 20 above a 20-bit immediate, so r2 with 0x58004 gives 0x19258004.
std::expected<std::uint32_t, CodegenError> setzi_word(std::uint8_t reg, std::uint32_t immediate) {
  if (reg > kMaxRegister || immediate >= 0x100000) return std::unexpected(CodegenError::operand("setzi operand"));
  return 0x19000000u + (std::uint32_t{reg} << 20) + immediate;
}

std::expected<std::uint32_t, CodegenError> shift_left_12_word(std::uint8_t reg) {
  if (reg > kMaxRegister) return std::unexpected(CodegenError::operand("setzi operand"));
  // The product puts the register into both fields, at bits 16 and 20: r2 gives 0x220000 and the
  // word 0x4222A00C.
  return 0x4200A00Cu | (std::uint32_t{reg} * kSameRegisterFields);
}

std::expected<std::uint32_t, CodegenError> add_immediate_word(std::uint8_t reg, std::uint32_t immediate) {
  if (reg > kMaxRegister || immediate > 0xFFFF) {
    return std::unexpected(CodegenError::operand("add immediate operand"));
  }
  return 0x22000000u + std::uint32_t{reg} * kSameRegisterFields + immediate;
}

std::expected<std::uint32_t, CodegenError> reserve_frame_word(std::uint32_t bytes) {
  // -bytes must fit a signed 16-bit immediate.
  if (bytes > 0x8000) return std::unexpected(CodegenError::operand("add immediate operand"));
  // For 8 bytes the immediate is 0xFFF8 and the word 0x22BBFFF8. The mask rounds the size up to a
  // multiple of 4, so 6 also reserves 8; release_frame_word does not round, so a matching pair
  // needs a multiple of 4.
  return 0x22BB0000u | ((0u - bytes) & 0xFFFCu);
}

std::expected<std::uint32_t, CodegenError> release_frame_word(std::uint32_t bytes) {
  // A larger value would set the sign bit of the immediate and move the pointer down instead of
  // up.
  if (bytes > 0x7FFF) return std::unexpected(CodegenError::operand("add immediate operand"));
  return 0x22BB0000u | bytes;
}

std::expected<std::uint32_t, CodegenError> load_slot_word(std::uint8_t reg, std::uint32_t slot) {
  if (reg > kMaxRegister || slot > kMaxFrameSlot) return std::unexpected(CodegenError::operand("ld32 operand"));
  return 0x01B0F000u | (std::uint32_t{reg} << 16) | slot;
}

std::expected<std::uint32_t, CodegenError> store_slot_word(std::uint32_t slot) {
  if (slot > kMaxFrameSlot) return std::unexpected(CodegenError::operand("st32 operand"));
  return 0x4FB0F000u | slot;
}

std::expected<std::uint32_t, CodegenError> call_word(CallForm form, std::uint32_t target) {
  if (!is_code_target(target)) return std::unexpected(CodegenError::operand("call operand"));
  std::uint32_t word = 0x18A00000u;
  switch (form) {
    case CallForm::Field10: word = 0x18A00000u; break;
    case CallForm::Field9: word = 0x18900000u; break;
    case CallForm::Field7: word = 0x18700000u; break;
  }
  // The check leaves the two low bits zero and nothing above bit 20, so the shifted target fits
  // its field. Field10 with 0x4C000 gives 0x18A13000.
  return word | (target >> 2);
}

std::expected<std::uint32_t, CodegenError> branch_if_zero_word(BranchRegister reg, std::uint32_t target) {
  if (!is_code_target(target)) return std::unexpected(CodegenError::operand("brz operand"));
  const std::uint32_t word = reg == BranchRegister::R0 ? 0x13000000u : 0x13200000u;
  return word | (target >> 2);
}

std::uint32_t control_write_word(ControlRegister reg) {
  std::uint32_t k = 0;
  switch (reg) {
    case ControlRegister::A0: k = 0; break;
    case ControlRegister::A1: k = 1; break;
    case ControlRegister::A3: k = 3; break;
    case ControlRegister::A4: k = 4; break;
    case ControlRegister::A6: k = 6; break;
    case ControlRegister::A7: k = 7; break;
  }
  // k is the last hex digit of the control register's number, so A4 gives 0x438080A4.
  return 0x438080A0u + k;
}

std::uint32_t checkpoint_word(bool breakpoint) { return 0x41801000u + (breakpoint ? 1u : 0u); }

}  // namespace zur_codegen::emit
