// Exchange phases from grouped transfers: maps from a source view to the
// views receiving it (one per copy order for a mixed phase) become one list
// of logical exchanges in a fixed order (orders ascending, sources ascending,
// each source's destinations sorted without duplicates) placed as one phase.
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_codegen::low::expand::emit {

// The destinations of every source view.
using SourceMap = std::map<graph::ShardView, std::vector<graph::ShardView>>;
// Source maps by the order their transfers are walked in.
using OrderedSourceMaps = std::map<copy::CopyOrder, SourceMap>;

// One exchange per source in `order`, then `append_exchange_phase`.
std::expected<void, ExpansionError> append_ordered_phase(TileGraphBuilder& builder, SourceMap sources,
                                                         copy::CopyOrder order,
                                                         const graph::WorkProvenance& provenance,
                                                         std::vector<graph::BlockOperation>& operations);

// The exchanges of every order in one phase, Semantic first, then Physical,
// then Panels.
std::expected<void, ExpansionError> append_mixed_phase(TileGraphBuilder& builder, OrderedSourceMaps sources,
                                                       const graph::WorkProvenance& provenance,
                                                       std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::emit
