// Plan words read back as instructions with the row cycles they occupy and,
// given the row's base address, the byte address of each: what engineers see
// when an exchange misbehaves, and what the phase builder checks its own
// encodings against. Decoding never guesses: a word no format claims is kept
// as `Unknown`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-exchange/exchange_error.hpp"

namespace zur_exchange::diagnostic {

// Declared in comparison order: Pic controls sort before Xpic ones.
enum class IncomingControlStream : std::uint8_t { Pic, Xpic };

struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  friend auto operator<=>(const IncomingControl&, const IncomingControl&) = default;
};

enum class SendEncoding : std::uint8_t { Explicit, Offset, Pic, PicPair };

// The alternatives of `PlanOperation`.
struct DelayOperation {
  friend bool operator==(const DelayOperation&, const DelayOperation&) = default;
};
struct IncomingControlOperation {
  IncomingControl control;
  friend bool operator==(const IncomingControlOperation&, const IncomingControlOperation&) = default;
};
struct SendOperation {
  SendEncoding encoding = SendEncoding::Explicit;
  std::uint32_t words = 0;
  std::uint32_t raw_operand = 0;
  // Absent on a SENDPIC, which has no control field.
  std::optional<std::uint8_t> send_control;
  std::vector<IncomingControl> controls;
  friend bool operator==(const SendOperation&, const SendOperation&) = default;
};
struct SyncOperation {
  std::uint8_t code = 0;
  friend bool operator==(const SyncOperation&, const SyncOperation&) = default;
};
struct ReturnOperation {
  friend bool operator==(const ReturnOperation&, const ReturnOperation&) = default;
};
struct UnknownOperation {
  std::uint32_t word = 0;
  friend bool operator==(const UnknownOperation&, const UnknownOperation&) = default;
};

using PlanOperation = std::variant<DelayOperation, IncomingControlOperation, SendOperation, SyncOperation,
                                   ReturnOperation, UnknownOperation>;

struct DecodedPlanInstruction {
  PlanOperation operation;
  // Byte address of the first word; present when the row's base was given.
  std::optional<std::uint32_t> address;
  std::uint32_t word_index = 0;
  // Row cycles from the row's start.
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  // In row order.
  std::vector<DecodedPlanInstruction> instructions;
  // End cycle of the last instruction, 0 for an empty row.
  std::uint32_t horizon = 0;
  std::uint32_t word_count = 0;

  // One line per instruction: "<location> cycles=<start>..<end> <operation>".
  std::string render() const;
  // The instruction covering `address` (or the nearest one) with `context`
  // instructions on either side; the centre line is marked ">".
  std::string render_around_address(std::uint32_t address, std::size_t context) const;
};

// Fails "truncated SENDPICP payload" when a SENDPICP has no second word, and
// on cycle or address overflow.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                         std::optional<std::uint32_t> base);

void write_debug(zur_common::DebugWriter& w, IncomingControlStream stream);
void write_debug(zur_common::DebugWriter& w, const IncomingControl& control);
void write_debug(zur_common::DebugWriter& w, SendEncoding encoding);
void write_debug(zur_common::DebugWriter& w, const DelayOperation& op);
void write_debug(zur_common::DebugWriter& w, const IncomingControlOperation& op);
void write_debug(zur_common::DebugWriter& w, const SendOperation& op);
void write_debug(zur_common::DebugWriter& w, const SyncOperation& op);
void write_debug(zur_common::DebugWriter& w, const ReturnOperation& op);
void write_debug(zur_common::DebugWriter& w, const UnknownOperation& op);
void write_debug(zur_common::DebugWriter& w, const DecodedPlanInstruction& instruction);
void write_debug(zur_common::DebugWriter& w, const PlanProgramDiagnostic& diagnostic);

}  // namespace zur_exchange::diagnostic
