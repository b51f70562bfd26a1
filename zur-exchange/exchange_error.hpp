// The single error type of exchange encoding and timing: a kind with its
// payload and a fixed lower-case text. Schedule failures carry one of a closed
// set of labels, checked at compile time where they are raised.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zur-common/debug.hpp"

namespace zur_exchange {

// Largest payload of one transfer in 32-bit words: the receiver's final
// teardown advance (count - 53) then reaches 4095, the largest 12-bit advance.
inline constexpr std::uint32_t kMaxTransferWords = 4148;

// Every label a `Schedule` error may carry. The encoder raises the first 81;
// the last six are the operand range failures of tile code generation.
inline constexpr std::array<std::string_view, 87> kScheduleLabels = {
    "SENDPICP instruction alignment",
    "sender payload overflow",
    "sender payload horizon",
    "send control order",
    "empty receive-control continuation",
    "SENDPICP source overflow",
    "send control beyond payload",
    "send control at phase entry",
    "empty SENDPICP interval",
    "receive control order",
    "receive control at phase entry",
    "receive control issue interval",
    "receive timed event",
    "receive event order",
    "receive offset overflow",
    "receive address overflow",
    "initial send size",
    "multiple initial sends",
    "sender payload",
    "sender row return",
    "sender event horizon overflow",
    "receive row return",
    "multiple receive sources",
    "multiple receive teardowns",
    "multiple receive pointers",
    "multiple paired format starts",
    "multiple paired format ends",
    "paired receive format value",
    "incomplete ordinary receive mux",
    "receive event horizon overflow",
    "receive row entry",
    "send control",
    "host target operation return",
    "point receiver patch index",
    "zero event advance",
    "delay advance overflow",
    "PIC delay advance overflow",
    "XPIC delay advance overflow",
    "first scheduled event is not a delay",
    "scheduled offset truncates a send",
    "incompatible simultaneous receive controls",
    "SENDPICP PIC control",
    "SENDPICP XPIC control",
    "SENDPICP event time",
    "receive source timing",
    "receive pointer event",
    "receive horizon overflow",
    "receive payload timing overflow",
    "receive source timing overflow",
    "receive teardown timing",
    "send instruction operand",
    "local host operation prefix",
    "local host operation return",
    "SENDPICP precedes initial outgoing SEND",
    "SENDPICP outgoing group",
    "SENDPICP precedes outgoing source",
    "receiver row count",
    "overlapping outgoing messages",
    "overlapping receive streams",
    "send offset overflow",
    "send offset order",
    "sender delay",
    "paired source timing",
    "paired receive row capacity",
    "paired receive horizon overflow",
    "paired receive coincident controls",
    "multicast start cycle",
    "multicast receive cycle",
    "unencodable initial send control",
    "incomplete paired receive format",
    "sender row entry",
    "plan delay order",
    "SENDPICP operand",
    "truncated SENDPICP payload",
    "diagnostic row address overflow",
    "diagnostic event horizon overflow",
    "encoded sender interval mismatch",
    "unexpected encoded outgoing interval",
    "encoded incoming-control mismatch",
    "unknown encoded exchange instruction",
    "encoded tile horizon mismatch",
    "setzi operand",
    "add immediate operand",
    "ld32 operand",
    "st32 operand",
    "call operand",
    "brz operand",
};

// A schedule label from the table above. The constructor runs at compile
// time, so a mistyped label does not build.
class ScheduleLabel {
 public:
  consteval ScheduleLabel(const char* text) : text_(text) {  // NOLINT: implicit by design
    bool known = false;
    for (std::string_view label : kScheduleLabels) known = known || label == text_;
    if (!known) throw "unknown exchange schedule label";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

struct ExchangeError {
  // Discriminant order is part of the error's identity.
  enum class Kind : std::uint8_t {
    ValidationBudgetExceeded,
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  Kind kind = Kind::ValidationBudgetExceeded;
  // Tile: the logical tile; Count: the word count; PlanOffsetRange: the
  // cycles; Address: the byte address. Zero for the other kinds.
  std::uint32_t value = 0;
  // PlanOffsetRange only.
  std::uint32_t maximum = 0;
  // Schedule only: a text of static storage from `kScheduleLabels`.
  std::string_view label;

  static ExchangeError validation_budget_exceeded() { return make(Kind::ValidationBudgetExceeded); }
  static ExchangeError tile(std::uint16_t logical) { return make(Kind::Tile, logical); }
  static ExchangeError duplicate_tile() { return make(Kind::DuplicateTile); }
  static ExchangeError count(std::uint32_t words) { return make(Kind::Count, words); }
  static ExchangeError receiver_set() { return make(Kind::ReceiverSet); }
  static ExchangeError schedule(ScheduleLabel label) { return make(Kind::Schedule, 0, 0, label.text()); }
  static ExchangeError plan_offset_range(std::uint32_t cycles, std::uint32_t maximum) {
    return make(Kind::PlanOffsetRange, cycles, maximum);
  }
  static ExchangeError address(std::uint32_t byte_address) { return make(Kind::Address, byte_address); }
  static ExchangeError host_packet() { return make(Kind::HostPacket); }

  bool is_schedule(std::string_view text) const { return kind == Kind::Schedule && label == text; }

  std::string message() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  static ExchangeError make(Kind kind, std::uint32_t value = 0, std::uint32_t maximum = 0,
                            std::string_view label = {}) {
    ExchangeError e;
    e.kind = kind;
    e.value = value;
    e.maximum = maximum;
    e.label = label;
    return e;
  }
};

// `Tile(7)`, `Schedule("plan delay order")`, `PlanOffsetRange { cycles: 9, maximum: 8 }`, `HostPacket`.
void write_debug(zur_common::DebugWriter& w, const ExchangeError& error);

}  // namespace zur_exchange
