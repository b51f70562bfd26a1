#include "quorvel/device_failure_diagnostics.hpp"

#include <fmt/format.h>

#include <vector>

#include "quorvel/supervisor_states.hpp"
#include "quorvel/tile_failure_record.hpp"

namespace quorvel {

std::string device_failure_diagnostics(const zur_driver::Device& device, const zur_package::Application& application) {
  auto states = supervisor_states(device, application);
  if (!states) return fmt::format("supervisor state read failed: {}", states.error().message);
  std::vector<TileFailureRecord> records;
  // The state list follows the tile images one to one; at most 16 tiles keep
  // the text bounded on a device of 1,472 tiles.
  for (const std::size_t i : first_unexpected(*states)) {
    records.push_back(read_tile_failure_record(device, application, application.tiles[i], (*states)[i]));
  }
  return fmt::format("{} contexts={}", summarize_states(*states), zur_common::dbg(records));
}

}  // namespace quorvel
