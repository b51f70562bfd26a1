/*
 * Collects the spans of a view into a vector by draining its byte traversal, keeping the order in
 * which they come.
 */
#include "zur-codegen/storage/logical_byte_spans.hpp"

#include "zur-codegen/storage/traversal/build_traversal.hpp"

namespace zur_codegen::storage {

std::expected<std::vector<ByteSpan>, StorageError> logical_byte_spans(const ShardStorage& shard,
                                                                      std::span<const mid::layout::ShardExtent> view) {
  auto traversal = traversal::byte_traversal(shard, view, false);
  if (!traversal) return std::unexpected(traversal.error());
  std::vector<ByteSpan> out;
  // Held in a variable because each next() call moves it on; an empty result ends the loop.
  auto spans = traversal->spans();
  while (auto span = spans.next()) out.push_back(*span);
  return out;
}

}  // namespace zur_codegen::storage
