/*
 * Splits an axis's index range into boxes by taking it apart from the largest digit step down,
 * recursing for the partial runs at the ends.
 */
#include "zur-codegen/storage/traversal/axis_boxes.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::storage::traversal {

void axis_boxes(std::span<const PlacedDigit> digits, std::uint32_t b, std::uint32_t c, Box box, std::vector<Box>& out) {
  ZUR_ASSERT(b < c, "an empty index range");
  for (std::size_t j = 0; j < digits.size(); ++j) {
    const std::uint32_t s = digits[j].digit.step;
    const std::size_t position = digits[j].position;
    const std::uint32_t f = b / s;
    if (f == (c - 1) / s) {
      box[position] = {f, 1};
      // Subtracting 1 first keeps an end on a run boundary at s instead of 0: with s = 4, [4, 8)
      // becomes [0, 4).
      c = (c - 1) % s + 1;
      b = b % s;
      continue;
    }
    const auto rest = digits.subspan(j + 1);
    if (b % s != 0) {
      box[position] = {f, 1};
      axis_boxes(rest, b % s, s, box, out);
    }
    const std::uint32_t i = f + (b % s != 0 ? 1 : 0);
    if (c % s != 0) {
      box[position] = {c / s, 1};
      axis_boxes(rest, 0, c % s, box, out);
    }
    if (i >= c / s) return;
    // With steps 4 and 1, [2, 11) gives head 2 to 3, tail 8 to 10 and this middle box, indices 4
    // to 7.
    box[position] = {i, c / s - i};
    for (const PlacedDigit& later : rest) box[later.position] = {0, later.digit.count};
    out.push_back(std::move(box));
    return;
  }
  out.push_back(std::move(box));
}

}  // namespace zur_codegen::storage::traversal
