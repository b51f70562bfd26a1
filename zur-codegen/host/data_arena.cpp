/*
 * Picks one free range for a request by scanning them all, then replaces that range with whatever
 * remains on either side of the allocation.
 */
#include "zur-codegen/host/data_arena.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "zur-common/checked.hpp"

namespace zur_codegen::host {

namespace {

struct ArenaFit {
  std::size_t range = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t leftover = 0;
};

}  // namespace

std::expected<std::uint32_t, HostPlanError> DataArena::allocate(std::uint32_t size) {
  std::optional<ArenaFit> best;
  for (std::size_t i = 0; i < free.size(); ++i) {
    const auto [start, end] = free[i];
    const auto rounded = zur_common::checked_add(start, std::uint32_t{3});
    if (!rounded) continue;
    const std::uint32_t g = *rounded & ~std::uint32_t{3};
    const auto h = zur_common::checked_add(g, size);
    if (!h || *h > end) continue;
    // Padding skipped at the front does not count as leftover: 12 bytes from the range 0x1002 to
    // 0x1020 start at 0x1004, end at 0x1010 and leave 0x10.
    const ArenaFit fit{i, g, *h, end - *h};
    // Strictly better only, so the earlier range keeps a full tie.
    if (!best || fit.leftover < best->leftover || (fit.leftover == best->leftover && fit.start < best->start)) {
      best = fit;
    }
  }
  if (!best) {
    return std::unexpected(
        HostPlanError::invalid(fmt::format("insufficient tile SRAM for {} host-data bytes", size)));
  }
  // The bounds are copied out because the erase destroys the entry; non-empty remainders go back,
  // in that example 0x1002 to 0x1004 and 0x1010 to 0x1020.
  const auto [start, end] = free[best->range];
  free.erase(free.begin() + static_cast<std::ptrdiff_t>(best->range));
  if (start < best->start) free.emplace_back(start, best->start);
  if (best->end < end) free.emplace_back(best->end, end);
  std::ranges::sort(free);
  return best->start;
}

}  // namespace zur_codegen::host
