#include "zur-codegen/low/copy/coalesce_copies.hpp"

#include <cstdint>

#include "zur-common/checked.hpp"

namespace zur_codegen::low::copy::detail {

namespace {

using Shape = CopyOperation<std::monostate>;

// Whether copies a and b (b right after a) may open a run: equal, nonzero,
// 4-byte multiple lengths, both offsets growing, and the offsets and the
// destination stride on 4-byte boundaries.
bool opens_run(const Shape& a, const Shape& b) {
  return a.bytes != 0 && a.bytes % 4 == 0 && a.bytes == b.bytes && a.source_offset % 4 == 0 &&
         b.source_offset > a.source_offset && b.destination_offset > a.destination_offset &&
         a.destination_offset % 4 == 0 && b.source_offset % 4 == 0 &&
         (b.destination_offset - a.destination_offset) % 4 == 0;
}

// Whether `next` continues a run whose last copy is `previous` at strides s and d.
bool continues_run(const Shape& previous, const Shape& next, std::uint32_t s, std::uint32_t d) {
  return next.bytes == previous.bytes &&
         std::uint64_t{next.source_offset} == std::uint64_t{previous.source_offset} + s &&
         std::uint64_t{next.destination_offset} == std::uint64_t{previous.destination_offset} + d;
}

}  // namespace

std::vector<CoalescedCopy> coalesce_runs(std::span<const Shape> copies) {
  std::vector<CoalescedCopy> out;
  std::size_t i = 0;
  while (i < copies.size()) {
    const Shape& first = copies[i];
    if (i + 1 == copies.size() || !opens_run(first, copies[i + 1])) {
      out.push_back(CoalescedCopy{i, first});
      ++i;
      continue;
    }
    const std::uint32_t s = copies[i + 1].source_offset - first.source_offset;
    const std::uint32_t d = copies[i + 1].destination_offset - first.destination_offset;
    std::size_t k = i + 2;
    while (k < copies.size() && continues_run(copies[k - 1], copies[k], s, d)) ++k;

    const std::uint32_t row = first.bytes;
    const std::uint32_t rows = zur_common::saturating_cast<std::uint32_t>(k - i);
    const std::uint32_t bytes = zur_common::saturating_mul(rows, row);
    const std::uint32_t w = row | first.source_offset | s | first.destination_offset | d;
    // Large 8-byte aligned rows copy as fast one by one as strided; only a
    // long run of them pays for the strided form.
    if (w % 4 != 0 || (rows < 6 && w % 8 == 0 && bytes > 512)) {
      for (; i < k; ++i) out.push_back(CoalescedCopy{i, copies[i]});
      continue;
    }
    const CopyPattern pattern = s == row && d == row
                                    ? CopyPattern{CopyPattern::Contiguous{}}
                                    : CopyPattern{CopyPattern::Strided{rows, row, s, d}};
    out.push_back(CoalescedCopy{
        i, Shape{.source_offset = first.source_offset, .destination_offset = first.destination_offset,
                 .bytes = bytes, .pattern = pattern}});
    i = k;
  }
  return out;
}

}  // namespace zur_codegen::low::copy::detail
