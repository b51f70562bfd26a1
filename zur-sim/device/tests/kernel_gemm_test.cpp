// The GEMM kernels run from their compiled entries on a tile and are compared
// with a host product of the same operands: F16 init and accumulate, small
// and large row entries, packed outputs of groups 16 and 64, interleaved
// weights, swapped operands, F32, and F8 with its power-of-two scale.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_codegen::mid::op::GemmKernelMode;

constexpr std::uint32_t kOutput = 0x60000;
constexpr std::uint32_t kLeft = 0x68000;
constexpr std::uint32_t kRight = 0x70000;
constexpr std::uint32_t kInterleavedRight = 0x80000;
constexpr std::uint16_t kUntouched = 0xABCD;

struct GemmCase {
  std::string name;
  Element multiply = Element::F16;
  std::uint32_t rows = 16;
  std::uint32_t inner = 64;
  std::uint32_t columns = 64;
  std::uint32_t group = 0;
  bool interleaved = false;
  bool accumulate = false;
  // The operands are the transposed bytes of a swapped plan.
  bool swapped = false;
  std::int32_t scale = 0;
  // Another, smaller row count shares the compilation, so `rows` is its large entry.
  std::uint32_t smaller_rows = 0;
};

// Where each element (row, column) of the kernel's output lies, and the
// positions the output region spans.
struct OutputLayout {
  std::vector<std::uint32_t> positions;
  std::uint32_t span = 0;
};

OutputLayout output_layout(const GemmCase& c) {
  const Element out = c.multiply == Element::F32 ? Element::F32 : Element::F16;
  if (c.swapped) {
    // The product of the swapped plan is the transposed result: kernel element
    // (r, k) is result element (k, r) of a columns × rows result in the
    // transposed left order.
    auto transposed_positions =
        storage_positions(Storage::AmpTransposedLeft, oracle_precision(out), c.columns, c.rows);
    OutputLayout layout{std::vector<std::uint32_t>(std::size_t{c.rows} * c.columns), c.rows * c.columns};
    for (std::uint32_t r = 0; r < c.rows; ++r) {
      for (std::uint32_t k = 0; k < c.columns; ++k) {
        layout.positions[std::size_t{r} * c.columns + k] = transposed_positions[std::size_t{k} * c.rows + r];
      }
    }
    return layout;
  }
  if (c.group == 0) {
    const Storage order = out == Element::F32 ? Storage::AmpOutput : Storage::AmpLeft;
    return {storage_positions(order, oracle_precision(out), c.rows, c.columns), c.rows * c.columns};
  }
  // A packed run: whole bands of `group` columns of a transposed block-major
  // shard, of which the run owns the first `columns`.
  const std::uint32_t width = (c.columns + c.group - 1) / c.group * c.group;
  auto band = storage_positions(Storage::TransposedBlockMajor, oracle_precision(out), c.rows, width,
                                static_cast<std::uint16_t>(c.group), 16);
  OutputLayout layout{std::vector<std::uint32_t>(std::size_t{c.rows} * c.columns), c.rows * width};
  for (std::uint32_t r = 0; r < c.rows; ++r) {
    for (std::uint32_t k = 0; k < c.columns; ++k) layout.positions[std::size_t{r} * c.columns + k] = band[std::size_t{r} * width + k];
  }
  return layout;
}

void PrintTo(const GemmCase& c, std::ostream* os) { *os << c.name; }

class KernelGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(KernelGemm, MatchesTheHostProduct) {
  const GemmCase& c = GetParam();
  const GemmKernelMode mode = c.accumulate ? GemmKernelMode::Accumulate : GemmKernelMode::Initialize;
  std::vector<specialization::GemmEntry> entries{{c.rows, mode}};
  if (c.smaller_rows != 0) entries.push_back({c.smaller_rows, mode});
  const auto plan = kernel_plan(gemm_inventory(c.multiply, c.interleaved, c.inner, c.columns, c.group, entries));
  const std::string kernel = gemm_symbol(plan, c.rows, mode);
  if (c.smaller_rows != 0) {
    ASSERT_NE(kernel.find("_large_"), std::string::npos) << kernel;
  }
  KernelTile tile(link_kernels(plan.compilations));

  const layout::Precision precision = oracle_precision(c.multiply);
  Matrix expected;
  std::vector<std::uint8_t> left, right;
  if (!c.swapped) {
    const Matrix a = random_matrix(c.rows, c.inner, 1), b = random_matrix(c.inner, c.columns, 2);
    left = encode(a, c.multiply, storage_positions(Storage::AmpLeft, precision, c.rows, c.inner));
    right = encode(b, c.multiply,
                   storage_positions(Storage::BlockMajor, precision, c.inner, c.columns,
                                     static_cast<std::uint16_t>(c.inner), 16));
    expected = product(a, b);
  } else {
    // The plan's left operand (columns × inner) is the block-major side and its
    // right operand (inner × rows) the stationary side, both transposed.
    const Matrix plan_left = random_matrix(c.columns, c.inner, 3), plan_right = random_matrix(c.inner, c.rows, 4);
    left = encode(plan_right, c.multiply, storage_positions(Storage::AmpTransposedLeft, precision, c.inner, c.rows));
    right = encode(plan_left, c.multiply,
                   storage_positions(Storage::TransposedBlockMajor, precision, c.columns, c.inner,
                                     static_cast<std::uint16_t>(c.inner), 16));
    expected = transposed(product(plan_left, plan_right));
  }

  const Element out = c.multiply == Element::F32 ? Element::F32 : Element::F16;
  const OutputLayout layout = output_layout(c);
  // The output starts as a marker, or as earlier results to accumulate onto.
  const Matrix prior = random_matrix(c.rows, c.columns, 5);
  std::vector<std::uint8_t> initial(std::size_t{layout.span} * element_size(out));
  for (std::size_t i = 0; i + 1 < initial.size(); i += 2) std::memcpy(&initial[i], &kUntouched, 2);
  if (c.accumulate) {
    for (std::size_t i = 0; i < prior.values.size(); ++i) {
      if (out == Element::F16) {
        const std::uint16_t bits = f16_bits(prior.values[i]);
        std::memcpy(&initial[2 * std::size_t{layout.positions[i]}], &bits, 2);
      } else {
        const float f = static_cast<float>(prior.values[i]);
        std::memcpy(&initial[4 * std::size_t{layout.positions[i]}], &f, 4);
      }
    }
  }
  const std::uint32_t right_at = c.interleaved ? kInterleavedRight : kRight;
  tile.put(kOutput, initial);
  tile.put(kLeft, left);
  tile.put(right_at, right);

  std::vector<std::uint32_t> registers{kOutput, kLeft, right_at};
  if (c.multiply == Element::F8) registers.push_back(static_cast<std::uint32_t>(c.scale));
  tile.call(kernel, registers);
  ASSERT_TRUE(tile.returned()) << (tile.faults().empty() ? "" : tile.faults().front().reason);

  const std::vector<std::uint8_t> result = tile.get(kOutput, initial.size());
  std::vector<bool> owned(layout.span, false);
  for (std::uint32_t r = 0; r < c.rows; ++r) {
    for (std::uint32_t k = 0; k < c.columns; ++k) {
      const std::size_t i = std::size_t{r} * c.columns + k;
      owned[layout.positions[i]] = true;
      double want = std::ldexp(expected.values[i], c.scale);
      if (c.accumulate) want += prior.values[i];
      const double got = decode_element(out, result, layout.positions[i]);
      const double rounded = out == Element::F16 ? f16_value(f16_bits(want)) : static_cast<float>(want);
      ASSERT_EQ(got, rounded) << "row " << r << " column " << k;
    }
  }
  // Bytes of the region the run does not own keep their marker.
  for (std::uint32_t p = 0; p < layout.span; ++p) {
    if (owned[p]) continue;
    std::uint16_t bits = 0;
    std::memcpy(&bits, &result[2 * std::size_t{p}], 2);
    ASSERT_EQ(bits, kUntouched) << "position " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, KernelGemm,
    ::testing::Values(GemmCase{.name = "F16InitSmall"}, GemmCase{.name = "F16InitLarge", .rows = 48, .smaller_rows = 16},
                      GemmCase{.name = "F16AccumulateLarge", .rows = 96, .inner = 32, .columns = 48, .accumulate = true, .smaller_rows = 2},
                      GemmCase{.name = "F16OddRows", .rows = 6, .inner = 16, .columns = 32},
                      GemmCase{.name = "Packed16", .group = 16}, GemmCase{.name = "Packed64", .rows = 32, .inner = 32, .group = 64},
                      GemmCase{.name = "Packed64PartOfABand", .rows = 32, .inner = 32, .columns = 32, .group = 64},
                      GemmCase{.name = "Packed16Accumulate", .rows = 32, .columns = 32, .group = 16, .accumulate = true},
                      GemmCase{.name = "Interleaved", .interleaved = true},
                      GemmCase{.name = "InterleavedPacked16", .group = 16, .interleaved = true},
                      GemmCase{.name = "Swapped", .rows = 32, .inner = 48, .columns = 16, .swapped = true},
                      GemmCase{.name = "F32", .multiply = Element::F32, .rows = 8, .inner = 64, .columns = 32},
                      GemmCase{.name = "F32Accumulate", .multiply = Element::F32, .rows = 12, .inner = 24, .columns = 16, .accumulate = true},
                      GemmCase{.name = "F8ScaleMinus3", .multiply = Element::F8, .rows = 16, .inner = 64, .columns = 32, .scale = -3},
                      GemmCase{.name = "F8Scale2Accumulate", .multiply = Element::F8, .rows = 4, .inner = 32, .columns = 16, .accumulate = true, .scale = 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zur_sim::device::testing
