// Where a tile stores cycle counter k: base + 4k in its sample area. The
// counter numbers stay within 30 bits and the address within 32, so that the
// area never wraps around the address space.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::profile {

// `Integer` when k does not fit u32; Invalid "profile address overflow" when
// k exceeds 0x3FFFFFFF or the address passes 0xFFFFFFFF.
std::expected<std::uint32_t, PackageBuildError> profile_sample_address(std::uint32_t base, std::uint64_t counter);

}  // namespace zur_codegen::package::profile
