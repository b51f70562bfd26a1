// The error of tile program encoding: a program the encoders refuse as a
// whole (`Invalid`), or an operand outside the range of its instruction word,
// carried as the exchange encoder's schedule error with the word's label.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zur-common/error.hpp"
#include "zur-exchange/exchange_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::emit {

struct CodegenError {
  struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Exchange {
    zur_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };

  // Alternative order is part of the error's identity.
  std::variant<Invalid, Exchange> value;

  static CodegenError invalid(std::string reason) { return {Invalid{std::move(reason)}}; }
  static CodegenError exchange(zur_exchange::ExchangeError error) { return {Exchange{error}}; }
  // An instruction operand out of range: `Exchange` of the schedule error
  // with the instruction's label ("setzi operand", "call operand", ...).
  static CodegenError operand(zur_exchange::ScheduleLabel label) {
    return exchange(zur_exchange::ExchangeError::schedule(label));
  }

  // "invalid tile program: {}", "exchange encoding failed: {}".
  std::string message() const;
  // The wrapped exchange error; none for `Invalid`.
  std::optional<zur_common::Error> source() const;

  friend bool operator==(const CodegenError&, const CodegenError&) = default;
};

// `Invalid("...")`, `Exchange(Schedule("setzi operand"))`.
void write_debug(zur_common::DebugWriter& w, const CodegenError& error);

}  // namespace zur_codegen::emit
