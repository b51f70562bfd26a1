/*
 * Works out which memory ranges host data may use on each physical tile, then plans the host
 * transfers inside them and checks the result against the sizing pass's reservation. The ranges
 * come first, since the planner takes them as input. Failures from the range and planning helpers
 * are passed on unchanged; the two size checks here add their own errors.
 */
#include "zur-codegen/package/assembly/final_host_plan.hpp"

#include <algorithm>
#include <string>

#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/bindings/auxiliary_ranges.hpp"
#include "zur-common/checked.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

#include <fmt/format.h>

namespace zur_codegen::package::assembly {

std::expected<std::vector<std::vector<memory::AddressRange>>, PackageBuildError> host_data_ranges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    std::uint16_t device_tiles, std::span<const memory::AddressRange> available,
    std::optional<memory::AddressRange> host_descriptors) {
  using zur_package::HOST_EXCHANGE_APERTURE;
  const memory::AddressRange aperture{HOST_EXCHANGE_APERTURE.start, HOST_EXCHANGE_APERTURE.end};
  std::vector<memory::AddressRange> base;
  // Only a range whose two ends both equal the aperture's is dropped; one that merely overlaps it
  // stays in the list.
  std::ranges::copy_if(available, std::back_inserter(base), [&](const memory::AddressRange& r) { return r != aperture; });
  auto ranges = bindings::auxiliary_ranges(program, placement, topology, device_tiles, base);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  if (host_descriptors) {
    for (std::vector<memory::AddressRange>& list : *ranges) {
      list.push_back(*host_descriptors);
      // The descriptor range was appended at the end whatever its address, so the list has to be
      // put back in address order.
      if (list.size() >= 2) std::ranges::sort(list);
    }
  }
  return std::move(*ranges);
}

std::expected<host::HostPackagePlan, PackageBuildError> plan_final_host_transfers(
    const bindings::PackageBindings& bindings, std::uint16_t device_tiles,
    std::span<const std::vector<memory::AddressRange>> data_ranges, const HostProgramLimits& limits,
    std::uint32_t run_invocations) {
  auto plan = host::plan(bindings.weights, bindings.inputs, bindings.outputs, device_tiles, limits.base, data_ranges);
  if (!plan) return std::unexpected(std::move(plan.error()));
  for (zur_package::HostCall& call : plan->exchange.calls) {
    if (call.name == "run") call.invocations = run_invocations;
  }
  // Checked before the unsigned subtraction below, which would otherwise wrap to a huge size.
  if (plan->code_end < limits.base) {
    return std::unexpected(PackageBuildError::invalid("host program end precedes its base"));
  }
  // Summed in 64 bits so that the growth cannot wrap. With base 1000, code end 1900 and growth
  // 200, 1100 bytes are required: a reservation of 1100 passes and 1099 fails.
  const std::uint64_t required = std::uint64_t{plan->code_end - limits.base} + limits.growth;
  if (required > limits.reserved_bytes) {
    return std::unexpected(PackageBuildError::invalid(fmt::format(
        "host program grew after tensor placement: reserved {}, requires {} bytes", limits.reserved_bytes, required)));
  }
  return std::move(*plan);
}

}  // namespace zur_codegen::package::assembly
