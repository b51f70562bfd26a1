// One BSP exchange phase: the transfers every tile takes part in, why the
// phase exists and its own id. A transfer sends one view of a shard on the
// sending tile to one or more receiving views in a requested byte order.
#pragma once

#include <vector>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct LogicalExchange {
  ShardView source;
  // One per receiving view.
  std::vector<ShardView> destinations;
  copy::CopyOrder order = copy::CopyOrder::Semantic;

  friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};

struct ExchangePhase {
  std::vector<LogicalExchange> exchanges;
  WorkProvenance provenance;
  // Its own index in the graph's phases.
  ExchangePhaseId id;

  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

void write_debug(zur_common::DebugWriter& w, const LogicalExchange& exchange);
void write_debug(zur_common::DebugWriter& w, const ExchangePhase& phase);

}  // namespace zur_codegen::low::graph
