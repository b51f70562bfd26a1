/*
 * Generates the input tensors of the GEMM smoke workloads and computes their expected product
 * directly, without a matrix multiplication. gemm_smoke_expected_output repeats the column choice
 * of the left tensor and the table rule of the other one, so a change to either rule in
 * gemm_smoke_tensor must be made there too.
 */
#include "quorvel/gemm_smoke_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

using zur_common::Error;

// These values are exact in binary floating point, so multiplying them by 1.0 and adding zeros
// rounds nothing.
constexpr std::array<float, 5> kGemmSmokeTable = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};

// The rules divide by shape[1] and shape[2]; a shape without them has no
// meaning here and would divide by zero.
bool indexable_rank3(const std::vector<std::uint32_t>& shape) {
  return shape.size() == 3 && std::ranges::none_of(shape, [](std::uint32_t d) { return d == 0; });
}

// The element counts are those of the tensor; indices are taken modulo 2^32
// as the smoke rules define them.
std::vector<float> gemm_smoke_tensor(const diagnostic::DiagnosticTensor& tensor) {
  const std::uint64_t n = diagnostic::element_count(tensor.shape);
  std::vector<float> values(n);
  // An unnamed tensor compares unequal to "left" and takes the table pattern.
  if (tensor.name == "left") {
    const std::uint32_t rows = tensor.shape[1];
    for (std::uint64_t e = 0; e < n; ++e) {
      const auto i = static_cast<std::uint32_t>(e);
      // The shift by 6 takes rows to be 64 wide. With 4 rows, g = 5 is row 1 of batch 1 and c is 1
      // + 7 = 8, so element 5 * 64 + 8 = 328 holds the 1.0.
      const std::uint32_t g = i >> 6;
      const std::uint32_t c = (g % rows) + 7u * (g / rows);
      values[e] = ((i ^ c) & 63u) == 0 ? 1.0f : 0.0f;
    }
  } else {
    const std::uint32_t columns = tensor.shape[2];
    for (std::uint64_t e = 0; e < n; ++e) {
      const auto i = static_cast<std::uint32_t>(e);
      values[e] = kGemmSmokeTable[((i % columns) + 3u * (i / columns)) % 5u];
    }
  }
  return values;
}

}  // namespace

std::expected<diagnostic::HostValueMap, Error> gemm_smoke_inputs(std::span<const diagnostic::DiagnosticTensor> inputs) {
  diagnostic::HostValueMap values;
  for (const auto& tensor : inputs) {
    if (!indexable_rank3(tensor.shape)) {
      return std::unexpected(Error::msg(
          fmt::format("GEMM input {} is not a rank-3 tensor with nonzero extents", tensor.name.value_or("(unnamed)"))));
    }
    values.insert_or_assign(tensor.value, diagnostic::HostTensor{tensor.shape, gemm_smoke_tensor(tensor)});
  }
  return values;
}

std::expected<std::vector<float>, Error> gemm_smoke_expected_output(const std::vector<std::uint32_t>& shape) {
  if (!indexable_rank3(shape)) {
    return std::unexpected(Error::msg("GEMM output is not a rank-3 tensor with nonzero extents"));
  }
  const std::uint32_t rows = shape[1];
  const std::uint32_t columns = shape[2];
  const std::uint64_t m = diagnostic::element_count(shape);
  std::vector<float> expected(m);
  for (std::uint64_t e = 0; e < m; ++e) {
    const auto o = static_cast<std::uint32_t>(e);
    const std::uint32_t row = o / columns;
    const std::uint32_t n = o % columns;
    // With 4 rows and 8 columns, element 43 has row 5 and n = 3; k is 1 + 7 = 8, and (24 + 3) % 5
    // = 2 selects 0.0.
    const std::uint32_t k = ((row % rows) + 7u * (row / rows)) & 63u;
    expected[e] = kGemmSmokeTable[(3u * k + n) % 5u];
  }
  return expected;
}

}  // namespace quorvel
