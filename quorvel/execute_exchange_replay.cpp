#include "quorvel/execute_exchange_replay.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> execute_exchange_replay(const Arguments&,
                                                               const exchange_stress::PhaseReplayPackage&,
                                                               const std::filesystem::path&, std::ostream&,
                                                               std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the exchange phase replay run is not built yet"));
}

}  // namespace quorvel
