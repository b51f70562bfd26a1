// Where a fixture tensor's file is, once its descriptor has been checked
// against the logical shape the graph gives it: the shape must match
// dimension by dimension and the file must hold exactly one little-endian
// 32-bit float per element. Only paths, shapes and lengths are examined.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "quorvel/reference_fixture/json_value.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

// The descriptor's "file" joined to the fixture directory (an absolute path
// stands by itself). Errors, in this order: the JSON layer's error for a
// "shape" that is not a list of u32, "fixture shape {}, expected {}",
// "fixture tensor has no file", "fixture tensor size overflow", the
// system's error for a file that cannot be examined, and "wrong tensor
// length: {}" (the path).
std::expected<std::filesystem::path, zur_common::Error> tensor_path(const std::filesystem::path& fixture,
                                                                    JsonRef descriptor,
                                                                    const std::vector<std::uint32_t>& expected_shape);

}  // namespace quorvel::reference_fixture
