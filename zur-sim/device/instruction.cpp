/*
 * Turns one 32-bit instruction word into a family plus register fields, a value and a length. The
 * top byte selects a tile instruction, and words whose top byte has no case of its own fall
 * through to the exchange plan classification. Decoding reads no tile state and raises nothing; an
 * unrecognised word comes back as Family::Invalid, for the caller to act on.
 */
#include "zur-sim/device/instruction.hpp"

namespace zur_sim::device {
namespace {

constexpr std::uint8_t field4(std::uint32_t word, unsigned at) { return static_cast<std::uint8_t>((word >> at) & 0xF); }
// The width must stay below 32, since shifting 1u by 32 is undefined.
constexpr std::uint32_t bits(std::uint32_t word, unsigned at, unsigned width) {
  return (word >> at) & ((1u << width) - 1);
}

Instruction make(Family family, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0, std::uint32_t value = 0,
                 std::uint32_t words = 1) {
  return Instruction{family, a, b, c, value, words};
}

// The exchange plan words, in the classification order of the exchange
// encoder (return, delay and sync are decoded as tile instructions before).
// The value is the cycles the tile spends on the word.
Instruction decode_plan_word(std::uint32_t word) {
  if ((word & 0xFC000000) == 0x64000000) return make(Family::PlanWord, 0, 0, 0, bits(word, 14, 12) + 1);
  if ((word & 0xFC000000) == 0x60000000) return make(Family::PlanWord, 0, 0, 0, bits(word, 19, 7) + 1);
  // This word occupies two words, so whoever steps the program counter has to use the words field.
  if (word >= 0xF0000000) return make(Family::PlanWord, 0, 0, 0, bits(word, 21, 6) + 1, 2);
  if ((word & 0xF8100000) == 0x70100000) return make(Family::PlanWord, 0, 0, 0, bits(word, 21, 6) + 1);
  if (word >= 0x78000000 && word <= 0x7FFFFFFF) return make(Family::PlanWord, 0, 0, 0, bits(word, 21, 6) + 1);
  // Bit 20 separates this case from the 0x70100000 one above. The count is split: its high six
  // bits sit at 14-19, its low six at 21-26. For 0x70204000 both parts are 1, giving (64 | 1) + 1
  // = 66 cycles.
  if ((word & 0xF8100000) == 0x70000000) {
    return make(Family::PlanWord, 0, 0, 0, ((bits(word, 14, 6) << 6) | bits(word, 21, 6)) + 1);
  }
  return make(Family::Invalid);
}

}  // namespace

Instruction decode(std::uint32_t word) {
  // Tested first because the marker matches none of the cases below and would come out as Invalid.
  if (word == kNativeEntryMarker) return make(Family::NativeEntry);
  const std::uint8_t a = field4(word, 20), b = field4(word, 16), c = field4(word, 12);
  switch (word >> 24) {
    case 0x19: return make(Family::Setzi, a, 0, 0, bits(word, 0, 20));
    case 0x22: {
      // Sign-extended so that a wrapping 32-bit add subtracts: 0xFFFC becomes 0xFFFFFFFC, which is
      // -4.
      auto imm = static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF));
      return make(Family::AddImmediate, a, b, 0, static_cast<std::uint32_t>(imm));
    }
    case 0x42:
      if (bits(word, 8, 8) != 0xA0 || bits(word, 5, 3) != 0) return make(Family::Invalid);
      return make(Family::ShiftLeft, a, b, 0, bits(word, 0, 5));
    case 0x01: return make(Family::Load32, a, b, c, 4 * bits(word, 0, 12));
    case 0x4F: return make(Family::Store32, a, b, c, 4 * bits(word, 0, 12));
    case 0x18: return make(Family::Call, a, 0, 0, bits(word, 0, 20) << 2);
    case 0x13: return make(Family::BranchZero, a, 0, 0, bits(word, 0, 20) << 2);
    case 0x43:
      // No clash with PutCsr: even a put to CSR 0 has 0x80 in bits 8-15, so its low 20 bits are
      // not zero.
      if (bits(word, 0, 20) == 0) return make(Family::BranchRegister, a);
      if (b == 0 && bits(word, 8, 8) == 0x80) return make(Family::PutCsr, a, 0, 0, bits(word, 0, 8));
      return make(Family::Invalid);
    case 0x41:
      if (a == 8 && b == 0 && bits(word, 8, 8) == 0) return make(Family::Sync, 0, 0, 0, bits(word, 0, 8));
      if ((word & 0xFFFFFFFE) == 0x41801000) return make(Family::Checkpoint, 0, 0, 0, word & 1);
      if (a == 0 && bits(word, 8, 8) == 0) return make(Family::GetCsr, 0, b, 0, bits(word, 0, 8));
      return make(Family::Invalid);
    case 0x40:
      // The mask includes bit 19, so n - 1 has 19 bits and the delay ranges from 1 to 524,288
      // cycles.
      if ((word & 0xFFF80000) == 0x40A00000) return make(Family::Delay, 0, 0, 0, bits(word, 0, 19) + 1);
      if ((word & 0xFFF00000) == 0x40C00000) return make(Family::IdleMarker, 0, 0, 0, bits(word, 0, 20));
      return make(Family::Invalid);
    default: return decode_plan_word(word);
  }
}

}  // namespace zur_sim::device
