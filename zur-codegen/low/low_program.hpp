// The tile graph projected onto tiles: for every tile the ordered list of
// what it does, and every per-tile instance of every repeat. The program
// keeps a shared reference to its graph, so every work item resolves to the
// graph's records; resolved references live as long as the program.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/repeat_run.hpp"
#include "zur-codegen/low/tile_work.hpp"

namespace zur_codegen::low {

// A work item with its record looked up; the pointers are never null.
struct TileWorkRef {
  struct Exchange {
    graph::ExchangePhaseId phase;
  };
  struct Copy {
    const copy::CopyOperation<graph::BlockValueId>* copy;
  };
  struct Kernel {
    const graph::KernelRun* run;
  };
  struct Repeat {
    const RepeatRun* run;
  };
  struct Checkpoint {
    std::uint8_t parity = 0;
    zur_codegen::graph::OperationId operation;
  };

  std::variant<Exchange, Copy, Kernel, Repeat, Checkpoint> value;
};

struct LowProgram {
  std::shared_ptr<const graph::TileGraph> graph;
  // Entry i is tile i's list, for every tile of the graph.
  std::vector<TileWorkList> tiles;
  // Inner repeats first; the runs of one repeat are consecutive, in tile order.
  std::vector<RepeatRun> repeat_runs;
  // Set once padding clears were replaced by the SRAM contents present from load time.
  bool load_time_initialization = false;

  // Every item of `list` (a tile's list or a repeat run's body) resolved, in
  // list order. An index out of range is a broken invariant.
  std::vector<TileWorkRef> work(std::span<const TileWork> list) const;
};

}  // namespace zur_codegen::low
