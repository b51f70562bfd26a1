// Where one tensor of a compiled package lives, as the host reads and writes
// it: its logical shape, precision, graph value, the package binding that
// carries it, and each placed shard with its tile and address. The package
// build fills these records; the host data path only reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_definition.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace quorvel::diagnostic {

// One placed shard: the tile graph's shard record completed with where it lives.
struct DiagnosticShard {
  // The shard's own type: shape and format (element order, tiling, precision).
  zur_codegen::mid::layout::TensorType tensor_type;
  // Along every axis of the whole tensor, in axis order.
  std::vector<zur_codegen::mid::layout::ShardExtent> extents;
  zur_codegen::low::graph::ShardDefinition definition;
  zur_codegen::low::graph::BlockValueId id;
  // The logical tile that holds the shard.
  std::uint16_t tile = 0;
  // Its tile memory address.
  std::uint32_t address = 0;
  // The physical tile, which is what package bindings name.
  std::uint16_t physical_tile = 0;
};

struct DiagnosticTensor {
  std::vector<std::uint32_t> shape;
  // Empty when the value has no materialised storage.
  std::vector<DiagnosticShard> shards;
  // The package binding that carries it ("left", "output.0"); none for
  // tensors no binding carries.
  std::optional<std::string> name;
  zur_codegen::graph::ValueId value;
  zur_codegen::mid::layout::Precision precision;
};

}  // namespace quorvel::diagnostic
