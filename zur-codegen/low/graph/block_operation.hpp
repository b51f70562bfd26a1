// The operations of the tile graph: an exchange phase on every tile, an
// on-tile copy or a kernel run on one tile, a counted repeat of a nested
// region bound per tile, or a diagnostic checkpoint on every tile. A repeat
// owns its body; copying an operation copies the whole nested structure, and
// equality recurses into repeat bindings and bodies. The variant order is the
// tag order.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/graph/block_repeat_binding.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct BlockRepeat;

struct BlockOperation {
  // A BSP exchange phase every tile takes part in.
  struct Exchange {
    ExchangePhaseId phase;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Copy {
    std::uint16_t tile = 0;
    LocalCopyId copy;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  struct Kernel {
    std::uint16_t tile = 0;
    // Index into the graph's kernel runs.
    std::uint32_t run = 0;
    friend bool operator==(const Kernel&, const Kernel&) = default;
  };
  // Owns its repeat (never null unless moved from); copies are deep.
  struct Repeat {
    std::unique_ptr<BlockRepeat> repeat;

    explicit Repeat(BlockRepeat value);
    Repeat(const Repeat& other);
    Repeat(Repeat&& other) noexcept;
    Repeat& operator=(const Repeat& other);
    Repeat& operator=(Repeat&& other) noexcept;
    ~Repeat();

    friend bool operator==(const Repeat& a, const Repeat& b);
  };
  // Emitted only at top level and only with diagnostic checkpoints enabled.
  struct Checkpoint {
    // 0 or 1.
    std::uint8_t parity = 0;
    zur_codegen::graph::OperationId operation;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };

  std::variant<Exchange, Copy, Kernel, Repeat, Checkpoint> value;

  friend bool operator==(const BlockOperation&, const BlockOperation&) = default;
};

struct BlockRegion {
  std::vector<BlockOperation> operations;

  friend bool operator==(const BlockRegion& a, const BlockRegion& b);
};

// A counted loop over `body`.
struct BlockRepeat {
  // One per tile of the graph, the i-th for tile i.
  std::vector<BlockRepeatBinding> bindings;
  BlockRegion body;
  WorkProvenance provenance;
  std::uint32_t count = 0;

  friend bool operator==(const BlockRepeat& a, const BlockRepeat& b);
};

// `Exchange(ExchangePhaseId(3))`, `Copy { tile: 1, copy: LocalCopyId(2) }`,
// `Kernel { tile: 1, run: 5 }`, `Repeat(BlockRepeat { .. })`,
// `Checkpoint { parity: 0, operation: OperationId(2) }`.
void write_debug(zur_common::DebugWriter& w, const BlockOperation& operation);
void write_debug(zur_common::DebugWriter& w, const BlockRegion& region);
void write_debug(zur_common::DebugWriter& w, const BlockRepeat& repeat);

}  // namespace zur_codegen::low::graph
