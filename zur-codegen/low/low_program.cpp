/*
 * Turns index-based work items into direct pointers to their records: copies and kernel runs are
 * looked up in the tile graph, repeat runs in the program's own table, while exchanges and
 * checkpoints carry their values over. Each index is checked before the address of its record is
 * taken.
 */
#include "zur-codegen/low/low_program.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::low {

std::vector<TileWorkRef> LowProgram::work(std::span<const TileWork> list) const {
  ZUR_ASSERT(graph != nullptr, "low program without a tile graph");
  const graph::TileGraph& g = *graph;
  std::vector<TileWorkRef> resolved;
  resolved.reserve(list.size());
  for (const TileWork& item : list) {
    if (const auto* exchange = std::get_if<TileWork::Exchange>(&item.value)) {
      resolved.push_back({TileWorkRef::Exchange{exchange->phase}});
    } else if (const auto* copy = std::get_if<TileWork::Copy>(&item.value)) {
      ZUR_ASSERT(copy->copy.index < g.copies.size(), "work item names a missing on-tile copy");
      resolved.push_back({TileWorkRef::Copy{&g.copies[copy->copy.index]}});
    } else if (const auto* kernel = std::get_if<TileWork::Kernel>(&item.value)) {
      ZUR_ASSERT(kernel->run < g.kernel_runs.size(), "work item names a missing kernel run");
      resolved.push_back({TileWorkRef::Kernel{&g.kernel_runs[kernel->run]}});
    } else if (const auto* repeat = std::get_if<TileWork::Repeat>(&item.value)) {
      ZUR_ASSERT(repeat->run < repeat_runs.size(), "work item names a missing repeat run");
      // This pointer goes into `repeat_runs` itself, so growing or replacing that vector
      // invalidates references resolved earlier.
      resolved.push_back({TileWorkRef::Repeat{&repeat_runs[repeat->run]}});
    } else {
      // The one alternative left; `std::get` throws if the variant holds anything else.
      const auto& checkpoint = std::get<TileWork::Checkpoint>(item.value);
      resolved.push_back({TileWorkRef::Checkpoint{checkpoint.parity, checkpoint.operation}});
    }
  }
  return resolved;
}

}  // namespace zur_codegen::low
