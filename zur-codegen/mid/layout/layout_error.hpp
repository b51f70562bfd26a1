// The error of every layout computation: a layout that does not fit a shape or
// whose tiling is malformed. It has no underlying cause; the layers above wrap
// it without rewording its text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "zur-codegen/mid/layout/tensor_axis.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

struct LayoutError {
  // A layout needs more tiles than the graph has (raised by the planner, not by resolution).
  struct TileCapacity {
    std::uint16_t declared;
    std::uint16_t available;
    friend bool operator==(const TileCapacity&, const TileCapacity&) = default;
  };
  struct EmptyTileGroup {
    friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
  };
  struct EmptyAxisTiling {
    friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
  };
  struct TileCountOverflow {
    friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
  };
  struct AxisOutOfRange {
    TensorAxis axis;
    std::uint64_t rank;
    friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
  };
  struct DuplicateAxis {
    std::uint64_t dimension;
    friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
  };
  struct IndivisibleAxis {
    std::uint64_t axis;
    std::uint32_t extent;
    std::uint32_t block_size;
    friend bool operator==(const IndivisibleAxis&, const IndivisibleAxis&) = default;
  };
  struct IndivisibleShard {
    std::uint32_t extent;
    std::uint32_t block_size;
    friend bool operator==(const IndivisibleShard&, const IndivisibleShard&) = default;
  };
  struct InvalidPaddingGroups {
    std::uint16_t groups;
    std::uint16_t partitions;
    std::uint32_t extent;
    friend bool operator==(const InvalidPaddingGroups&, const InvalidPaddingGroups&) = default;
  };
  struct ExtentOverflow {
    std::uint64_t dimension;
    friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
  };
  struct TileCountMismatch {
    std::uint16_t declared;
    std::uint32_t implied;
    friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
  };
  struct InvalidTileMapping {
    friend bool operator==(const InvalidTileMapping&, const InvalidTileMapping&) = default;
  };

  std::variant<TileCapacity, EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange, DuplicateAxis,
               IndivisibleAxis, IndivisibleShard, InvalidPaddingGroups, ExtentOverflow, TileCountMismatch,
               InvalidTileMapping>
      value;

  // The fixed display text with the payload filled in.
  std::string message() const;

  friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

// The variant name with its payload: `DuplicateAxis(1)`, `IndivisibleShard { extent: 48, block_size: 32 }`.
void write_debug(zur_common::DebugWriter& w, const LayoutError& error);

}  // namespace zur_codegen::mid::layout
