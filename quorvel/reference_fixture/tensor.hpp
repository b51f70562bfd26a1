// A fixture tensor's values: the file its descriptor names, checked by
// `tensor_path`, decoded as little-endian 32-bit floats in logical row-major
// order. Every value must be finite, since a NaN or an infinity in an
// expected output would make every comparison with it meaningless.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "quorvel/reference_fixture/json_value.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

// The tensor with `expected_shape` and the file's values. Errors: those of
// `tensor_path`, the system's error under "read {}" (the path), and
// "nonfinite fixture: {}" (the path) for the first value that is not finite.
std::expected<diagnostic::HostTensor, zur_common::Error> tensor(const std::filesystem::path& fixture,
                                                               JsonRef descriptor,
                                                               const std::vector<std::uint32_t>& expected_shape);

}  // namespace quorvel::reference_fixture
