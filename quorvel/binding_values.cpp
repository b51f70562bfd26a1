/*
 * Looks up a named output binding and walks its slices, either to count tiles or to decode one
 * word per slice from the host image. A failed lookup is passed on unchanged. The decoder checks
 * length, overflow and bounds, in that order, before it touches the image.
 */
#include "quorvel/binding_values.hpp"

#include <fmt/format.h>

#include <set>

#include "quorvel/integer_conversion.hpp"
#include "quorvel/output_binding.hpp"
#include "zur-common/checked.hpp"

namespace quorvel {

using zur_common::Error;

std::expected<std::uint16_t, Error> binding_tile_count(std::span<const zur_package::Binding> outputs) {
  auto located = output_binding(outputs, "output.0");
  if (!located) return std::unexpected(std::move(located).error());
  // A tile may hold several slices: slices on tiles 3, 3 and 7 count as 2.
  std::set<std::uint32_t> tiles;
  for (const auto& slice : located->binding->slices) tiles.insert(slice.tile);
  auto count = convert_integer<std::uint16_t>(tiles.size());
  if (!count) return std::unexpected(count.error().context("binding tile count exceeds u16"));
  return *count;
}

std::expected<std::vector<std::uint32_t>, Error> binding_u32_values(std::span<const zur_package::Binding> outputs,
                                                                    std::span<const std::uint8_t> image,
                                                                    std::string_view name) {
  auto located = output_binding(outputs, name);
  if (!located) return std::unexpected(std::move(located).error());
  std::vector<std::uint32_t> values;
  values.reserve(located->binding->slices.size());
  for (const auto& slice : located->binding->slices) {
    if (slice.length != 4) {
      return std::unexpected(Error::msg(fmt::format("profile binding {} contains a non-u32 slice", name)));
    }
    // Slice offsets are relative to the binding. The end is tested for overflow too, so `*position
    // + 4` below cannot wrap.
    const auto position = zur_common::checked_add(located->offset, slice.host_offset);
    if (!position || !zur_common::checked_add(*position, std::uint64_t{4})) {
      return std::unexpected(Error::msg("profile offset overflow"));
    }
    if (*position + 4 > image.size()) {
      return std::unexpected(Error::msg(fmt::format("profile binding {} exceeds host output", name)));
    }
    const auto* b = &image[*position];
    // Assembled byte by byte, so host byte order and alignment do not matter: 01 02 00 00 gives
    // 513.
    values.push_back(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                     std::uint32_t{b[3]} << 24);
  }
  return values;
}

}  // namespace quorvel
