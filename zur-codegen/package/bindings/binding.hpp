// One host-visible tensor located on the device: for an ordered list of
// shards, where each lies (physical tile, tile address) and where its bytes
// sit in the host's flat buffer for the tensor. The host bytes are the
// shards' physical storage bytes, padding included, concatenated in shard
// order without gaps; turning them into logical elements is the host's task.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::bindings {

// The element format name a package records: "f8f143" whatever the scale
// exponent, "f16", "f32".
std::string_view precision_name(const mid::layout::Precision& precision);

// The running host offset after a slice of `length` bytes that starts at
// `offset`; Invalid "binding file offset overflow" past 2^64 - 1.
std::expected<std::uint64_t, PackageBuildError> next_host_offset(std::uint64_t offset, std::uint64_t length);

// Precision and shape come from the first shard's tensor type (the whole
// value's logical shape). Fails with Invalid "binding has no shards" for an
// empty list or an unknown first shard, Storage `Overflow` for a shard of
// 2^32 bytes or more, Exchange `Tile` for a shard whose tile the topology
// lacks, and Invalid "binding shard is not placed" for a shard without an
// address. A later shard the graph does not hold is an internal fault,
// reported as Invalid "binding shard is not in the tile graph".
std::expected<zur_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const zur_exchange::Topology& topology,
                                                               std::string name,
                                                               std::span<const low::graph::BlockValueId> shards);

}  // namespace zur_codegen::package::bindings
