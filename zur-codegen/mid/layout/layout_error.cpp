/*
 * Renders a layout error in two forms: a sentence for display and a structured debug text that
 * shows the variant's name and payload. Each form is a visitor with one overload per alternative
 * and no catch-all, so a new alternative does not compile until both visitors handle it.
 */
#include "zur-codegen/mid/layout/layout_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {
namespace {

using E = LayoutError;

struct MessageOf {
  std::string operator()(const E::TileCapacity& e) const {
    return fmt::format("layout requires {} tiles but the graph has {}", e.declared, e.available);
  }
  std::string operator()(const E::EmptyTileGroup&) const { return "layout has an empty tile group"; }
  // Also the text for zero padding groups or multiples and for a linear tiling that does not fit
  // the shape, because padded_shape reports those with this same variant.
  std::string operator()(const E::EmptyAxisTiling&) const {
    return "axis tiling must have nonzero partitions and block size";
  }
  std::string operator()(const E::TileCountOverflow&) const { return "tile count calculation overflowed"; }
  std::string operator()(const E::AxisOutOfRange& e) const {
    // The axis is printed in its debug form because it was never mapped to a dimension, so there
    // is no dimension number to show.
    return fmt::format("axis {} is outside rank {}", zur_common::dbg(e.axis), e.rank);
  }
  std::string operator()(const E::DuplicateAxis& e) const {
    return fmt::format("axis {} is tiled more than once", e.dimension);
  }
  std::string operator()(const E::IndivisibleAxis& e) const {
    // The extent is that of one padding group, and the block size may be a padding multiple: with
    // padding rejected, a group of 48 on axis 1 against multiple 32 reads "axis 1 extent 48 is not
    // divisible by block size 32".
    return fmt::format("axis {} extent {} is not divisible by block size {}", e.axis, e.extent, e.block_size);
  }
  std::string operator()(const E::IndivisibleShard& e) const {
    return fmt::format("shard extent {} is not divisible by block size {}", e.extent, e.block_size);
  }
  std::string operator()(const E::InvalidPaddingGroups& e) const {
    return fmt::format("axis extent {} cannot be divided into {} padding groups and {} partitions", e.extent, e.groups,
                       e.partitions);
  }
  std::string operator()(const E::ExtentOverflow& e) const {
    return fmt::format("padded extent for axis {} overflowed", e.dimension);
  }
  std::string operator()(const E::TileCountMismatch& e) const {
    return fmt::format("layout declares {} tiles but its tiling implies {}", e.declared, e.implied);
  }
  std::string operator()(const E::InvalidTileMapping&) const {
    return "tile strides do not form the declared partition and replica mapping";
  }
};

// Holds the caller's writer by reference, so it must not outlive that writer; write_debug uses it
// as a temporary. Field names are spelled out as strings and must be kept in step with the structs
// by hand.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::TileCapacity& e) const {
    w.record("TileCapacity").field("declared", e.declared).field("available", e.available).finish();
  }
  void operator()(const E::EmptyTileGroup&) const { w.unit("EmptyTileGroup"); }
  void operator()(const E::EmptyAxisTiling&) const { w.unit("EmptyAxisTiling"); }
  void operator()(const E::TileCountOverflow&) const { w.unit("TileCountOverflow"); }
  void operator()(const E::AxisOutOfRange& e) const {
    w.record("AxisOutOfRange").field("axis", e.axis).field("rank", e.rank).finish();
  }
  // A lone payload value is written as an unnamed tuple item, while payloads of several values
  // name their fields.
  void operator()(const E::DuplicateAxis& e) const { w.tuple("DuplicateAxis").item(e.dimension).finish(); }
  void operator()(const E::IndivisibleAxis& e) const {
    w.record("IndivisibleAxis")
        .field("axis", e.axis)
        .field("extent", e.extent)
        .field("block_size", e.block_size)
        .finish();
  }
  void operator()(const E::IndivisibleShard& e) const {
    w.record("IndivisibleShard").field("extent", e.extent).field("block_size", e.block_size).finish();
  }
  void operator()(const E::InvalidPaddingGroups& e) const {
    w.record("InvalidPaddingGroups")
        .field("groups", e.groups)
        .field("partitions", e.partitions)
        .field("extent", e.extent)
        .finish();
  }
  void operator()(const E::ExtentOverflow& e) const { w.tuple("ExtentOverflow").item(e.dimension).finish(); }
  void operator()(const E::TileCountMismatch& e) const {
    w.record("TileCountMismatch").field("declared", e.declared).field("implied", e.implied).finish();
  }
  void operator()(const E::InvalidTileMapping&) const { w.unit("InvalidTileMapping"); }
};

}  // namespace

std::string LayoutError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const LayoutError& error) { std::visit(DebugOf{w}, error.value); }

}  // namespace zur_codegen::mid::layout
