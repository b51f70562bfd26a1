// One incoming control a tile must have in effect at a given phase cycle: the
// unit the encoder turns into Pic/Xpic words or embeds into sends.
#pragma once

#include <cstdint>

#include "zur-common/debug.hpp"

namespace zur_exchange {

// Kinds 0..3 are Xpic controls, 4..6 Pic controls.
enum class ReceiveEventKind : std::uint8_t {
  Source = 0,
  Teardown = 1,
  PairedSource = 2,
  PairedTeardown = 3,
  PairedPointer = 4,
  Pointer = 5,
  PairedFormat = 6,
};

constexpr bool is_pic_kind(ReceiveEventKind kind) { return static_cast<std::uint8_t>(kind) > 3; }

// Kind of an Xpic control value: bit 13 marks a paired stream, 0x640 in the
// low 13 bits a teardown.
constexpr ReceiveEventKind xpic_kind(std::uint32_t value) {
  const std::uint32_t paired = (value >> 13) & 1;
  const std::uint32_t teardown = (value & 0x1FFF) == 0x640 ? 1 : 0;
  return static_cast<ReceiveEventKind>((paired << 1) | teardown);
}
// Kind of a Pic control value: bit 18 marks a paired-format control.
constexpr ReceiveEventKind pic_kind(std::uint32_t value) {
  return (value & 0x40000) != 0 ? ReceiveEventKind::PairedFormat : ReceiveEventKind::Pointer;
}

struct ReceiveEvent {
  std::uint32_t cycle = 0;
  // 0x60000000 | Pic value or 0x64000000 | Xpic value. An event taken from a
  // receiver row keeps that row's word, advance bits included; readers use
  // only its stream and value bits.
  std::uint32_t word = 0;
  ReceiveEventKind kind = ReceiveEventKind::Source;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

void write_debug(zur_common::DebugWriter& w, ReceiveEventKind kind);
void write_debug(zur_common::DebugWriter& w, const ReceiveEvent& event);

}  // namespace zur_exchange
