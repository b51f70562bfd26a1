/*
 * Computes span digests algebraically, so long repeats need not be enumerated. `of_span` makes the
 * base case, `join` concatenates two digests and corrects the counts when the boundary spans
 * touch, and `shifted` moves a digest in bytes. `repeated` is built from the other two by
 * doubling. Digests that are joined must share the same piece size, since the correction
 * recomputes the boundary pieces with the value passed in.
 */
#include "zur-codegen/storage/traversal/summary.hpp"

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::storage::traversal {

using zur_common::saturating_add;

namespace {

// Both start and length must be multiples of 4. A span at offset 6 of length 8 counts for k = 0
// but not for k = 2. A 32-bit wrap of the sum would not change its remainder by 4.
std::uint64_t misaligned_term(ByteSpan span, std::uint32_t k) {
  return ((span.offset + k) % 4 != 0 || span.length % 4 != 0) ? 1 : 0;
}

std::uint64_t pieces_of(ByteSpan span, std::uint32_t piece_bytes) {
  ZUR_ASSERT(piece_bytes != 0, "a piece size of 0 bytes");
  return zur_common::div_ceil(span.length, piece_bytes);
}

// Serves both for shifted offsets and for the length of a merged span, so either one passing 32
// bits stops here instead of wrapping.
std::uint32_t moved(std::uint32_t offset, std::uint64_t bytes) {
  const std::uint64_t sum = offset + bytes;
  ZUR_ASSERT(sum <= 0xFFFFFFFFull, "span offset past 2^32");
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

Summary Summary::of_span(ByteSpan span, std::uint32_t piece_bytes) {
  Summary s;
  for (std::uint32_t k = 0; k < 4; ++k) s.misaligned[k] = misaligned_term(span, k);
  s.first = span;
  s.last = span;
  s.spans = 1;
  s.pieces = pieces_of(span, piece_bytes);
  return s;
}

Summary Summary::join(const Summary& left, const Summary& right, std::uint32_t piece_bytes) {
  Summary s;
  if (static_cast<std::uint64_t>(left.last.offset) + left.last.length != right.first.offset) {
    for (std::size_t k = 0; k < 4; ++k) s.misaligned[k] = saturating_add(left.misaligned[k], right.misaligned[k]);
    s.first = left.first;
    s.last = right.last;
    s.spans = saturating_add(left.spans, right.spans);
    s.pieces = saturating_add(left.pieces, right.pieces);
    return s;
  }
  // The two boundary spans become one.
  const ByteSpan merged{left.last.offset, moved(left.last.length, right.first.length)};
  // The boundary spans' own terms are taken out and the merged span's term is put in. For [0, 6)
  // and [6, 8) with k = 0 that is 1 + 1 - 1 - 1 + 0 = 0: two misaligned spans form an aligned one.
  for (std::uint32_t k = 0; k < 4; ++k) {
    s.misaligned[k] = saturating_add(left.misaligned[k], right.misaligned[k]) - misaligned_term(left.last, k) -
                      misaligned_term(right.first, k) + misaligned_term(merged, k);
  }
  s.pieces = saturating_add(left.pieces, right.pieces) - pieces_of(left.last, piece_bytes) -
             pieces_of(right.first, piece_bytes) + pieces_of(merged, piece_bytes);
  s.spans = saturating_add(left.spans, right.spans) - 1;
  // A side with a single span has it swallowed by the merge, so the merged span also becomes the
  // outer end. With one span on each side it is both first and last.
  s.first = left.spans == 1 ? merged : left.first;
  s.last = right.spans == 1 ? merged : right.last;
  return s;
}

Summary Summary::shifted(std::uint32_t bytes) const {
  Summary s = *this;
  // Moving spans up by 6 under base 1 looks like leaving them in place under base 7, so element 1
  // is read from old element 3.
  for (std::uint32_t k = 0; k < 4; ++k) s.misaligned[k] = misaligned[(k + bytes) % 4];
  s.first.offset = moved(first.offset, bytes);
  s.last.offset = moved(last.offset, bytes);
  return s;
}

Summary Summary::repeated(std::uint32_t count, std::uint32_t stride, std::uint32_t piece_bytes) const {
  ZUR_ASSERT(count != 0, "a repeat of no copies");
  if (count == 1) return *this;
  const std::uint32_t half = count / 2;
  // Half the copies are summarised once and reused. For count 5, `h` covers copies 0 and 1,
  // joining it with itself two strides up gives copies 0 to 3, and the odd step adds copy 4.
  const Summary h = repeated(half, stride, piece_bytes);
  const std::uint64_t half_shift = static_cast<std::uint64_t>(stride) * half;
  ZUR_ASSERT(half_shift <= 0xFFFFFFFFull, "repeat stride past 2^32");
  Summary s = join(h, h.shifted(static_cast<std::uint32_t>(half_shift)), piece_bytes);
  if (count % 2 != 0) {
    const std::uint64_t last_shift = static_cast<std::uint64_t>(stride) * (count - 1);
    ZUR_ASSERT(last_shift <= 0xFFFFFFFFull, "repeat stride past 2^32");
    s = join(s, shifted(static_cast<std::uint32_t>(last_shift)), piece_bytes);
  }
  return s;
}

void write_debug(zur_common::DebugWriter& w, const Summary& summary) {
  w.record("Summary")
      .field("misaligned", summary.misaligned)
      .field("first", summary.first)
      .field("last", summary.last)
      .field("spans", summary.spans)
      .field("pieces", summary.pieces)
      .finish();
}

}  // namespace zur_codegen::storage::traversal
