// The error of mid-level lowering. Layout and storage failures are wrapped
// with their own text unchanged; no variant reports a cause of its own, so an
// error chain built from it ends here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

struct LoweringError {
  struct InvalidImplementation {
    friend bool operator==(const InvalidImplementation&, const InvalidImplementation&) = default;
  };
  // The text of the write or encoding error.
  struct MemoryProfile {
    std::string text;
    friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
  };
  struct Layout {
    layout::LayoutError error;
    friend bool operator==(const Layout&, const Layout&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct EmptyTileGroup {
    friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
  };
  struct MissingInputType {
    graph::ValueId value;
    friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
  };
  struct MissingShape {
    graph::ValueId value;
    friend bool operator==(const MissingShape&, const MissingShape&) = default;
  };
  // Why an operation cannot be planned at all when its result cannot fit:
  // the least bytes of the result one tile must hold, and the largest
  // allocation a tile can make.
  struct MemoryShortfall {
    std::uint64_t bytes_per_tile = 0;
    std::uint64_t allocation_limit = 0;
    friend bool operator==(const MemoryShortfall&, const MemoryShortfall&) = default;
  };
  struct NoCandidate {
    explicit NoCandidate(graph::OperationId id, std::optional<MemoryShortfall> too_large = std::nullopt)
        : operation(id), shortfall(too_large) {}
    graph::OperationId operation;
    // Set when the result alone, spread evenly over every tile, is already too large.
    std::optional<MemoryShortfall> shortfall;
    friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
  };
  struct UnsupportedGemmBatching {
    graph::OperationId operation;
    friend bool operator==(const UnsupportedGemmBatching&, const UnsupportedGemmBatching&) = default;
  };
  struct UnknownValue {
    graph::ValueId value;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
  };

  std::variant<InvalidImplementation, MemoryProfile, Layout, Storage, EmptyTileGroup, MissingInputType, MissingShape,
               NoCandidate, UnsupportedGemmBatching, UnknownValue>
      value;

  // The fixed text with the payload filled in; ids appear in their debug form.
  std::string message() const;

  friend bool operator==(const LoweringError&, const LoweringError&) = default;
};

// The variant name, with its payload in parentheses: `MissingShape(ValueId(3))`.
void write_debug(zur_common::DebugWriter& w, const LoweringError& error);

}  // namespace zur_codegen::mid
