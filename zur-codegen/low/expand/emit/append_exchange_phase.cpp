/*
 * Asks `merge_target` whether the transfers can join an existing phase. If so, `merge` grows that
 * phase in place and may shift its entry in `operations`; if not, a new phase is pushed and an
 * entry naming its id goes at the end. A phase's id is its position in the builder's table, which
 * is how `merge` finds it again.
 */
#include "zur-codegen/low/expand/emit/append_exchange_phase.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "zur-codegen/low/expand/exchange_grouping/merge_target.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::expand::emit {
namespace {

constexpr const char* kTarget = "zur_codegen::low::expand::emit";

// Requires `provenance.operation` to be set, since the log call dereferences it.
void merge(TileGraphBuilder& builder, const exchange_grouping::MergeTarget& target,
           std::vector<graph::LogicalExchange> exchanges, const graph::WorkProvenance& provenance,
           std::vector<graph::BlockOperation>& operations) {
  if (target.move_entry) {
    const auto entry = operations.begin() + static_cast<std::ptrdiff_t>(*target.move_entry);
    // Moves the entry to the end and keeps the others in order: with the phase's entry at 0
    // followed by copies A and B, the list becomes A, B, entry.
    std::rotate(entry, std::next(entry), operations.end());
  }
  graph::ExchangePhase& phase = builder.exchange_phases[target.phase.index];
  phase.exchanges.insert(phase.exchanges.end(), std::make_move_iterator(exchanges.begin()),
                         std::make_move_iterator(exchanges.end()));
  // The phase now holds transfers recorded under different provenances, so the value is dropped
  // and a general reason is used.
  if (phase.provenance != provenance) {
    phase.provenance = graph::WorkProvenance{provenance.operation, std::nullopt, graph::WorkReason::OperatorInputs};
  }
  ZUR_LOG(Debug, kTarget, "consolidated exchange transfers", zur_common::log::field("phase", phase.id),
          zur_common::log::field("operation", *provenance.operation));
}

}  // namespace

std::expected<void, ExpansionError> append_exchange_phase(TileGraphBuilder& builder,
                                                          std::vector<graph::LogicalExchange> exchanges,
                                                          const graph::WorkProvenance& provenance,
                                                          std::vector<graph::BlockOperation>& operations) {
  // Returning here keeps phases without transfers, and entries for them, out of the region.
  if (exchanges.empty()) return {};
  auto target = exchange_grouping::merge_target(builder, exchanges, provenance, operations);
  if (!target) return std::unexpected(target.error());
  // The result has two layers: the outer one carries an error, the inner one is empty when no
  // phase can take the transfers.
  if (*target) {
    merge(builder, **target, std::move(exchanges), provenance, operations);
    return {};
  }

  if (builder.exchange_phases.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  }
  // Taken before the push, so the id equals the slot the phase lands in: with three phases
  // present, the new one gets id 3.
  const graph::ExchangePhaseId id{static_cast<std::uint32_t>(builder.exchange_phases.size())};
  builder.exchange_phases.push_back(graph::ExchangePhase{std::move(exchanges), provenance, id});
  ZUR_LOG(Debug, kTarget, "scheduled exchange phase", zur_common::log::field("phase", id),
          zur_common::log::field("operation", provenance.operation), zur_common::log::field("value", provenance.value),
          zur_common::log::field("reason", provenance.reason));
  operations.push_back(graph::BlockOperation{graph::BlockOperation::Exchange{id}});
  return {};
}

}  // namespace zur_codegen::low::expand::emit
