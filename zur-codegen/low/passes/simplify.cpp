/*
 * Resolves the storage root of every value, merges neighbouring copies with the help of those
 * roots, then rebuilds the copy table from the ids still named. The order matters: merging leaves
 * the dropped records behind, and compaction removes them.
 */
#include "zur-codegen/low/passes/simplify.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/low/initialization/storage_root.hpp"
#include "zur-codegen/low/passes/compact_copies.hpp"
#include "zur-codegen/low/passes/merge_copies.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::passes {

void simplify(graph::TileGraph& graph) {
  std::vector<graph::BlockValueId> roots;
  roots.reserve(graph.values.size());
  for (std::size_t i = 0; i < graph.values.size(); ++i) {
    roots.push_back(initialization::storage_root(graph, graph::BlockValueId{static_cast<std::uint32_t>(i)}));
  }
  const std::size_t merged = merge_copies(graph.body.operations, graph.copies, roots);
  // Copies that nothing names also stay in the table on this path, since compaction is skipped.
  if (merged == 0) return;

  std::vector<copy::CopyOperation<graph::BlockValueId>> old_copies = std::move(graph.copies);
  // A moved-from vector has no promised contents, so it is emptied before being appended to.
  graph.copies.clear();
  compact_copies(graph.body.operations, old_copies, graph.copies);
  ZUR_LOG(Debug, "zur_codegen::low::passes", "merged adjacent mid copies", zur_common::log::field("merged", merged));
}

}  // namespace zur_codegen::low::passes
