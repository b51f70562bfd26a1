/*
 * Translates between the program's tile order, the device's tile count and the inverse of the
 * device's logical-to-physical table. Conversions that fail become package build errors rather
 * than truncated numbers.
 */
#include "zur-codegen/package/assembly/tile_numbering.hpp"

#include <optional>

#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::package::assembly {

std::expected<zur_exchange::Topology, PackageBuildError> program_topology(const low::LowProgram& program) {
  auto topology = zur_exchange::Topology::create(z600_tile_order(program.graph->tile_count));
  if (!topology) return std::unexpected(PackageBuildError(std::move(topology.error())));
  return std::move(*topology);
}

std::expected<std::uint16_t, PackageBuildError> device_tile_count(const zur_exchange::Topology& device) {
  const auto count = zur_common::checked_cast<std::uint16_t>(device.tile_count());
  if (!count) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  return *count;
}

// Inverts the table in two passes, scattering first and then checking for gaps. With physical ids
// {2, 0, 1}, logical 0 lands in slot 2, 1 in slot 0 and 2 in slot 1, giving {1, 2, 0}.
std::expected<std::vector<std::uint16_t>, PackageBuildError> logical_of_physical(const zur_exchange::Topology& device) {
  const std::size_t tiles = device.tile_count();
  std::vector<std::optional<std::uint16_t>> found(tiles);
  const auto physical = device.physical_ids();
  // Ids beyond the device's count, and logical indexes beyond 16 bits, cannot
  // cover anything; they leave their physical tile uncovered.
  for (std::size_t l = 0; l < physical.size() && l <= 0xFFFF; ++l) {
    // The bounds test comes first because it guards the index. If two logical tiles name one
    // physical id, the lower one keeps it.
    if (physical[l] < tiles && !found[physical[l]]) found[physical[l]] = static_cast<std::uint16_t>(l);
  }
  std::vector<std::uint16_t> logical;
  logical.reserve(tiles);
  for (const std::optional<std::uint16_t>& l : found) {
    if (!l) return std::unexpected(PackageBuildError::invalid("execution topology does not cover every physical tile"));
    logical.push_back(*l);
  }
  return logical;
}

}  // namespace zur_codegen::package::assembly
