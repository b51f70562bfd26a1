// A package that replays one exchange phase exactly, built without the
// compiler from a compiled package or a saved exchange schedule, with the
// words its readback samples after the run: every word the phase touches
// starts as a token naming its tile and address, so a wrong word after the
// run tells which transfer and which source it came from.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel::exchange_stress {

// Where one token lies before the phase runs: (logical tile, byte address).
using TokenHome = std::pair<std::uint16_t, std::uint32_t>;
// Token -> every place it starts at, tile-major, addresses ascending.
using TokenHomes = std::map<std::uint32_t, std::vector<TokenHome>>;

struct PhaseReplayPackage {
  zur_package::Application application;
  // The simulated final contents of every touched word, tile-major.
  std::vector<ExpectedSpan> expected;
  // The phase's activities by logical tile, to explain mismatches.
  std::vector<std::vector<zur_codegen::exchange::ExchangeActivity>> activities;
  // The replayed phase's index, printed in every message.
  std::uint64_t phase = 0;
  TokenHomes token_homes;

  // The readback at the trap every tile stops at after the phase: does
  // nothing until every tile has stopped there, then compares a sample of
  // `samples` expected words of the tiles in `tile_filter` (all when empty)
  // with tile memory, prints "exchangeReplay phase={} sampledWords={}" to
  // `err`, releases the tiles and sets `reached`; once `reached` is set it
  // returns at once.
  std::expected<void, zur_common::Error> service_readback(const zur_driver::Device& device, std::uint64_t samples,
                                                          std::span<const std::uint16_t> tile_filter, bool& reached,
                                                          std::ostream& err) const;
};

// The initial word of byte address `address` on logical tile `tile`.
std::uint32_t replay_token(std::uint16_t tile, std::uint32_t address);

}  // namespace quorvel::exchange_stress
