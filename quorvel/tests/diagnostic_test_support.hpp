// Helpers of the host data path tests: readable host tensors in failure
// messages and small shard records of each element order.
#pragma once

#include <ostream>

#include "quorvel/diagnostic/host_tensor.hpp"

namespace quorvel::diagnostic {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of HostTensor. The shape is printed in full, the values only up to a limit, which keeps a
// failure on a large tensor readable.
inline void PrintTo(const HostTensor& tensor, std::ostream* out) {
  *out << "HostTensor { shape: [";
  for (std::size_t i = 0; i < tensor.shape.size(); ++i) *out << (i == 0 ? "" : ", ") << tensor.shape[i];
  *out << "], values: [";
  // The limit of 32 appears here and in the closing text, and the two must agree: 32 values end in
  // a plain bracket, 33 print the first 32 and then the ellipsis.
  for (std::size_t i = 0; i < tensor.values.size() && i < 32; ++i) *out << (i == 0 ? "" : ", ") << tensor.values[i];
  *out << (tensor.values.size() > 32 ? ", ..]" : "]") << " }";
}

}  // namespace quorvel::diagnostic

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"

namespace quorvel_diagnostic_test {

using zur_codegen::mid::layout::AmpOrder;
using zur_codegen::mid::layout::BlockMajorOrder;
using zur_codegen::mid::layout::ElementOrder;
using zur_codegen::mid::layout::Precision;
using zur_codegen::mid::layout::ShardExtent;

inline Precision f8(std::int8_t scale = 0) { return Precision{Precision::F8F143{scale}}; }
inline Precision f16() { return Precision{Precision::F16{}}; }
inline Precision f32() { return Precision{Precision::F32{}}; }

inline ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }
inline ElementOrder amp(AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }
inline ElementOrder block_major(std::uint16_t rows, std::uint16_t columns) {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{rows, columns}}}};
}

// One axis of a shard: [start, logical_end) held, up to physical_end with padding.
struct Span3 {
  // Absolute tensor coordinates, not lengths: {16, 32, 32} holds 16 rows without padding, {0, 72,
  // 80} holds 72 columns followed by 8 of padding. Tests fill it by position, so the field order
  // matters.
  std::uint32_t start, logical_end, physical_end;
};

// A shard of a tensor, one extent per axis, on the given tile and address.
inline quorvel::diagnostic::DiagnosticShard shard(const std::vector<std::uint32_t>& shape, const Precision& precision,
                                                  const ElementOrder& order, const std::vector<Span3>& axes,
                                                  std::uint16_t physical_tile = 0, std::uint32_t address = 0x60000,
                                                  std::uint32_t id = 0) {
  quorvel::diagnostic::DiagnosticShard s;
  // The shape of the whole tensor; the part this shard holds is given by the extents alone.
  s.tensor_type.shape = zur_codegen::graph::TensorShape(shape);
  s.tensor_type.format.precision = precision;
  s.tensor_type.format.layout.order = order;
  for (std::size_t a = 0; a < axes.size(); ++a) {
    // The position in the list becomes the axis number, so axes must be listed in the order of the
    // shape's dimensions.
    s.extents.push_back(ShardExtent{static_cast<std::uint16_t>(a), axes[a].start, axes[a].logical_end, axes[a].physical_end});
  }
  s.id = zur_codegen::low::graph::BlockValueId{id};
  // Both tile fields get the same number; a test that needs them to differ has to set one
  // afterwards.
  s.tile = physical_tile;
  s.physical_tile = physical_tile;
  s.address = address;
  return s;
}

// The precision is given here as well as in each shard, and nothing compares the two, so callers
// pass the same one to both. The shape is likewise that of the whole tensor.
inline quorvel::diagnostic::DiagnosticTensor tensor(std::vector<std::uint32_t> shape, const Precision& precision,
                                                    std::vector<quorvel::diagnostic::DiagnosticShard> shards,
                                                    std::optional<std::string> name, std::uint32_t value) {
  return quorvel::diagnostic::DiagnosticTensor{std::move(shape), std::move(shards), std::move(name),
                                               zur_codegen::graph::ValueId{value}, precision};
}

}  // namespace quorvel_diagnostic_test
