/*
 * Decides how an exchange's views are walked by comparing the element order of the source shard
 * with that of each destination. One destination that differs keeps the whole exchange semantic,
 * since a single order serves all of them.
 */
#include "zur-codegen/low/expand/span_order.hpp"

#include <algorithm>

#include "zur-common/error.hpp"

namespace zur_codegen::low::expand {
namespace {

const mid::layout::ElementOrder& element_order(std::span<const graph::BlockValue> values, graph::BlockValueId shard) {
  ZUR_ASSERT(shard.index < values.size(), "an exchange view names a shard outside the shard table");
  return values[shard.index].tensor_type.format.layout.order;
}

}  // namespace

copy::CopyOrder span_order(const graph::LogicalExchange& exchange, std::span<const graph::BlockValue> values) {
  // Any other requested order passes through without reading the shard table.
  if (exchange.order != copy::CopyOrder::Semantic) return exchange.order;
  const mid::layout::ElementOrder& source = element_order(values, exchange.source.shard);
  const bool same = std::ranges::all_of(exchange.destinations, [&](const graph::ShardView& destination) {
    return element_order(values, destination.shard) == source;
  });
  return same ? copy::CopyOrder::Physical : copy::CopyOrder::Semantic;
}

}  // namespace zur_codegen::low::expand
