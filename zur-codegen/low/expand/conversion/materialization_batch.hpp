// The planned but not yet emitted work of one batch of copies or
// conversions: on-tile copies that must run before the batch's exchange
// phase, the transfers of that one phase, the copies and rearrange kernels
// that must follow it, and the on-tile copies whose form (a copy of their
// own, or one more destination of a transfer) is settled only at emission.
// Several copy primitives of one step fill one batch and share its phase.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/copies/append_span_copies.hpp"
#include "zur-codegen/low/expand/emit/append_ordered_phase.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::expand::conversion {

// An on-tile copy of one view into another in `order`, both on one tile.
struct DeferredCopy {
  graph::ShardView source;
  graph::ShardView destination;
  copy::CopyOrder order = copy::CopyOrder::Semantic;

  friend bool operator==(const DeferredCopy&, const DeferredCopy&) = default;
};

// `DeferredCopy { source: ShardView { .. }, destination: ShardView { .. }, order: Semantic }`.
void write_debug(zur_common::DebugWriter& w, const DeferredCopy& copy);

struct MaterializationBatch {
  // Emitted before the exchange phase.
  std::vector<copies::TileCopy> leading_copies;
  // Emitted after the exchange phase.
  std::vector<copies::TileCopy> trailing_copies;
  // Emitted last, each on its tile.
  std::vector<std::pair<std::uint16_t, graph::KernelRun>> kernel_runs;
  std::vector<DeferredCopy> local_copies;
  // The phase's transfers: per order, the destinations of every source view.
  emit::OrderedSourceMaps exchanges;
};

}  // namespace zur_codegen::low::expand::conversion
