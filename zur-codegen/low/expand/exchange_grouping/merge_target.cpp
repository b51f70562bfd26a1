/*
 * Walks back from the end of the operation list to the latest phase's entry and tests whether the
 * copies after it can be crossed. Moving the new transfers ahead of the copies is tried first,
 * because it leaves the list as it is; moving the existing entry behind them is the fallback. An
 * empty result means neither move keeps the data the same.
 */
#include "zur-codegen/low/expand/exchange_grouping/merge_target.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/low/expand/exchange_grouping/copies_commute.hpp"

namespace zur_codegen::low::expand::exchange_grouping {
namespace {

// The position of the last entry of `phase` in the list.
std::optional<std::size_t> last_entry(std::span<const graph::BlockOperation> operations, graph::ExchangePhaseId phase) {
  for (std::size_t i = operations.size(); i-- > 0;) {
    const auto* exchange = std::get_if<graph::BlockOperation::Exchange>(&operations[i].value);
    if (exchange != nullptr && exchange->phase == phase) return i;
  }
  return std::nullopt;
}

bool is_copy(const graph::BlockOperation& operation) {
  return std::holds_alternative<graph::BlockOperation::Copy>(operation.value);
}

}  // namespace

std::expected<std::optional<MergeTarget>, ExpansionError> merge_target(
    const TileGraphBuilder& builder, std::span<const graph::LogicalExchange> exchanges,
    const graph::WorkProvenance& provenance, std::span<const graph::BlockOperation> operations) {
  if (builder.exchange_phases.empty()) return std::nullopt;
  const graph::ExchangePhase& latest = builder.exchange_phases.back();
  // Provenance without an operation matches nothing, not even another one without an operation.
  if (!latest.provenance.operation || !provenance.operation || *latest.provenance.operation != *provenance.operation) {
    return std::nullopt;
  }
  const auto entry = last_entry(operations, latest.id);
  // The phase's entry may be absent from this list, for example when it sits in another region's
  // list.
  if (!entry) return std::nullopt;
  const auto tail = operations.subspan(*entry + 1);
  if (!std::ranges::all_of(tail, is_copy)) return std::nullopt;
  // With nothing after the entry there is nothing to cross, so no commuting test is needed.
  if (tail.empty()) return MergeTarget{latest.id, std::nullopt};

  auto before = copies_commute(builder, tail, exchanges);
  if (!before) return std::unexpected(before.error());
  if (*before) return MergeTarget{latest.id, std::nullopt};
  auto after = copies_commute(builder, tail, latest.exchanges);
  if (!after) return std::unexpected(after.error());
  // The entry moves past the copies, so it is the transfers already in the phase that must commute
  // with them.
  if (*after) return MergeTarget{latest.id, *entry};
  return std::nullopt;
}

}  // namespace zur_codegen::low::expand::exchange_grouping
