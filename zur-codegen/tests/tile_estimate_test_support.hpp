// Hand-built tile graphs for the tile-program estimates and relay selection:
// shards of any format and extents on any tile, exchange phases, on-tile
// copies and kernel runs appended to the body in order.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/tests/low_expand_printers.hpp"
#include "zur-common/debug.hpp"

namespace tile_estimate_test {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
using zur_codegen::low::copy::CopyOrder;
using Extents = std::vector<layout::ShardExtent>;

// The scale is fixed at zero here, so a test that needs another one must build the precision
// itself.
inline layout::Precision f8() { return layout::Precision{layout::Precision::F8F143{0}}; }
inline layout::Precision f16() { return layout::Precision{layout::Precision::F16{}}; }
inline layout::Precision f32() { return layout::Precision{layout::Precision::F32{}}; }
inline layout::ElementOrder row_major() { return layout::ElementOrder{layout::ElementOrder::RowMajor{}}; }
inline layout::ElementOrder amp(layout::AmpOrder order) {
  return layout::ElementOrder{layout::ElementOrder::Amp{order}};
}
inline layout::ElementOrder block_major(std::uint16_t rows, std::uint16_t columns) {
  return layout::ElementOrder{
      layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{rows, columns}}}};
}

// With the defaults, a caller names only a precision to get a row-major format on one tile with
// one replica.
inline layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order = row_major(),
                                   layout::MemoryClass memory = layout::MemoryClass::Zur21Standard) {
  return layout::TensorFormat{std::move(precision),
                              layout::Layout{std::move(order), layout::TensorTiling{1, 1, {}}, memory}};
}

// [start, end) per axis, without padding.
inline Extents box(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  Extents out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The end also serves as the physical end, which is what the graph builder later reads to
    // derive a tensor shape.
    out.push_back({static_cast<std::uint16_t>(i), ranges[i].first, ranges[i].second, ranges[i].second});
  }
  return out;
}

// [0, n) per axis.
inline Extents whole(std::vector<std::uint32_t> dims) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  // Each size n becomes the pair (0, n), so dims {4, 8} give the extents [0, 4) and [0, 8).
  for (std::uint32_t d : dims) ranges.emplace_back(0, d);
  return box(std::move(ranges));
}

// Grows a tile graph by appending. Ids are positions in the graph's vectors, so entries must not
// be removed or reordered once an id has been handed out. Exchanges, copies and kernels also
// append an operation to the body, which makes the order of the calls the order of the program;
// adding a shard leaves the body alone.
struct GraphBuilder {
  lg::TileGraph graph;

  // The tile count is only recorded; the methods below do not compare their tile arguments with
  // it.
  explicit GraphBuilder(std::uint16_t tiles) { graph.tile_count = tiles; }

  // A shard of a tensor of the format whose shape is the extents' physical ends.
  lg::BlockValueId shard(std::uint16_t tile, const layout::TensorFormat& fmt, Extents extents,
                         lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}}) {
    std::vector<std::uint32_t> shape;
    // The shape must be read before the extents are moved into the value below. An extent that
    // starts above zero still contributes its full physical end: [4, 8) gives a dimension of 8,
    // not 4.
    for (const auto& e : extents) shape.push_back(e.physical_end);
    // Taken before the push, so the id equals the index the new value is about to get. The first
    // shard is 0, the second 1.
    const lg::BlockValueId id{static_cast<std::uint32_t>(graph.values.size())};
    graph.values.push_back(lg::BlockValue{layout::TensorType{zur_codegen::graph::TensorShape(std::move(shape)), fmt},
                                          std::move(extents), std::move(definition), id, tile});
    return id;
  }

  // Appends the phase and its entry in the body.
  lg::ExchangePhaseId phase(std::vector<lg::LogicalExchange> exchanges) {
    // The id is the phase's index in its own vector, counted apart from shards, copies and
    // kernels.
    const lg::ExchangePhaseId id{static_cast<std::uint32_t>(graph.exchange_phases.size())};
    graph.exchange_phases.push_back(lg::ExchangePhase{std::move(exchanges), {}, id});
    graph.body.operations.push_back({lg::BlockOperation::Exchange{id}});
    return id;
  }

  // The tile that runs the copy is given separately and is not compared with the tiles of the
  // shards that the copy names.
  void copy(std::uint16_t tile, zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy) {
    const lg::LocalCopyId id{static_cast<std::uint32_t>(graph.copies.size())};
    graph.copies.push_back(copy);
    graph.body.operations.push_back({lg::BlockOperation::Copy{tile, id}});
  }

  void kernel(std::uint16_t tile, lg::KernelRun run) {
    graph.kernel_runs.push_back(std::move(run));
    // The run has already been pushed, so its index is the size minus one; the other methods read
    // the size before pushing.
    graph.body.operations.push_back(
        {lg::BlockOperation::Kernel{tile, static_cast<std::uint32_t>(graph.kernel_runs.size() - 1)}});
  }
};

inline lg::ShardView whole_view(const lg::TileGraph& graph, lg::BlockValueId shard) {
  // Looks the shard up by index, so the id must come from this same graph. The view gets its own
  // copy of the extents and stays valid if later shards make the vector reallocate.
  return lg::ShardView{shard, graph.values[shard.index].extents};
}

// One source may feed several destinations. Nothing is added to a graph until the exchange is
// passed to a phase.
inline lg::LogicalExchange transfer(lg::ShardView source, std::vector<lg::ShardView> destinations,
                                    CopyOrder order = CopyOrder::Semantic) {
  return lg::LogicalExchange{std::move(source), std::move(destinations), order};
}

// A contiguous copy of `bytes` bytes between two shards.
inline zur_codegen::low::copy::CopyOperation<lg::BlockValueId> contiguous_copy(std::uint32_t bytes) {
  // Value initialisation leaves both shards and offsets at their defaults, so a test that cares
  // about the endpoints sets them afterwards.
  zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy{};
  copy.bytes = bytes;
  return copy;
}

inline zur_codegen::low::copy::CopyOperation<lg::BlockValueId> strided_copy(std::uint32_t rows, std::uint32_t row_bytes,
                                                                            std::uint32_t source_stride,
                                                                            std::uint32_t destination_stride) {
  zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy{};
  // The total must equal rows times row bytes: 4 rows of 16 bytes give 64. The product is 32-bit
  // and wraps for larger shapes.
  copy.bytes = rows * row_bytes;
  copy.pattern.value = zur_codegen::low::copy::CopyPattern::Strided{rows, row_bytes, source_stride, destination_stride};
  return copy;
}

// A zero-fill of `bytes` bytes: ceil(bytes / 48) + 11 cycles.
inline lg::KernelRun fill_zero(lg::ShardView output, std::uint32_t bytes) {
  lg::KernelRunMetadata metadata;
  // The byte count goes into the kernel description as given and is not derived from the output
  // view, so callers must keep the two consistent.
  metadata.kernel =
      zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::FillZero{0, bytes, false}};
  metadata.requirements.output = zur_codegen::low::call::KernelAccess{format(f16()), 8, 0};
  lg::KernelRun run;
  // The metadata is complete before it is moved into a shared pointer to const; after this line
  // the run cannot change it.
  run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  run.output = std::move(output);
  return run;
}

}  // namespace tile_estimate_test
