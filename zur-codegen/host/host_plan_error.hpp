// Why the host's share of a package could not be planned: a refusal of the
// host plan itself (an address or size beyond its range, a tile without room
// for its host data, a descriptor that cannot be encoded), a count that does
// not fit its integer width, or the exchange encoder's refusal of a host
// packet or program. The package build reports each kind as its own invalid
// build, integer conversion or exchange encoding failure, with this text.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zur-common/error.hpp"
#include "zur-exchange/exchange_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::host {

struct HostPlanError {
  struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct IntegerConversion {
    friend bool operator==(const IntegerConversion&, const IntegerConversion&) = default;
  };
  struct Exchange {
    zur_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };

  // Alternative order is part of the error's identity.
  std::variant<Invalid, IntegerConversion, Exchange> value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static HostPlanError invalid(std::string reason);
  static HostPlanError integer_conversion();
  static HostPlanError exchange(zur_exchange::ExchangeError error);

  // The reason itself, "value out of range for the target integer type", or
  // the exchange error's text.
  std::string message() const;
  // Always empty: a wrapped exchange error is shown in the message instead.
  std::optional<zur_common::Error> source() const { return std::nullopt; }

  friend bool operator==(const HostPlanError&, const HostPlanError&) = default;
};

// `Invalid("host plan address overflow")`, `IntegerConversion`, `Exchange(HostPacket)`.
void write_debug(zur_common::DebugWriter& w, const HostPlanError& error);

}  // namespace zur_codegen::host
