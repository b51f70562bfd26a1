/*
 * Executes block operations from a tile graph directly on host byte buffers. The run method hands
 * each operation to a matching step overload, which changes the buffers in place, so later
 * operations see earlier results. Shards are looked up through roots_ and then buffers_, so shards
 * with the same root work on the same bytes; both must be filled before anything runs.
 * Element-wise kernels go through coordinates and the shard's layout, while copies, fills,
 * exchanges and sums work on raw buffer offsets. Unsupported or inexact work comes back as an
 * error text, whereas bad indices and coordinates throw.
 */
#include "zur-codegen/tests/low_region_interpreter.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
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

// Two lookups, shard to root and root to buffer, so a write through one alias is visible through
// the others. The result is the whole root buffer, and the size checks in the steps measure
// against that.
Bytes& RegionInterpreter::storage(lg::BlockValueId shard) { return buffers_.at(roots_.at(shard.index)); }

// Coordinates are absolute, not relative to the shard's start. A wrong rank or a coordinate
// outside [start, physical_end) throws before any offset is computed. The returned span points
// into the live buffer, so writing to it changes the shard.
std::span<std::uint8_t> RegionInterpreter::element(lg::BlockValueId shard, const Coordinates& x) {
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

// Widening is exact. With exponent 0 the value is mantissa * 2^-24, which covers zero and
// subnormals. Otherwise the implicit leading bit adds 1024: 0x3C00 has exponent 15 and mantissa 0,
// giving 1024 * 2^-10 = 1.
float RegionInterpreter::half_to_float(std::uint16_t bits) {
  const float sign = (bits & 0x8000) != 0 ? -1.0f : 1.0f;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
  return sign * std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
}

// Converts without rounding: a value needing more than 11 significant bits yields nullopt. For
// 1.5, frexp gives 0.75 and exponent 1, scaled is 1536, the exponent field is 15 and the low ten
// bits are 512, so the result is 0x3E00.
std::optional<std::uint16_t> RegionInterpreter::float_to_half(float value) {
  // Zero needs its own path: frexp would report exponent 0 for it, and the packing below would
  // then encode 0.5. The sign of negative zero is kept.
  if (value == 0.0f) return static_cast<std::uint16_t>(std::signbit(value) ? 0x8000 : 0);
  const std::uint16_t sign = value < 0 ? 0x8000 : 0;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(value), &exponent);  // [0.5, 1)
  const float scaled = std::ldexp(fraction, 11);                   // [1024, 2048)
  // The floor test rejects leftover fraction bits and also NaN, which compares unequal to itself.
  // The exponent limits admit the normal half range, so nonzero magnitudes below 2^-14 give
  // nullopt.
  if (scaled != std::floor(scaled) || exponent - 1 < -14 || exponent - 1 > 15) return std::nullopt;
  return static_cast<std::uint16_t>(sign | ((exponent - 1 + 15) << 10) | (static_cast<std::uint32_t>(scaled) & 0x3FF));
}

// The element size alone picks the decoding: two bytes are a little-endian half, anything else is
// read as a four-byte float in host order. Callers must therefore check the precision first.
float RegionInterpreter::number(lg::BlockValueId shard, const Coordinates& x) {
  const auto bytes = element(shard, x);
  if (bytes.size() == 2) return half_to_float(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
  float value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Returns false, leaving the element untouched, when a two-byte target cannot hold the value
// exactly. Four-byte targets accept every value.
bool RegionInterpreter::set_number(lg::BlockValueId shard, const Coordinates& x, float value) {
  const auto bytes = element(shard, x);
  if (bytes.size() == 4) {
    std::memcpy(bytes.data(), &value, sizeof value);
    return true;
  }
  const auto bits = float_to_half(value);
  if (!bits) return false;
  bytes[0] = static_cast<std::uint8_t>(*bits);
  bytes[1] = static_cast<std::uint8_t>(*bits >> 8);
  return true;
}

// Stops at the first failing operation and returns its error; buffer changes made before that
// point remain. An empty list succeeds.
Result RegionInterpreter::run(const std::vector<lg::BlockOperation>& operations) {
  for (const lg::BlockOperation& operation : operations) {
    Result done = std::visit([&](const auto& op) { return step(op); }, operation.value);
    if (!done) return done;
  }
  return {};
}

// Follows both kinds of alias until it reaches a value that is neither. A chain without a cycle is
// shorter than the number of values, so the step limit only matters for a cycle, where it
// guarantees termination.
std::uint32_t RegionInterpreter::find_root(std::uint32_t shard) const {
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

// Counts the padded size, up to physical_end. Extents [2, 6) and [0, 3) with two-byte elements
// need 4 * 3 * 2 = 24 bytes; with no extents the result is one element.
std::size_t RegionInterpreter::physical_bytes(const lg::BlockValue& value) {
  std::size_t elements = 1;
  for (const auto& extent : value.extents) elements *= extent.physical_end - extent.start;
  return elements * value.tensor_type.format.precision.element_size();
}

std::size_t RegionInterpreter::element_offset(const lg::BlockValue& value, const Coordinates& x) {
  const auto& format = value.tensor_type.format;
  Coordinates sizes, relative;
  // Positions are computed within the shard's own box, so coordinate 5 in an extent starting at 4
  // becomes 1.
  for (std::size_t a = 0; a < value.extents.size(); ++a) {
    sizes.push_back(value.extents[a].physical_end - value.extents[a].start);
    relative.push_back(x.at(a) - value.extents[a].start);
  }
  const std::uint32_t group = zur_codegen::storage::amp_group_length(format.precision);
  return static_cast<std::size_t>(storage_test::element_position(format.layout.order, group, sizes, relative)) *
         format.precision.element_size();
}

std::expected<zur_codegen::storage::traversal::ByteTraversal, std::string> RegionInterpreter::traversal(
    const lg::ShardView& view, zur_codegen::low::copy::CopyOrder order) const {
  auto walk = zur_codegen::low::expand::copies::view_byte_traversal(graph_.values.at(view.shard.index), view, order);
  if (!walk) return std::unexpected("no traversal of " + zur_common::debug_string(view));
  return std::move(*walk);
}

// Works in two passes: gather all source bytes, then write them. A failure while gathering returns
// before any buffer has changed.
Result RegionInterpreter::step(const lg::BlockOperation::Exchange& op) {
  const lg::ExchangePhase& phase = graph_.exchange_phases.at(op.phase.index);
  // Every transfer reads what the sources held when the phase began.
  std::vector<std::pair<std::uint32_t, Bytes>> writes;
  // Runs parallel to writes: entry i holds the byte offset at which the data of writes[i] lands,
  // so both must be appended together.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> targets;
  for (const lg::LogicalExchange& exchange : phase.exchanges) {
    // One order is chosen per exchange and used for the source and all its destinations, so that
    // their byte spans pair up.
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
            // Copies the bytes out instead of keeping a pointer, since a later write may hit this
            // source. With s = 8, d = 0 and n = 4, source bytes 8 to 11 go to bytes 0 to 3 of the
            // destination's root buffer.
            writes.emplace_back(root, Bytes(source.begin() + s, source.begin() + s + n));
            targets.emplace_back(root, d);
          });
      if (!walked) return std::unexpected("unpaired exchange into " + zur_common::debug_string(destination));
    }
  }
  // Applied in gathering order, so where destinations overlap the last one wins.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Bytes& buffer = buffers_.at(writes[i].first);
    std::memcpy(buffer.data() + targets[i].second, writes[i].second.data(), writes[i].second.size());
  }
  return {};
}

Result RegionInterpreter::step(const lg::BlockOperation::Copy& op) {
  const auto& copy = graph_.copies.at(op.copy.index);
  // These defaults describe a plain copy as a single row of copy.bytes, letting the loop below
  // serve both patterns.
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
    // Each row starts one stride after the previous one: source offset 8 with stride 16 reads from
    // 8, 24 and 40.
    const std::uint64_t s = copy.source_offset + r * source_stride;
    const std::uint64_t d = copy.destination_offset + r * destination_stride;
    // Checked row by row, so rows before the failing one have already been copied.
    if (s + row > from.size() || d + row > to.size()) {
      return std::unexpected("copy outside its shards: " + zur_common::debug_string(copy));
    }
    // Source and destination may resolve to the same buffer, so a row can overlap itself; memmove
    // handles that.
    std::memmove(to.data() + d, from.data() + s, row);
  }
  return {};
}

Result RegionInterpreter::step(const lg::BlockOperation::Kernel& op) {
  const lg::KernelRun& run = graph_.kernel_runs.at(op.run);
  const auto& kernel = run.metadata->kernel.value;
  if (const auto* fill = std::get_if<zur_codegen::mid::op::TileKernelSpec::FillZero>(&kernel)) {
    Bytes& buffer = storage(run.output.shard);
    // Widened to 64 bits so that the sum cannot wrap before the comparison.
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
    // The output's coordinates are used for both shards: each element keeps its coordinate, and
    // only its byte position changes with the layout.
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
  if (const auto* cast = std::get_if<zur_codegen::mid::op::TileKernelSpec::Cast>(&kernel)) return step_cast(run, *cast);
  if (const auto* sum = std::get_if<zur_codegen::mid::op::TileKernelSpec::ReductionSum>(&kernel)) {
    return step_sum(run, *sum);
  }
  return std::unexpected("kernel not interpreted: " + zur_common::debug_string(run.metadata->kernel));
}

// Limits casts to the two formats that number and set_number can decode.
bool RegionInterpreter::f16_or_f32(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F16>(precision.value) ||
         std::holds_alternative<layout::Precision::F32>(precision.value);
}

Result RegionInterpreter::step_cast(const lg::KernelRun& run,
                                    const zur_codegen::mid::op::TileKernelSpec::Cast& cast) {
  if (run.operands.size() != 1 || run.operands[0].views.size() != 1) {
    return std::unexpected("cast without one input view: " + zur_common::debug_string(run));
  }
  const lg::ShardView& input = run.operands[0].views[0];
  // The kernel's declared precisions must match the shards, because number and set_number go by
  // the shard's element size and not by the cast.
  if (!f16_or_f32(cast.from) || !f16_or_f32(cast.to) ||
      graph_.values.at(input.shard.index).tensor_type.format.precision != cast.from ||
      graph_.values.at(run.output.shard.index).tensor_type.format.precision != cast.to) {
    return std::unexpected("cast between other precisions than its shards': " + zur_common::debug_string(run));
  }
  // All inputs are read before the first write, since the output may share the input's storage.
  std::vector<std::pair<Coordinates, float>> elements;
  for_each_logical(run.output.extents, [&](const Coordinates& x) { elements.emplace_back(x, number(input.shard, x)); });
  for (const auto& [x, value] : elements) {
    // Narrowing must be exact. On failure, elements written earlier in this loop keep their new
    // values.
    if (!set_number(run.output.shard, x, value)) {
      return std::unexpected("cast result not exact in F16: " + zur_common::debug_string(run));
    }
  }
  return {};
}

Result RegionInterpreter::step_sum(const lg::KernelRun& run,
                                   const zur_codegen::mid::op::TileKernelSpec::ReductionSum& sum) {
  if (run.operands.size() != 2 || run.operands[0].views.size() != 1 || run.operands[1].views.size() != 1) {
    return std::unexpected("reduction sum without an accumulator and a staged view: " + zur_common::debug_string(run));
  }
  const lg::BlockValueId accumulator = run.operands[0].views[0].shard;
  const lg::BlockValueId staged = run.operands[1].views[0].shard;
  for (const lg::BlockValueId shard : {accumulator, staged, run.output.shard}) {
    if (!std::holds_alternative<layout::Precision::F16>(graph_.values.at(shard.index).tensor_type.format.precision.value)) {
      return std::unexpected("reduction sum over other than F16: " + zur_common::debug_string(run));
    }
  }
  // Both inputs are copied, so writing output cannot disturb them if it shares their storage.
  const Bytes sources = storage(accumulator);
  const Bytes partials = storage(staged);
  Bytes& output = storage(run.output.shard);
  // The number of halves in the accumulator's whole root buffer. The sum runs over raw positions,
  // padding included, without consulting layouts.
  const std::size_t c = sources.size() / 2;
  // The accumulator counts as one of sum.partials, so the staged buffer holds the other blocks of
  // c halves: with 3 partials and c = 4 it needs 16 bytes. The zero case is handled separately
  // because the unsigned subtraction would wrap.
  if (partials.size() < 2 * c * (sum.partials > 0 ? sum.partials - 1 : 0) || output.size() < 2 * c) {
    return std::unexpected("reduction sum outside its shards: " + zur_common::debug_string(run));
  }
  const auto half = [](const Bytes& bytes, std::size_t i) {
    return half_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  };
  for (std::size_t i = 0; i < c; ++i) {
    float total = half(sources, i);
    // Block k starts at k * c, so with c = 4 and 3 partials, element 1 adds staged halves 1 and 5.
    // Writing k + 1 on the left avoids a wrap when partials is 0.
    for (std::size_t k = 0; k + 1 < sum.partials; ++k) total += half(partials, k * c + i);
    // Adding happens in float, so only the final total has to fit a half exactly, not the
    // intermediate sums.
    const auto bits = float_to_half(total);
    if (!bits) return std::unexpected("reduction sum not exact in F16: " + zur_common::debug_string(run));
    output[2 * i] = static_cast<std::uint8_t>(*bits);
    output[2 * i + 1] = static_cast<std::uint8_t>(*bits >> 8);
  }
  return {};
}

// Always fails, which makes run stop at a repeat instead of skipping its effect.
Result RegionInterpreter::step(const lg::BlockOperation::Repeat&) {
  return std::unexpected(std::string("repeats are not interpreted"));
}

// Touches no buffer and succeeds, so run simply continues past it.
Result RegionInterpreter::step(const lg::BlockOperation::Checkpoint&) { return {}; }

}  // namespace region_interpreter
