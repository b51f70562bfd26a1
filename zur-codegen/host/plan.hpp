// The host transfer plan of one package, from its weights, inputs and
// outputs bindings: their slices cut into chunks of at most 4,096 bytes, a
// 4,096-byte host window for every tile that takes part, the chunks dealt
// into phases (one chunk per tile per phase), the host calls "initialize"
// (weights) and "run" (inputs, then outputs), and every physical tile's host
// programs. Nothing of a failed plan survives.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/host/host_plan_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::host {

// `code_base` is the first free address of the host programs' code region;
// `data_ranges` holds, for every physical tile id, the ranges its host data
// may be allocated from.
std::expected<HostPackagePlan, HostPlanError> plan(
    std::span<const zur_package::Binding> weights, std::span<const zur_package::Binding> inputs,
    std::span<const zur_package::Binding> outputs, std::uint16_t tile_count, std::uint32_t code_base,
    std::span<const std::vector<memory::AddressRange>> data_ranges);

}  // namespace zur_codegen::host
