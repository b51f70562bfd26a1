// The failures the exchange builders return, spelled once for every builder
// file: `if (...) return fail("sender row entry");`.
#pragma once

#include <expected>

#include "zur-exchange/exchange_error.hpp"

namespace zur_exchange {

inline std::unexpected<ExchangeError> fail(ScheduleLabel label) {
  return std::unexpected(ExchangeError::schedule(label));
}
inline std::unexpected<ExchangeError> host_packet() { return std::unexpected(ExchangeError::host_packet()); }

}  // namespace zur_exchange
