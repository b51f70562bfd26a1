// An independent check of a placement against its program: it recomputes the
// alias groups from the graph, takes every tile's storage requests from the
// public analysis, and verifies the addresses and free ranges that the
// allocator produced without using any of the allocator's own code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/placement.hpp"

namespace place_test {

// Every violation found, as text; empty for a sound placement.
std::vector<std::string> check_placement(const zur_codegen::low::LowProgram& program,
                                         std::span<const zur_codegen::memory::AddressRange> usable,
                                         std::uint32_t offset, const zur_codegen::place::Placement& placement);

}  // namespace place_test
