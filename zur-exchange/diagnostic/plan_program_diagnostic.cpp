/*
 * Turns a row of encoded words into a list of instructions with start and end cycles, then into
 * text. diagnose_plan_program walks the words and hands each one, with its successor, to
 * decode_word, which returns the operation, its cycles and the number of words it used up; the
 * walk advances its cycle and index by those two numbers. Both render methods print the resulting
 * list through the write_debug overloads at the end.
 */
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zur-common/checked.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange::diagnostic {

namespace {

using namespace encoding;

// The receive control a SENDPIC carries in bits 0..19.
IncomingControl send_pic_control(std::uint32_t word) {
  // Bit 19 picks the stream. When set, the low 19 bits are the Pic value, so 0x80005 gives Pic 5.
  // When clear, the Xpic value is the low 13 bits with bit 18 moved down to bit 13, so 0x40005
  // gives Xpic 0x2005.
  if ((word & 0x80000) != 0) return {IncomingControlStream::Pic, word & 0x7FFFF};
  return {IncomingControlStream::Xpic, (((word >> 18) & 1) << 13) | (word & 0x1FFF)};
}

// One decoding step: cycles moves the row clock on, words moves the read position on. Only a
// SENDPICP uses two words.
struct Decoded {
  PlanOperation operation;
  std::uint32_t cycles = 0;
  std::uint32_t words = 1;
};

// `next` is the following word, when there is one.
std::expected<Decoded, ExchangeError> decode_word(std::uint32_t w, std::optional<std::uint32_t> next) {
  switch (classify(w)) {
    case WordKind::Return:
      return Decoded{ReturnOperation{}, 0, 1};
    case WordKind::Delay:
      return Decoded{DelayOperation{}, word_cycles(w), 1};
    case WordKind::XpicControl:
      return Decoded{IncomingControlOperation{{IncomingControlStream::Xpic, xpic_value(w)}}, word_cycles(w), 1};
    case WordKind::PicControl:
      return Decoded{IncomingControlOperation{{IncomingControlStream::Pic, pic_value(w)}}, word_cycles(w), 1};
    case WordKind::SendPicPair: {
      // A pair on the last word has no controls to read, so the whole decode fails instead of
      // yielding an Unknown.
      if (!next) return fail("truncated SENDPICP payload");
      const std::uint32_t w2 = *next;
      // The second word holds both controls: its upper 14 bits are the Xpic value, its low 18 bits
      // the Pic value, whose bit 18 comes from bit 27 of the first word. With w2 = 0x80003 the
      // Xpic value is 2 and the Pic value 3, or 0x40003 if bit 27 of w is set.
      SendOperation send{SendEncoding::PicPair, short_send_words(w), source_operand(w),
                         static_cast<std::uint8_t>(send_control(w)),
                         {{IncomingControlStream::Xpic, w2 >> 18},
                          {IncomingControlStream::Pic, (w2 & 0x3FFFF) | ((w >> 9) & 0x40000)}}};
      return Decoded{std::move(send), short_send_words(w), 2};
    }
    case WordKind::SendPic:
      // The send control stays empty rather than 0, because validate_tile_program reads 0 as a
      // send that moves no data.
      return Decoded{SendOperation{SendEncoding::Pic, short_send_words(w), w & 0x3FFFF, std::nullopt,
                                   {send_pic_control(w)}},
                     short_send_words(w), 1};
    case WordKind::Send:
      return Decoded{SendOperation{SendEncoding::Explicit, short_send_words(w), source_operand(w),
                                   static_cast<std::uint8_t>(send_control(w)), {}},
                     short_send_words(w), 1};
    case WordKind::SendOff:
      return Decoded{SendOperation{SendEncoding::Offset, send_off_words(w), (w >> 3) & 0x7FF,
                                   static_cast<std::uint8_t>(send_control(w)), {}},
                     send_off_words(w), 1};
    case WordKind::Sync:
      return Decoded{SyncOperation{static_cast<std::uint8_t>(w & 0xFF)}, 0, 1};
    case WordKind::Other:
      break;
  }
  // Zero cycles keep the timing of the following instructions unchanged, and the raw word is kept
  // for the reader.
  return Decoded{UnknownOperation{w}, 0, 1};
}

std::string location(const DecodedPlanInstruction& instruction) {
  if (instruction.address) return fmt::format("0x{:05x}", *instruction.address);
  return fmt::format("word+{}", instruction.word_index);
}

// Bytes an instruction covers: a SENDPICP is one aligned pair of words.
std::uint64_t covered_bytes(const DecodedPlanInstruction& instruction) {
  // The 64-bit result matters to render_around_address: adding 8 to 0xFFFFFFF8 gives 0x100000000
  // there instead of wrapping to 0.
  const auto* send = std::get_if<SendOperation>(&instruction.operation);
  return send != nullptr && send->encoding == SendEncoding::PicPair ? 8 : 4;
}

}  // namespace

// Each instruction starts on the cycle where the previous one ended, so the list has no gaps or
// overlaps; validate_tile_program relies on this. An error discards everything decoded so far.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                         std::optional<std::uint32_t> base) {
  PlanProgramDiagnostic out;
  std::uint32_t cycle = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::optional<std::uint32_t> next = i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
    auto decoded = decode_word(words[i], next);
    if (!decoded) return std::unexpected(decoded.error());
    const auto end = zur_common::checked_add(cycle, decoded->cycles);
    if (!end) return fail("diagnostic event horizon overflow");
    // Only the operation is moved out of decoded; its word count is still read at the end of the
    // loop.
    DecodedPlanInstruction instruction{std::move(decoded->operation), std::nullopt, static_cast<std::uint32_t>(i),
                                       cycle, *end};
    if (base) {
      // The offset wraps like the device's own address arithmetic; only
      // running past the top of the address space is refused.
      const std::uint32_t offset = static_cast<std::uint32_t>(i) * 4u;
      const auto address = zur_common::checked_add(*base, offset);
      if (!address) return fail("diagnostic row address overflow");
      instruction.address = *address;
    }
    out.instructions.push_back(std::move(instruction));
    cycle = *end;
    // Stepping over both words of a pair keeps its payload from being decoded as an instruction.
    // With a pair at word 1, the word indexes run 0, 1, 3.
    i += decoded->words;
  }
  out.horizon = cycle;
  out.word_count = static_cast<std::uint32_t>(words.size());
  return out;
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  for (const DecodedPlanInstruction& instruction : instructions) {
    fmt::format_to(std::back_inserter(out), "{} cycles={}..{} {}\n", location(instruction), instruction.start_cycle,
                   instruction.end_cycle, zur_common::dbg(instruction.operation));
  }
  return out;
}

std::string PlanProgramDiagnostic::render_around_address(std::uint32_t address, std::size_t context) const {
  const std::size_t count = instructions.size();
  const auto covering = std::find_if(instructions.begin(), instructions.end(), [&](const DecodedPlanInstruction& x) {
    return x.address && *x.address <= address && address < *x.address + covered_bytes(x);
  });
  std::size_t centre = 0;
  if (covering != instructions.end()) {
    centre = static_cast<std::size_t>(covering - instructions.begin());
  } else if (count > 0) {
    // No instruction covers the address, so take the first one at or above it, or the last one if
    // all lie below. Without a base address the predicate is false throughout and the centre is
    // instruction 0.
    const auto below = std::partition_point(instructions.begin(), instructions.end(),
                                            [&](const DecodedPlanInstruction& x) { return x.address && *x.address < address; });
    centre = std::min(static_cast<std::size_t>(below - instructions.begin()), count - 1);
  }
  const std::size_t first = centre > context ? centre - context : 0;
  // The range is half open: centre 5 with context 2 prints 3 to 7. Saturating sums let a huge
  // context mean the whole row instead of wrapping to a small bound.
  const std::size_t last = std::min(zur_common::saturating_add(zur_common::saturating_add(centre, context), std::size_t{1}), count);
  std::string out;
  for (std::size_t k = first; k < last; ++k) {
    const DecodedPlanInstruction& instruction = instructions[k];
    fmt::format_to(std::back_inserter(out), "{} {} cycles={}..{} {}\n", k == centre ? ">" : " ", location(instruction),
                   instruction.start_cycle, instruction.end_cycle, zur_common::dbg(instruction.operation));
  }
  return out;
}

void write_debug(zur_common::DebugWriter& w, IncomingControlStream stream) {
  w.unit(stream == IncomingControlStream::Pic ? "Pic" : "Xpic");
}

void write_debug(zur_common::DebugWriter& w, const IncomingControl& control) {
  w.record("IncomingControl").field("stream", control.stream).field("value", control.value).finish();
}

void write_debug(zur_common::DebugWriter& w, SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      w.unit("Explicit");
      return;
    case SendEncoding::Offset:
      w.unit("Offset");
      return;
    case SendEncoding::Pic:
      w.unit("Pic");
      return;
    case SendEncoding::PicPair:
      w.unit("PicPair");
      return;
  }
}

void write_debug(zur_common::DebugWriter& w, const DelayOperation&) { w.unit("Delay"); }

// The control is itself a record named IncomingControl, so that name is written at both levels.
void write_debug(zur_common::DebugWriter& w, const IncomingControlOperation& op) {
  w.tuple("IncomingControl").item(op.control).finish();
}

// send_control is passed as an optional, which keeps an absent field distinct from a control of 0.
void write_debug(zur_common::DebugWriter& w, const SendOperation& op) {
  w.record("Send")
      .field("encoding", op.encoding)
      .field("words", op.words)
      .field("raw_operand", op.raw_operand)
      .field("send_control", op.send_control)
      .field("controls", op.controls)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const SyncOperation& op) { w.tuple("Sync").item(op.code).finish(); }

void write_debug(zur_common::DebugWriter& w, const ReturnOperation&) { w.unit("Return"); }

void write_debug(zur_common::DebugWriter& w, const UnknownOperation& op) { w.tuple("Unknown").item(op.word).finish(); }

void write_debug(zur_common::DebugWriter& w, const DecodedPlanInstruction& instruction) {
  w.record("DecodedPlanInstruction")
      .field("operation", instruction.operation)
      .field("address", instruction.address)
      .field("word_index", instruction.word_index)
      .field("start_cycle", instruction.start_cycle)
      .field("end_cycle", instruction.end_cycle)
      .finish();
}

// Writes the stored horizon and word_count, without recomputing them from the instructions.
void write_debug(zur_common::DebugWriter& w, const PlanProgramDiagnostic& diagnostic) {
  w.record("PlanProgramDiagnostic")
      .field("instructions", diagnostic.instructions)
      .field("horizon", diagnostic.horizon)
      .field("word_count", diagnostic.word_count)
      .finish();
}

}  // namespace zur_exchange::diagnostic
