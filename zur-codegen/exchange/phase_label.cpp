/*
 * Builds a one-line text for an exchange phase from its provenance and its first exchange.
 * phase_label formats the operation and reason, while a helper resolves the first source and
 * destination shards to their block values. A shard index past the table trips an assertion and
 * isn't reported as an error.
 */
#include "zur-codegen/exchange/phase_label.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "zur-codegen/exchange/tensor_shape_label.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {
namespace {

using low::graph::BlockValue;
using zur_common::dbg;

const BlockValue& labelled_value(const low::LowProgram& program, low::graph::BlockValueId shard) {
  ZUR_ASSERT(shard.index < program.graph->values.size(), "an exchange view names a shard outside the shard table");
  return program.graph->values[shard.index];
}

// What the phase's first exchange moves to its first destination; empty when
// there is no such pair.
std::string first_exchange_description(const low::LowProgram& program, const low::graph::ExchangePhase& phase) {
  // Both checks have to come before the front() calls, which are undefined on an empty container.
  if (phase.exchanges.empty() || phase.exchanges.front().destinations.empty()) return {};
  const low::graph::LogicalExchange& exchange = phase.exchanges.front();
  const BlockValue& source = labelled_value(program, exchange.source.shard);
  const BlockValue& destination = labelled_value(program, exchange.destinations.front().shard);
  // Precision is printed once, from the source, so a destination with another precision wouldn't
  // show in the label.
  return fmt::format("{} {} {} -> {} {}", dbg(TensorShapeLabel{source.tensor_type.shape}),
                     dbg(source.tensor_type.format.precision), dbg(source.tensor_type.format.layout.order),
                     dbg(TensorShapeLabel{destination.tensor_type.shape}),
                     dbg(destination.tensor_type.format.layout.order));
}

}  // namespace

std::string phase_label(const low::LowProgram& program, const low::graph::ExchangePhase& phase) {
  // The operation as the bare number it is, not as a typed id.
  std::optional<std::uint32_t> operation;
  // Without an operation the optional stays empty and the label is still written.
  if (phase.provenance.operation) operation = phase.provenance.operation->index;
  return fmt::format("op {} {}: {}", dbg(operation), dbg(phase.provenance.reason),
                     first_exchange_description(program, phase));
}

}  // namespace zur_codegen::exchange
