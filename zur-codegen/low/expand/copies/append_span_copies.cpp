#include "zur-codegen/low/expand/copies/append_span_copies.hpp"

namespace zur_codegen::low::expand::copies {

std::expected<void, ExpansionError> append_span_copies(cache::ExpansionCache& cache,
                                                       std::span<const graph::BlockValue> values,
                                                       const graph::ShardView& source,
                                                       const graph::ShardView& destination, std::uint16_t tile,
                                                       std::vector<TileCopy>& out, copy::CopyOrder order) {
  auto plan = cache.copy(values, source, destination, order);
  if (!plan) return std::unexpected(plan.error());
  // No reserve of the exact new size here: `out` collects a whole phase's
  // copies over many calls, and growing it by each call's few copies would
  // reallocate and move every earlier copy on every call.
  for (const auto& c : **plan) {
    out.emplace_back(tile, copy::CopyOperation<graph::BlockValueId>{source.shard, c.source_offset, destination.shard,
                                                                    c.destination_offset, c.bytes, c.pattern});
  }
  return {};
}

}  // namespace zur_codegen::low::expand::copies
