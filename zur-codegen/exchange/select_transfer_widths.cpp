/*
 * Schedules a phase once with ordinary transfers and once with paired ones, then returns the
 * better result together with the transfers it belongs to. If only one of the two runs succeeds,
 * its result is returned without a comparison. The measure depends on the stream word count:
 * either the horizon alone, or the encoded row sizes with the horizon as the last tie-breaker.
 */
#include "zur-codegen/exchange/select_transfer_widths.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "zur-codegen/exchange/optimize_owned_pending.hpp"
#include "zur-codegen/exchange/paired_transfer_alternatives.hpp"
#include "zur-codegen/exchange/phase_alternative.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange {
namespace {

constexpr std::string_view kWidthsTarget = "zur_codegen::exchange";

// The size of the encoded rows first, the horizon last: with compact
// streams the rows are what the phase is tuned for.
using RowCost = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;

// Encodes the schedule's rows to measure them, so it can fail even though scheduling succeeded.
// Tuples compare from left to right: rows of 9 and 9 words beat rows of 10 and 4, because the
// longest row counts before the total.
std::expected<RowCost, ExchangeLoweringError> row_cost(const ScheduledPending& scheduled) {
  const auto programs = scheduled.schedule.builder.finish();
  if (!programs) return std::unexpected(ExchangeLoweringError::exchange(programs.error()));
  std::uint32_t max_row = 0;
  std::uint64_t total = 0;
  for (const auto& row : programs->programs) {
    // A tile without a row counts as zero words.
    const std::size_t words = row ? row->size() : 0;
    max_row = std::max(max_row, static_cast<std::uint32_t>(words));
    total += words;
  }
  return RowCost{max_row, total, scheduled.schedule.horizon};
}

std::expected<bool, ExchangeLoweringError> paired_is_better(const ScheduledPending& ordinary,
                                                            const ScheduledPending& paired,
                                                            std::uint32_t stream_words) {
  // No rows are encoded on this path, so the comparison cannot fail.
  if (stream_words == 0) return paired.schedule.horizon < ordinary.schedule.horizon;
  const auto ordinary_cost = row_cost(ordinary);
  if (!ordinary_cost) return std::unexpected(ordinary_cost.error());
  const auto paired_cost = row_cost(paired);
  if (!paired_cost) return std::unexpected(paired_cost.error());
  return *paired_cost < *ordinary_cost;
}

}  // namespace

std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(std::vector<PendingTransfer> transfers,
                                                                            const zur_exchange::Topology& topology,
                                                                            std::uint16_t tile_count,
                                                                            std::uint32_t phase,
                                                                            std::uint32_t stream_words) {
  const auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return std::unexpected(alternatives.error());
  const auto candidates = static_cast<std::size_t>(
      std::ranges::count_if(*alternatives, [](const std::optional<PendingTransfer>& a) { return a.has_value(); }));
  // Nothing to compare, so a single optimisation is enough.
  if (candidates == 0) return optimize_owned_pending(topology, std::move(transfers), tile_count, stream_words);

  // The two lists are optimised independently; a large phase optimises the
  // paired list beside the ordinary one.
  std::vector<PendingTransfer> paired_list = paired_transfer_list(transfers, *alternatives);
  // The paired list has to be built, and the transfer count read, before `transfers` is moved into
  // the ordinary run below. The callable moves `paired_list` away, so it can be run only once.
  auto paired_outcome = phase_alternative(transfers.size() > kBesideTransfers, [&](std::stop_token) {
    return optimize_owned_pending(topology, std::move(paired_list), tile_count, stream_words);
  });
  auto ordinary = optimize_owned_pending(topology, std::move(transfers), tile_count, stream_words);
  // Collected only after the ordinary run, which lets the two overlap when the phase is large.
  auto paired = paired_outcome.take();

  using zur_common::log::field;
  if (!paired) {
    ZUR_LOG(Debug, kWidthsTarget, "paired exchange candidate is not encodable", field("phase", phase),
            field("error", paired.error().message()));
    // Also taken when both runs failed, which is how the ordinary error comes to be the one
    // returned.
    return ordinary;
  }
  if (!ordinary) {
    ZUR_LOG(Debug, kWidthsTarget, "ordinary exchange candidate is not encodable", field("phase", phase),
            field("error", ordinary.error().message()));
    return paired;
  }

  const auto use_paired = paired_is_better(*ordinary, *paired, stream_words);
  // An encoding error in either schedule ends the selection; unlike a failed optimisation, it does
  // not hand the win to the other list.
  if (!use_paired) return std::unexpected(use_paired.error());
  ZUR_LOG(Info, kWidthsTarget, "compared ordinary and paired exchange schedules", field("phase", phase),
          field("candidates", candidates), field("ordinary_horizon", ordinary->schedule.horizon),
          field("paired_horizon", paired->schedule.horizon), field("use_paired", *use_paired));
  // The explicit moves are needed because a conditional expression over two locals would otherwise
  // copy the chosen schedule.
  return *use_paired ? std::move(paired) : std::move(ordinary);
}

}  // namespace zur_codegen::exchange
