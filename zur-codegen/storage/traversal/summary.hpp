// A digest of a span sequence for one piece size: how many spans there are,
// how many pieces of at most `piece_bytes` they cut into, how many would be
// misaligned for each possible base alignment, and the first and last span.
// Touching spans count as one throughout, so a summary of a sequence equals
// the join of the summaries of its parts. A sequence without spans has no
// summary. `piece_bytes` is never 0: that is refused, not divided by.
#pragma once

#include <array>
#include <cstdint>

#include "zur-codegen/storage/byte_span.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage::traversal {

struct Summary {
  // Element k counts the spans that would not be 4-byte aligned if the
  // storage began at an address congruent to k modulo 4.
  std::array<std::uint64_t, 4> misaligned{};
  ByteSpan first;
  ByteSpan last;
  std::uint64_t spans = 0;
  // The sum over spans of ceil(length / piece_bytes).
  std::uint64_t pieces = 0;

  // The summary of one span.
  static Summary of_span(ByteSpan span, std::uint32_t piece_bytes);
  // `right`'s spans following `left`'s; a last span of `left` that touches
  // the first of `right` becomes one span.
  static Summary join(const Summary& left, const Summary& right, std::uint32_t piece_bytes);
  // The spans moved up by `bytes`.
  Summary shifted(std::uint32_t bytes) const;
  // `count` copies (at least 1), copy r moved up by r·stride; costs
  // O(log count) joins.
  Summary repeated(std::uint32_t count, std::uint32_t stride, std::uint32_t piece_bytes) const;

  friend bool operator==(const Summary&, const Summary&) = default;
};

void write_debug(zur_common::DebugWriter& w, const Summary& summary);

}  // namespace zur_codegen::storage::traversal
