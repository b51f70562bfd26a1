// A small interpreter of tile-graph regions on per-shard byte buffers, for
// tests that check what expansion does to the data rather than how it is
// spelled: every storage root (a shard reached by following `Alias` and
// `WritableAlias` links) owns one byte buffer that its aliases share, and the
// region's zero fills, on-tile copies, exchange phases, rearrange and cast
// kernels and F16 reduction sums move bytes between them. Elements are located by the closed-form element
// placement of the test support, not by the traversal code under test;
// exchanges are walked by the traversal builders in their span order, as the
// exchange scheduler walks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"
#include "zur-common/debug.hpp"

namespace region_interpreter {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using Bytes = std::vector<std::uint8_t>;
using Coordinates = std::vector<std::uint32_t>;
// Interpreter failures name the operation that could not run.
using Result = std::expected<void, std::string>;

class RegionInterpreter {
 public:
  // Every root gets a buffer of its physical size filled with `fill`, so
  // bytes nothing writes stand out.
  explicit RegionInterpreter(const lg::TileGraph& graph, std::uint8_t fill = 0xA5) : graph_(graph) {
    roots_.reserve(graph.values.size());
    for (std::uint32_t i = 0; i < graph.values.size(); ++i) roots_.push_back(find_root(i));
    for (std::uint32_t i = 0; i < graph.values.size(); ++i) {
      if (roots_[i] == i) buffers_.emplace(i, Bytes(physical_bytes(graph.values[i]), fill));
    }
  }

  // The buffer holding the shard's bytes (its root's).
  Bytes& storage(lg::BlockValueId shard);

  // The bytes of the element at tensor coordinates `x`; out_of_range when
  // `x` leaves the shard's physical box.
  std::span<std::uint8_t> element(lg::BlockValueId shard, const Coordinates& x);

  // IEEE binary16 bits as a float, subnormals included.
  static float half_to_float(std::uint16_t bits);

  // The binary16 bits of a float that F16 holds exactly (normal numbers and
  // zero); nothing for any other, so an inexact result never passes unseen.
  static std::optional<std::uint16_t> float_to_half(float value);

  // The element at `x` of an F16 or F32 shard as a float.
  float number(lg::BlockValueId shard, const Coordinates& x);

  // Stores `value` at `x` of an F16 or F32 shard; false when F16 cannot hold it exactly.
  bool set_number(lg::BlockValueId shard, const Coordinates& x, float value);

  // Runs the operations in order; stops at the first one it cannot run.
  Result run(const std::vector<lg::BlockOperation>& operations);

  // Calls visit(x) for every logical coordinate of a box, last axis fastest.
  template <class Visit>
  static void for_each_logical(const std::vector<layout::ShardExtent>& box, Visit&& visit) {
    Coordinates x;
    for (const auto& extent : box) {
      if (extent.logical_end <= extent.start) return;
      x.push_back(extent.start);
    }
    while (true) {
      visit(std::as_const(x));
      std::size_t axis = x.size();
      while (axis > 0) {
        --axis;
        if (++x[axis] < box[axis].logical_end) break;
        x[axis] = box[axis].start;
        if (axis == 0) return;
      }
      if (x.empty()) return;
    }
  }

 private:
  std::uint32_t find_root(std::uint32_t shard) const;

  static std::size_t physical_bytes(const lg::BlockValue& value);

  static std::size_t element_offset(const lg::BlockValue& value, const Coordinates& x);

  std::expected<zur_codegen::storage::traversal::ByteTraversal, std::string> traversal(
      const lg::ShardView& view, zur_codegen::low::copy::CopyOrder order) const;

  Result step(const lg::BlockOperation::Exchange& op);

  Result step(const lg::BlockOperation::Copy& op);

  Result step(const lg::BlockOperation::Kernel& op);

  static bool f16_or_f32(const layout::Precision& precision);

  // Element by element at equal coordinates, between F16 and F32 in either
  // direction (or within one of them).
  Result step_cast(const lg::KernelRun& run, const zur_codegen::mid::op::TileKernelSpec::Cast& cast);

  // An F16 packed sum: element i of the output is element i of the
  // accumulator plus element k·c + i of the staged partials for each of the
  // other `partials` − 1, c being the accumulator's element count; the sums
  // must be exact in F16.
  Result step_sum(const lg::KernelRun& run, const zur_codegen::mid::op::TileKernelSpec::ReductionSum& sum);

  Result step(const lg::BlockOperation::Repeat&);
  Result step(const lg::BlockOperation::Checkpoint&);

  const lg::TileGraph& graph_;
  // Per shard, the index of its storage root.
  std::vector<std::uint32_t> roots_;
  std::map<std::uint32_t, Bytes> buffers_;
};

}  // namespace region_interpreter
