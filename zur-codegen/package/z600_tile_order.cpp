#include "zur-codegen/package/z600_tile_order.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::package {

std::vector<std::uint16_t> z600_tile_order(std::uint32_t n) {
  // Past the Z600's tiles the formula would hand out ids of tiles that do not exist.
  ZUR_ASSERT(n <= 1472, "a program of more tiles than the Z600 has");
  std::vector<std::uint16_t> order;
  order.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Pairs of logical tiles walk one column of 23 rows down, the next one up.
    const std::uint32_t column = i / 46;
    const std::uint32_t step = (i / 2) % 23;
    const std::uint32_t row = column % 2 == 0 ? step : 22 - step;
    order.push_back(static_cast<std::uint16_t>(64 * row + 4 * (i / 92) + 2 * (i % 2) + column % 2));
  }
  return order;
}

}  // namespace zur_codegen::package
