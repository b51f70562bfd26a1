/*
 * Walks the bindings in order, summing the sizes of those before the wanted one to get its start.
 * The result points into the caller's span, so the bindings must outlive it.
 */
#include "quorvel/output_binding.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zur-common/checked.hpp"

namespace quorvel {

std::expected<LocatedBinding, zur_common::Error> output_binding(std::span<const zur_package::Binding> bindings,
                                                                std::string_view name) {
  std::uint64_t offset = 0;
  for (const zur_package::Binding& binding : bindings) {
    // Tested before this binding is measured, so an overflow in its own slices or in later
    // bindings is not reported.
    if (binding.name == name) return LocatedBinding{&binding, offset};
    std::uint64_t size = 0;
    for (const auto& slice : binding.slices) {
      // A slice end past 64 bits cannot lie in any image; it overflows the offset too.
      const auto end = zur_common::checked_add(slice.host_offset, slice.length);
      if (!end) return std::unexpected(zur_common::Error::msg("host output binding offset overflow"));
      // Slices may come in any order: (offset 32, length 8) then (0, 16) gives 40.
      size = std::max(size, *end);
    }
    const auto next = zur_common::checked_add(offset, size);
    if (!next) return std::unexpected(zur_common::Error::msg("host output binding offset overflow"));
    offset = *next;
  }
  return std::unexpected(zur_common::Error::msg(fmt::format("package has no {} output binding", name)));
}

}  // namespace quorvel
