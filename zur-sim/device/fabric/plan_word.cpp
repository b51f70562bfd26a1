/*
 * Decodes plan words by bit tests alone: a word is first classified, then the fields of its kind
 * are extracted while the others keep their defaults. Counts are stored one below their meaning,
 * so a field of 0 stands for one cycle or one word sent.
 */
#include "zur-sim/device/fabric/plan_word.hpp"

namespace zur_sim::device::fabric {
namespace {

constexpr std::uint32_t plan_bits(std::uint32_t word, unsigned low, unsigned count) {
  // `count` must stay below 32 or the shift is undefined; the widest field read here has 19 bits.
  return (word >> low) & ((1u << count) - 1);
}

}  // namespace

PlanKind classify_plan_word(std::uint32_t word) {
  if (word == kReturnPlanWord) return PlanKind::Return;
  if ((word & 0xFFF80000) == 0x40A00000) return PlanKind::Delay;
  if ((word & 0xFC000000) == 0x64000000) return PlanKind::XpicControl;
  if ((word & 0xFC000000) == 0x60000000) return PlanKind::PicControl;
  if (word >= 0xF0000000) return PlanKind::SendPicPair;
  // SendPic and SendOff share the leading bytes 0x70 to 0x77 and differ in bit 20, which is set
  // for SendPic.
  if ((word & 0xF8100000) == 0x70100000) return PlanKind::SendPic;
  if (word >= 0x78000000 && word <= 0x7FFFFFFF) return PlanKind::Send;
  if ((word & 0xF8100000) == 0x70000000) return PlanKind::SendOff;
  if ((word & 0xFFFFFF00) == 0x41800000) return PlanKind::Sync;
  return PlanKind::Other;
}

PlanWord decode_plan_word(std::uint32_t word, std::uint32_t second) {
  PlanWord p;
  p.kind = classify_plan_word(word);
  switch (p.kind) {
    case PlanKind::Return:
    case PlanKind::Other:
      break;
    case PlanKind::Sync:
      p.code = plan_bits(word, 0, 8);
      break;
    case PlanKind::Delay:
      p.cycles = plan_bits(word, 0, 19) + 1;
      break;
    case PlanKind::XpicControl:
      p.cycles = plan_bits(word, 14, 12) + 1;
      p.first = ReceiveControl{true, plan_bits(word, 0, 14)};
      break;
    case PlanKind::PicControl:
      p.cycles = plan_bits(word, 19, 7) + 1;
      p.first = ReceiveControl{false, plan_bits(word, 0, 19)};
      break;
    case PlanKind::SendPicPair:
      p.cycles = p.send_words = plan_bits(word, 21, 6) + 1;
      p.operand = plan_bits(word, 3, 18);
      p.send_control = plan_bits(word, 0, 3);
      // The second word holds 14 Xpic bits on top and 18 Pic bits below, one short of a full
      // 19-bit Pic value.
      p.first = ReceiveControl{true, plan_bits(second, 18, 14)};
      // Bit 18 of the Pic value travels in bit 27 of the first word.
      p.second = ReceiveControl{false, (plan_bits(word, 27, 1) << 18) | plan_bits(second, 0, 18)};
      break;
    case PlanKind::SendPic: {
      p.cycles = p.send_words = plan_bits(word, 21, 6) + 1;
      // Bit 19 picks the Pic stream; an Xpic value keeps bit 18 as its bit 13.
      if (plan_bits(word, 19, 1) != 0) {
        p.first = ReceiveControl{false, plan_bits(word, 0, 19)};
      } else {
        // A set bit 18 becomes 0x2000, which is kPairedSourceBit; bit 13 of the word is not read
        // in this form.
        p.first = ReceiveControl{true, (plan_bits(word, 18, 1) << 13) | plan_bits(word, 0, 13)};
      }
      break;
    }
    case PlanKind::Send:
      p.cycles = p.send_words = plan_bits(word, 21, 6) + 1;
      p.operand = plan_bits(word, 3, 18);
      p.send_control = plan_bits(word, 0, 3);
      break;
    case PlanKind::SendOff:
      // The 12-bit count is split, its low six bits at bit 21 and its high six at bit 14: fields 3
      // and 1 give (3 | 64) + 1 = 68 words, and the largest count is 4096.
      p.cycles = p.send_words = (plan_bits(word, 21, 6) | (plan_bits(word, 14, 6) << 6)) + 1;
      p.operand = plan_bits(word, 3, 11);
      p.send_control = plan_bits(word, 0, 3);
      break;
  }
  return p;
}

}  // namespace zur_sim::device::fabric
