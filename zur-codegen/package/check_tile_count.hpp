// The tile counts a package can be built for: a nonzero multiple of 64 no
// larger than the Z600's 1,472 tiles. Every build entry point checks it first.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package {

// `Invalid` "tile count must be a nonzero multiple of 64 and at most 1472".
std::expected<void, PackageBuildError> check_tile_count(std::uint32_t tile_count);

}  // namespace zur_codegen::package
