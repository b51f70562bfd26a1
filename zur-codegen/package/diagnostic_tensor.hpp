// Where one tensor of a compiled package lives, as the host reads and writes
// it: its logical shape, precision and graph value, the package binding that
// carries it, and each materialised shard with its logical and physical tile
// and its address. The build describes the package's inputs and outputs this
// way, and a diagnostic build every tensor its checkpoints can sample.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_definition.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package {

// One placed shard: the tile graph's shard record completed with where it lives.
struct DiagnosticShard {
  // The shard's own type: shape and format (element order, tiling, precision).
  mid::layout::TensorType tensor_type;
  // Along every axis of the whole tensor, in axis order.
  std::vector<mid::layout::ShardExtent> extents;
  // Never `Unmaterialized`.
  low::graph::ShardDefinition definition;
  low::graph::BlockValueId id;
  // The logical tile that holds the shard.
  std::uint16_t tile = 0;
  // Its tile memory address.
  std::uint32_t address = 0;
  // The physical tile, which is what package bindings name.
  std::uint16_t physical_tile = 0;

  friend bool operator==(const DiagnosticShard&, const DiagnosticShard&) = default;
};

struct DiagnosticTensor {
  std::vector<std::uint32_t> shape;
  // In the tile graph's block order; empty when the value has no blocks.
  std::vector<DiagnosticShard> shards;
  // The package binding that carries it ("left", "output.0"); none for
  // checkpoint tensors.
  std::optional<std::string> name;
  graph::ValueId value;
  mid::layout::Precision precision;

  friend bool operator==(const DiagnosticTensor&, const DiagnosticTensor&) = default;
};

// Describes mid-level value `value` of `program`'s tile graph with its
// materialised shards, each placed by `placement` and translated to its
// physical tile by `topology`.
std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const low::LowProgram& program,
                                                                     const place::Placement& placement,
                                                                     const zur_exchange::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> name);

}  // namespace zur_codegen::package
