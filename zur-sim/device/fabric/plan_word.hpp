// The exchange plan words as the fabric decodes them: each word's kind, the
// cycles the tile spends on it, and the fields the fabric acts on (send
// counts, source operands, send controls and the receive controls a word
// carries). Classification follows the hardware's order, first match wins.
#pragma once

#include <cstdint>
#include <optional>

namespace zur_sim::device::fabric {

enum class PlanKind : std::uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  SendPicPair,  // two words; decoded from both
  SendPic,
  Send,
  SendOff,
  Sync,
  Other,
};

// One receive control: an Xpic control selects the mux (A0), a Pic control
// sets the receive pointer or, with bit 18, the paired format.
struct ReceiveControl {
  bool xpic = false;
  std::uint32_t value = 0;
};

struct PlanWord {
  PlanKind kind = PlanKind::Other;
  // Cycles on the tile's phase clock (0 for return, sync and other words).
  std::uint32_t cycles = 0;
  // Send words: words sent, source operand (SEND, SENDPICP) and 3-bit control.
  std::uint32_t send_words = 0;
  std::uint32_t operand = 0;
  std::uint32_t send_control = 0;
  // Controls carried: a standalone control in `first`; a SENDPIC in `first`;
  // a SENDPICP its Xpic control in `first` and its Pic control in `second`.
  std::optional<ReceiveControl> first;
  std::optional<ReceiveControl> second;
  std::uint32_t code = 0;  // sync code
};

inline constexpr std::uint32_t kReturnPlanWord = 0x43A00000;
// Xpic value of a teardown: the mux selects nobody.
inline constexpr std::uint32_t kMuxNone = 0x640;
// Xpic value bit 13 marks a paired source; Pic value bit 18 the paired format.
inline constexpr std::uint32_t kPairedSourceBit = 0x2000;
inline constexpr std::uint32_t kPairedFormatBit = 0x40000;

PlanKind classify_plan_word(std::uint32_t word);

// Decodes one word; `second` is the word after it, read only for a SENDPICP.
PlanWord decode_plan_word(std::uint32_t word, std::uint32_t second);

// Bytes per source-operand unit: 8 when bit 2 of the send control is set.
constexpr std::uint32_t send_unit(std::uint32_t send_control) { return (send_control & 4) != 0 ? 8 : 4; }

}  // namespace zur_sim::device::fabric
