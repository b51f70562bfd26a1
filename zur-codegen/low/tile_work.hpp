// One tile's ordered work: exchange phases it takes part in, on-tile copies
// and kernel runs of the tile graph, repeat runs (by index into the program's
// repeat runs) and diagnostic checkpoints. Items name graph records by index;
// the variant order is the tag order of the graph's operations.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low {

struct TileWork {
  struct Exchange {
    graph::ExchangePhaseId phase;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Copy {
    graph::LocalCopyId copy;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  // Index into the graph's kernel runs.
  struct Kernel {
    std::uint32_t run = 0;
    friend bool operator==(const Kernel&, const Kernel&) = default;
  };
  // Index into the program's repeat runs.
  struct Repeat {
    std::uint32_t run = 0;
    friend bool operator==(const Repeat&, const Repeat&) = default;
  };
  struct Checkpoint {
    std::uint8_t parity = 0;
    zur_codegen::graph::OperationId operation;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };

  std::variant<Exchange, Copy, Kernel, Repeat, Checkpoint> value;

  friend bool operator==(const TileWork&, const TileWork&) = default;
};

struct TileWorkList {
  std::vector<TileWork> work;
  std::uint16_t tile = 0;

  friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};

// `Exchange(ExchangePhaseId(1))`, `Copy(LocalCopyId(2))`, `Kernel(5)`,
// `Repeat(0)`, `Checkpoint { parity: 1, operation: OperationId(2) }`.
void write_debug(zur_common::DebugWriter& w, const TileWork& work);
void write_debug(zur_common::DebugWriter& w, const TileWorkList& list);

}  // namespace zur_codegen::low
