// A small interpreter of tile-graph regions on per-shard byte buffers, for
// tests that check what expansion does to the data rather than how it is
// spelled: every storage root (a shard reached by following `Alias` and
// `WritableAlias` links) owns one byte buffer that its aliases share, and the
// region's zero fills, on-tile copies, exchange phases and rearrange kernels
// move bytes between them. Elements are located by the closed-form element
// placement of the test support, not by the traversal code under test;
// exchanges are walked by the traversal builders in their span order, as the
// exchange scheduler walks them.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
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
  Bytes& storage(lg::BlockValueId shard) { return buffers_.at(roots_.at(shard.index)); }

  // The bytes of the element at tensor coordinates `x`; out_of_range when
  // `x` leaves the shard's physical box.
  std::span<std::uint8_t> element(lg::BlockValueId shard, const Coordinates& x) {
    const lg::BlockValue& value = graph_.values.at(shard.index);
    bool inside = x.size() == value.extents.size();
    for (std::size_t a = 0; inside && a < x.size(); ++a) {
      inside = value.extents[a].start <= x[a] && x[a] < value.extents[a].physical_end;
    }
    if (!inside) {
      throw std::out_of_range(zur_common::debug_string(x) + " is outside " + zur_common::debug_string(value.extents));
    }
    const std::uint32_t size = value.tensor_type.format.precision.element_size();
    return std::span<std::uint8_t>(storage(shard)).subspan(element_offset(value, x), size);
  }

  // Runs the operations in order; stops at the first one it cannot run.
  Result run(const std::vector<lg::BlockOperation>& operations) {
    for (const lg::BlockOperation& operation : operations) {
      Result done = std::visit([&](const auto& op) { return step(op); }, operation.value);
      if (!done) return done;
    }
    return {};
  }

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
  std::uint32_t find_root(std::uint32_t shard) const {
    for (std::size_t steps = 0; steps <= graph_.values.size(); ++steps) {
      const auto& definition = graph_.values.at(shard).definition.value;
      if (const auto* alias = std::get_if<lg::ShardDefinition::Alias>(&definition)) {
        shard = alias->target.index;
      } else if (const auto* writable = std::get_if<lg::ShardDefinition::WritableAlias>(&definition)) {
        shard = writable->target.index;
      } else {
        break;
      }
    }
    return shard;
  }

  static std::size_t physical_bytes(const lg::BlockValue& value) {
    std::size_t elements = 1;
    for (const auto& extent : value.extents) elements *= extent.physical_end - extent.start;
    return elements * value.tensor_type.format.precision.element_size();
  }

  static std::size_t element_offset(const lg::BlockValue& value, const Coordinates& x) {
    const auto& format = value.tensor_type.format;
    Coordinates sizes, relative;
    for (std::size_t a = 0; a < value.extents.size(); ++a) {
      sizes.push_back(value.extents[a].physical_end - value.extents[a].start);
      relative.push_back(x.at(a) - value.extents[a].start);
    }
    const std::uint32_t group = zur_codegen::storage::amp_group_length(format.precision);
    return static_cast<std::size_t>(storage_test::element_position(format.layout.order, group, sizes, relative)) *
           format.precision.element_size();
  }

  std::expected<zur_codegen::storage::traversal::ByteTraversal, std::string> traversal(
      const lg::ShardView& view, zur_codegen::low::copy::CopyOrder order) const {
    auto walk = zur_codegen::low::expand::copies::view_byte_traversal(graph_.values.at(view.shard.index), view, order);
    if (!walk) return std::unexpected("no traversal of " + zur_common::debug_string(view));
    return std::move(*walk);
  }

  Result step(const lg::BlockOperation::Exchange& op) {
    const lg::ExchangePhase& phase = graph_.exchange_phases.at(op.phase.index);
    // Every transfer reads what the sources held when the phase began.
    std::vector<std::pair<std::uint32_t, Bytes>> writes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> targets;
    for (const lg::LogicalExchange& exchange : phase.exchanges) {
      const auto order = zur_codegen::low::expand::span_order(exchange, graph_.values);
      const auto from = traversal(exchange.source, order);
      if (!from) return std::unexpected(from.error());
      const Bytes& source = storage(exchange.source.shard);
      for (const lg::ShardView& destination : exchange.destinations) {
        const auto to = traversal(destination, order);
        if (!to) return std::unexpected(to.error());
        const std::uint32_t root = roots_.at(destination.shard.index);
        const auto walked = zur_codegen::low::copy::for_each_copy_span(
            from->spans(), to->spans(), [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) {
              writes.emplace_back(root, Bytes(source.begin() + s, source.begin() + s + n));
              targets.emplace_back(root, d);
            });
        if (!walked) return std::unexpected("unpaired exchange into " + zur_common::debug_string(destination));
      }
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      Bytes& buffer = buffers_.at(writes[i].first);
      std::memcpy(buffer.data() + targets[i].second, writes[i].second.data(), writes[i].second.size());
    }
    return {};
  }

  Result step(const lg::BlockOperation::Copy& op) {
    const auto& copy = graph_.copies.at(op.copy.index);
    std::uint64_t rows = 1, row = copy.bytes, source_stride = 0, destination_stride = 0;
    if (const auto* strided = std::get_if<zur_codegen::low::copy::CopyPattern::Strided>(&copy.pattern.value)) {
      rows = strided->rows;
      row = strided->row_bytes;
      source_stride = strided->source_stride;
      destination_stride = strided->destination_stride;
    }
    Bytes& from = storage(copy.source);
    Bytes& to = storage(copy.destination);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t s = copy.source_offset + r * source_stride;
      const std::uint64_t d = copy.destination_offset + r * destination_stride;
      if (s + row > from.size() || d + row > to.size()) {
        return std::unexpected("copy outside its shards: " + zur_common::debug_string(copy));
      }
      std::memmove(to.data() + d, from.data() + s, row);
    }
    return {};
  }

  Result step(const lg::BlockOperation::Kernel& op) {
    const lg::KernelRun& run = graph_.kernel_runs.at(op.run);
    const auto& kernel = run.metadata->kernel.value;
    if (const auto* fill = std::get_if<zur_codegen::mid::op::TileKernelSpec::FillZero>(&kernel)) {
      Bytes& buffer = storage(run.output.shard);
      if (std::uint64_t{fill->offset} + fill->bytes > buffer.size()) {
        return std::unexpected("fill outside its shard: " + zur_common::debug_string(run));
      }
      std::memset(buffer.data() + fill->offset, 0, fill->bytes);
      return {};
    }
    if (std::holds_alternative<zur_codegen::mid::op::TileKernelSpec::Rearrange>(kernel)) {
      if (run.operands.size() != 1 || run.operands[0].views.size() != 1) {
        return std::unexpected("rearrange without one input view: " + zur_common::debug_string(run));
      }
      const lg::ShardView& input = run.operands[0].views[0];
      // Gathered first: input and output may share storage.
      std::vector<std::pair<Coordinates, Bytes>> elements;
      for_each_logical(run.output.extents, [&](const Coordinates& x) {
        const auto bytes = element(input.shard, x);
        elements.emplace_back(x, Bytes(bytes.begin(), bytes.end()));
      });
      for (const auto& [x, bytes] : elements) {
        const auto target = element(run.output.shard, x);
        std::memcpy(target.data(), bytes.data(), bytes.size());
      }
      return {};
    }
    return std::unexpected("kernel not interpreted: " + zur_common::debug_string(run.metadata->kernel));
  }

  Result step(const lg::BlockOperation::Repeat&) { return std::unexpected(std::string("repeats are not interpreted")); }
  Result step(const lg::BlockOperation::Checkpoint&) { return {}; }

  const lg::TileGraph& graph_;
  // Per shard, the index of its storage root.
  std::vector<std::uint32_t> roots_;
  std::map<std::uint32_t, Bytes> buffers_;
};

}  // namespace region_interpreter
