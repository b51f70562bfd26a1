// The final host transfers. The bindings are built again on the final
// placement, every physical tile gets the data ranges the placement left it
// (plus the host descriptor room the sizing pass kept for it), and the host
// programs are planned at the same base as in the sizing pass: they may not
// need more room than was reserved there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/package/bindings/package_bindings.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::assembly {

// Per physical tile (the device's `device_tiles`): the available ranges
// without the host exchange aperture, or the placement's free ranges on the
// program's tiles, each followed by `host_descriptors` when given and sorted
// when it holds two or more ranges.
std::expected<std::vector<std::vector<memory::AddressRange>>, PackageBuildError> host_data_ranges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    std::uint16_t device_tiles, std::span<const memory::AddressRange> available,
    std::optional<memory::AddressRange> host_descriptors);

// What the final host programs must fit.
struct HostProgramLimits {
  std::uint32_t base = 0;
  // The sizing pass's host program bytes.
  std::uint32_t reserved_bytes = 0;
  // Added to the final size before it is checked.
  std::uint32_t growth = 0;
};

// The plan of the final bindings at `limits.base`, with every "run" host
// call set to `run_invocations`. Invalid "host program end precedes its
// base", or "host program grew after tensor placement: reserved {}, requires
// {} bytes" when the programs need more than the reserved bytes.
std::expected<host::HostPackagePlan, PackageBuildError> plan_final_host_transfers(
    const bindings::PackageBindings& bindings, std::uint16_t device_tiles,
    std::span<const std::vector<memory::AddressRange>> data_ranges, const HostProgramLimits& limits,
    std::uint32_t run_invocations);

}  // namespace zur_codegen::package::assembly
