// The byte order in which a logical exchange's views are walked: panels and
// physical order as requested, and a requested semantic order walked in
// storage order when every destination stores its elements in the source's
// element order, so that both sides' bytes already correspond.
#pragma once

#include <span>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"

namespace zur_codegen::low::expand {

// Semantic becomes Physical when the exchange has no destinations or every
// destination shard's element order equals the source shard's (precision and
// memory class play no part). Every view's shard indexes `values`.
copy::CopyOrder span_order(const graph::LogicalExchange& exchange, std::span<const graph::BlockValue> values);

}  // namespace zur_codegen::low::expand
