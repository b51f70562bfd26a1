// Places a list of exchange transfers in the region being built: merged into
// the latest phase of the same graph operation where the on-tile copies since
// that phase allow it, else as a new phase with an `Exchange` entry at the end
// of the region. Phases only grow; the only reordering is the latest phase's
// entry moving past the copies that follow it.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_codegen::low::expand::emit {

// An empty list records nothing. A merged phase whose provenance differs from
// `provenance` becomes (the operation, no value, OperatorInputs). Logs
// "consolidated exchange transfers" or "scheduled exchange phase" at debug
// level. Storage errors of the commutation test and IdOverflow leave the
// phases and `operations` unchanged.
std::expected<void, ExpansionError> append_exchange_phase(TileGraphBuilder& builder,
                                                          std::vector<graph::LogicalExchange> exchanges,
                                                          const graph::WorkProvenance& provenance,
                                                          std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::emit
