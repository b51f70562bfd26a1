/*
 * Walks each tile's activities and send groups in step and notes the size of each group under the
 * transfer that was sent. The match is purely by position, so both lists must be in the same
 * order.
 */
#include "zur-codegen/exchange/send_group_weights.hpp"

#include <algorithm>

#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

std::expected<std::vector<std::uint64_t>, ExchangeLoweringError> send_group_weights(
    std::span<const std::vector<ExchangeActivity>> activities,
    std::span<const std::vector<zur_exchange::AddressGroup>> groups, std::size_t transfers) {
  std::vector<std::uint64_t> weights(transfers, 0);
  const std::size_t tiles = std::min(activities.size(), groups.size());
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto is_send = [](const ExchangeActivity& a) { return a.kind == ExchangeActivityKind::Send; };
    const auto sends = static_cast<std::size_t>(std::ranges::count_if(activities[tile], is_send));
    // Checked before the walk, so `group` below cannot run past the tile's groups.
    if (sends != groups[tile].size()) {
      return std::unexpected(
          ExchangeLoweringError::incompatible_repeat_rows("send instruction groups do not match scheduled messages"));
    }
    std::size_t group = 0;
    for (const ExchangeActivity& activity : activities[tile]) {
      if (!is_send(activity)) continue;
      ZUR_ASSERT(activity.transfer < transfers, "send activity names a scheduled transfer");
      // Receives do not advance `group`: for a receive, a send of transfer 4 and a send of
      // transfer 2, with groups of 1 and 3 words, transfer 4 gets 1 and transfer 2 gets 3.
      weights[activity.transfer] = groups[tile][group++].size();
    }
  }
  return weights;
}

}  // namespace zur_codegen::exchange
