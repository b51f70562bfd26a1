// The bytes a view occupies in its shard's storage, as a list of root trees
// of repeated strided spans, and the questions answered from the trees
// without listing the bytes: the merged span sequence, a summary, contiguity,
// regularity, the byte count and the copy fragments into another traversal.
// Built in semantic, physical or panel order (build_traversal.hpp,
// panel_traversal.hpp); immutable once built, subtrees shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/storage/traversal/node.hpp"
#include "zur-codegen/storage/traversal/span_iter.hpp"
#include "zur-codegen/storage/traversal/summary.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage::traversal {

// `count` runs of `length` bytes, run r starting at start + r·stride.
struct RegularSpan {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t count = 0;
  std::uint32_t stride = 0;
  friend bool operator==(const RegularSpan&, const RegularSpan&) = default;
};

struct ByteTraversal {
  // The bytes are the union of the roots' bytes; no roots: an empty view.
  std::vector<Node> roots;

  // The roots' spans merged by offset; the iterator refers to this traversal.
  SpanIter spans() const { return SpanIter(roots); }

  // The summary of the merged span sequence; none without spans. Joins the
  // roots' own summaries unless their spans interleave.
  std::optional<Summary> summary(std::uint32_t piece_bytes) const;

  // The one span the bytes form, if they form one.
  std::optional<ByteSpan> contiguous_span() const;

  // The regular form of a traversal of exactly one root, if it has one.
  std::optional<RegularSpan> regular_span() const;

  // The bytes of all roots, overlapping bytes counted each time.
  std::uint64_t byte_len() const;

  // The number of copy pieces of at most `piece_bytes` that move the source's
  // bytes, in span order, onto the destination's. InvalidView when the two
  // hold different byte counts; the lockstep walk's errors otherwise.
  static std::expected<std::uint64_t, StorageError> copy_fragments(const ByteTraversal& source,
                                                                   const ByteTraversal& destination,
                                                                   std::uint32_t piece_bytes);

  // All roots of all traversals, in order: the union of their bytes.
  static ByteTraversal physical_union(std::span<const ByteTraversal> traversals);
};

void write_debug(zur_common::DebugWriter& w, const RegularSpan& span);

}  // namespace zur_codegen::storage::traversal
