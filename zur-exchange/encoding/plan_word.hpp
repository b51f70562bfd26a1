// The formats of the 32-bit plan words every tile runs in an exchange phase:
// one classifier (in the order the hardware decodes them) and the builders
// and field readers that the encoder, the row timing, the patching and the
// decoder share, so that each format is written down once.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zur_exchange::encoding {

enum class WordKind : std::uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  SendPicPair,  // two words; classified by its first word
  SendPic,
  Send,
  SendOff,
  Sync,
  Other,
};

inline constexpr std::uint32_t kReturnWord = 0x43A00000;
inline constexpr std::uint32_t kSyncWord = 0x41800000;
// The phase-entry synchronisation that starts every nine-word row template.
inline constexpr std::uint32_t kPhaseEntrySync = kSyncWord | 3;
inline constexpr std::uint32_t kDelayWord = 0x40A00000;
inline constexpr std::uint32_t kXpicControl = 0x64000000;
inline constexpr std::uint32_t kPicControl = 0x60000000;
inline constexpr std::uint32_t kSendPicPairWord = 0xF0000000;
inline constexpr std::uint32_t kSendPicWord = 0x70100000;
inline constexpr std::uint32_t kSendWord = 0x78000000;
inline constexpr std::uint32_t kSendOffWord = 0x70000000;

inline constexpr std::uint32_t kMaxDelayCycles = 524288;  // 2^19
inline constexpr std::uint32_t kMaxXpicCycles = 4096;
inline constexpr std::uint32_t kMaxPicCycles = 128;
inline constexpr std::uint32_t kMaxSendWords = 64;         // SEND, SENDPIC, SENDPICP
inline constexpr std::uint32_t kMaxSendOffWords = 4096;
inline constexpr std::uint32_t kMaxSourceOperand = 0x3FFFF;  // 18 bits

// Xpic value bit 13 marks a paired stream; 0x640 in its low 13 bits a teardown.
inline constexpr std::uint32_t kXpicTeardownValue = 0x640;
// Pic value bit 18 marks a paired-format control rather than a receive pointer.
inline constexpr std::uint32_t kPicFormatBit = 0x40000;

constexpr WordKind classify(std::uint32_t word) {
  if (word == kReturnWord) return WordKind::Return;
  if ((word & 0xFFF80000) == kDelayWord) return WordKind::Delay;
  if ((word & 0xFC000000) == kXpicControl) return WordKind::XpicControl;
  if ((word & 0xFC000000) == kPicControl) return WordKind::PicControl;
  if (word >= kSendPicPairWord) return WordKind::SendPicPair;
  if ((word & 0xF8100000) == kSendPicWord) return WordKind::SendPic;
  if (word >= kSendWord && word <= 0x7FFFFFFF) return WordKind::Send;
  if ((word & 0xF8100000) == kSendOffWord) return WordKind::SendOff;
  if ((word & 0xFFFFFF00) == kSyncWord) return WordKind::Sync;
  return WordKind::Other;
}

constexpr bool is_send(std::uint32_t word) { return (word & 0xF8000000) == kSendWord; }
constexpr bool is_send_off(std::uint32_t word) { return (word & 0xF8100000) == kSendOffWord; }

// Field readers.
constexpr std::uint32_t xpic_value(std::uint32_t word) { return word & 0x3FFF; }
constexpr std::uint32_t pic_value(std::uint32_t word) { return word & 0x7FFFF; }
constexpr std::uint32_t send_control(std::uint32_t word) { return word & 7; }
// Source operand of SEND and SENDPICP (bits 3..20).
constexpr std::uint32_t source_operand(std::uint32_t word) { return (word >> 3) & kMaxSourceOperand; }
// Bytes per source-operand unit: 8 when bit 2 of the send control is set.
constexpr std::uint32_t source_unit(std::uint32_t word) { return (word & 4) != 0 ? 8 : 4; }
// Words moved by SEND, SENDPIC and SENDPICP (bits 21..26).
constexpr std::uint32_t short_send_words(std::uint32_t word) { return ((word >> 21) & 0x3F) + 1; }
// Words moved by SENDOFF: a 12-bit count, low six bits in 21..26, high six in 14..19.
constexpr std::uint32_t send_off_words(std::uint32_t word) {
  return (((word >> 21) & 0x3F) | (((word >> 14) & 0x3F) << 6)) + 1;
}

// Cycles a tile spends on one word; a SENDPICP is sized by its first word.
constexpr std::uint32_t word_cycles(std::uint32_t word) {
  switch (classify(word)) {
    case WordKind::Delay:
      return (word & 0x7FFFF) + 1;
    case WordKind::XpicControl:
      return ((word >> 14) & 0xFFF) + 1;
    case WordKind::PicControl:
      return ((word >> 19) & 0x7F) + 1;
    case WordKind::SendPicPair:
    case WordKind::SendPic:
    case WordKind::Send:
      return short_send_words(word);
    case WordKind::SendOff:
      return send_off_words(word);
    case WordKind::Return:
    case WordKind::Sync:
    case WordKind::Other:
      return 0;
  }
  return 0;
}

// Builders. Callers keep every count within its field.
constexpr std::uint32_t delay_word(std::uint32_t cycles) { return kDelayWord | (cycles - 1); }
constexpr std::uint32_t sync_word(std::uint8_t code) { return kSyncWord | code; }
// An incoming control with its advance field set so that an instruction
// starting at cycle s takes effect at s + cycles; the value bits are kept.
constexpr std::uint32_t xpic_with_cycles(std::uint32_t word, std::uint32_t cycles) {
  return (word & 0xFC003FFF) | ((cycles - 1) << 14);
}
constexpr std::uint32_t pic_with_cycles(std::uint32_t word, std::uint32_t cycles) {
  return (word & 0xFC07FFFF) | ((cycles - 1) << 19);
}
// A SEND of 1..64 words keeping the operand and control of `templ`.
constexpr std::uint32_t send_with_words(std::uint32_t templ, std::uint32_t words) {
  return (templ & 0x781FFFFF) | ((words - 1) << 21);
}
constexpr std::uint32_t send_off_word(std::uint32_t control, std::uint32_t words) {
  const std::uint32_t n = words - 1;
  return kSendOffWord | control | ((n & 0x3F) << 21) | (((n >> 6) & 0x3F) << 14);
}
// A SENDPIC carrying one incoming control: a Pic value (bit 18 included) or
// an Xpic value (bit 13 marking a paired stream).
constexpr std::uint32_t send_pic_word(std::uint32_t words, bool pic, std::uint32_t value) {
  const std::uint32_t control = pic ? (((2 | ((value >> 18) & 1)) << 18) | (value & 0x3FFFF))
                                    : ((((value >> 13) & 1) << 18) | (value & 0x1FFF));
  return kSendPicWord | ((words - 1) << 21) | control;
}
// The two words of a SENDPICP: an optional re-addressing send (control 0
// moves no data) issuing one Pic and one Xpic control.
struct SendPicPairWords {
  std::uint32_t first;
  std::uint32_t second;
};
constexpr SendPicPairWords send_pic_pair(std::uint32_t words, std::uint32_t operand, std::uint32_t control,
                                         std::uint32_t pic, std::uint32_t xpic) {
  return {kSendPicPairWord | (((pic >> 18) & 1) << 27) | ((words - 1) << 21) | (operand << 3) | control,
          (pic & 0x3FFFF) | (xpic << 18)};
}

}  // namespace zur_exchange::encoding
