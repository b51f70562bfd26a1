// Kernels other than GEMM reached through their compiled entries: assembly
// kernels, worker wrappers with a register list and the layer-norm wrappers
// with the fixed registers. Each call must hand the family's arithmetic the
// operands and scalar words of the call form, whatever route the entry takes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zur-sim/device/natives/kernels/add.hpp"
#include "zur-sim/device/natives/kernels/attention.hpp"
#include "zur-sim/device/natives/kernels/cast.hpp"
#include "zur-sim/device/natives/kernels/gelu.hpp"
#include "zur-sim/device/natives/kernels/layer_norm.hpp"
#include "zur-sim/device/natives/kernels/rearrange.hpp"
#include "zur-sim/device/natives/kernels/reduce_sum.hpp"
#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

namespace kernels = natives::kernels;

// Calls compiled kernel entries on a simulated tile and compares what they leave in tile memory
// with the host arithmetic of the same family, run on the same operand values. An inventory names
// the kernels, kernel_plan and link_kernels turn it into an image, and a KernelTile takes operands
// through put, runs an entry with a register list and gives results back through values_at. The
// register list holds the output address, then the operand addresses, then the scalar words. One
// test goes the other way and expects two inner routines to stop the tile when called directly.
constexpr std::uint32_t kOut = 0x60000;
// The buffers lie 0x2000 = 8,192 bytes apart, and a larger operand would run into the next one.
// The biggest operands written here, 1,024 F16 values, take 2,048 bytes.
constexpr std::uint32_t kA = 0x62000;
constexpr std::uint32_t kB = 0x64000;
constexpr std::uint32_t kC = 0x66000;
constexpr std::uint32_t kD = 0x68000;

// Keeps the F16 bit pattern of each drawn value, so results are compared bit for bit. Operands get
// different seeds, so that two operands of equal length handed over in the wrong order can show in
// the result.
std::vector<std::uint16_t> halves(std::size_t n, std::uint32_t seed) {
  const Matrix m = random_matrix(1, static_cast<std::uint32_t>(n), seed);
  std::vector<std::uint16_t> out;
  for (double v : m.values) out.push_back(f16_bits(v));
  return out;
}

template <class T>
std::span<const std::uint8_t> bytes_of_values(const std::vector<T>& v) {
  // This is a view without a copy, so the vector has to outlive the use of the span.
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

template <class T>
std::vector<T> values_at(const KernelTile& tile, std::uint32_t address, std::size_t n) {
  // The count is in values here and in bytes on the tile. Copying with memcpy avoids reading a T
  // from bytes that may not be aligned for it.
  const auto bytes = tile.get(address, n * sizeof(T));
  std::vector<T> out(n);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

struct FamilyCase {
  std::string kernel;
  // Operands written before the call, at kA, kB, kC, kD in turn.
  std::vector<std::vector<std::uint16_t>> operands;
  std::vector<std::uint32_t> scalars;
  // The result the family's arithmetic gives on the same operands.
  std::function<std::vector<std::uint16_t>(const std::vector<std::vector<std::uint16_t>>&)> expected;
};

TEST(KernelDispatchFamilies, EntriesHandTheirCallToTheFamily) {
  specialization::KernelInventory inventory;
  inventory.symbols = {"gelu_tanh_approx_f16", "add_f16", "layer_norm_f16", "add_layer_norm_f16", "reduce_sum_f16"};
  // One image and one tile serve the five cases in turn. They reuse the same addresses, so each
  // case writes its own operands before its call.
  KernelTile tile(link_kernels(kernel_plan(inventory).compilations));

  const std::vector<FamilyCase> cases{
      {"gelu_tanh_approx_f16", {halves(64, 1)}, {64}, [](const auto& o) {
         std::vector<std::uint16_t> y(64);
         // A fatal ASSERT returns without a value, which a lambda with a result cannot do, hence
         // EXPECT in these functions.
         EXPECT_TRUE(kernels::gelu_tanh_approx_f16(o[0], y));
         return y;
       }},
      {"add_f16", {halves(64, 2), halves(16, 3)}, {64, 64, 16}, [](const auto& o) {
         std::vector<std::uint16_t> y(64);
         EXPECT_TRUE(kernels::add_f16(o[0], o[1], y));
         return y;
       }},
      {"layer_norm_f16", {halves(64, 4), halves(16, 5), halves(16, 6)}, {4, 16}, [](const auto& o) {
         std::vector<std::uint16_t> y(64);
         EXPECT_TRUE(kernels::layer_norm_f16(o[0], o[1], o[2], y, 4, 16));
         return y;
       }},
      {"add_layer_norm_f16", {halves(32, 7), halves(32, 8), halves(16, 9), halves(16, 10)}, {2, 16}, [](const auto& o) {
         std::vector<std::uint16_t> y(32);
         EXPECT_TRUE(kernels::add_layer_norm_f16(o[0], o[1], o[2], o[3], y, 2, 16));
         return y;
       }},
      {"reduce_sum_f16", {halves(32, 11), halves(64, 12)}, {2, 32}, [](const auto& o) {
         std::vector<std::uint16_t> y(32);
         // The call's word 2 counts the rows in the second operand (64 values = 2 × 32). The
         // arithmetic counts the first operand as well, which makes 3.
         EXPECT_TRUE(kernels::reduce_sum_f16(o[0], o[1], y, 32, 3));
         return y;
       }},
  };
  const std::uint32_t at[] = {kA, kB, kC, kD};
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.kernel);
    // For add_f16 the list ends up as kOut, kA, kB, 64, 64, 16.
    std::vector<std::uint32_t> registers{kOut};
    for (std::size_t i = 0; i < c.operands.size(); ++i) {
      tile.put(at[i], bytes_of_values(c.operands[i]));
      registers.push_back(at[i]);
    }
    registers.insert(registers.end(), c.scalars.begin(), c.scalars.end());
    tile.call(c.kernel, registers);
    // After a stop the output buffer may still hold the previous case's values, so the comparison
    // must not be reached. The reason is read only if a fault was recorded, because back() on an
    // empty list is undefined.
    ASSERT_TRUE(tile.returned()) << (tile.faults().empty() ? "" : tile.faults().back().reason);
    const auto want = c.expected(c.operands);
    EXPECT_EQ(values_at<std::uint16_t>(tile, kOut, want.size()), want);
  }
}

TEST(KernelDispatchFamilies, RoutinesThatAreNoKernelEntryStopTheTile) {
  specialization::KernelInventory inventory;
  inventory.symbols = {"add_f16"};
  auto plan = kernel_plan(gemm_inventory(Element::F16, false, 64, 64, 0, {{16, zur_codegen::mid::op::GemmKernelMode::Initialize}}));
  auto fixed = kernel_plan(inventory);
  // Joining the two plans puts both kinds of inner routine into one image: the worklet of a
  // wrapper and the dispatch routine of a GEMM.
  plan.compilations.insert(plan.compilations.end(), fixed.compilations.begin(), fixed.compilations.end());
  // The worklet and the dispatch routine are reached only through their kernels.
  for (auto& c : plan.compilations) {
    // Making the routine a symbol of its object lets the test find and call it by name.
    if (c.name == "add_f16_worklet") c.symbols = {"__runWorklet_AddF16"};
    if (c.name == "gemm_f16_dispatch") c.symbols = {"gemm_f16_dispatch"};
  }
  KernelTile tile(link_kernels(plan.compilations));
  for (const std::string routine : {"__runWorklet_AddF16", "gemm_f16_dispatch"}) {
    SCOPED_TRACE(routine);
    // Drops the fault of the previous routine, which would otherwise make the count below 2 on the
    // second pass.
    tile.tile->new_faults.clear();
    tile.call(routine, {kOut, kA, kB, 16, 16, 16});
    ASSERT_EQ(tile.faults().size(), 1u);
    EXPECT_EQ(tile.faults()[0].exception, zur_driver::TileException::InvalidInstruction);
    // The stop is at the routine's first word, so nothing of the routine has run.
    EXPECT_EQ(tile.faults()[0].program_counter, tile.symbol(routine));
  }
}

TEST(KernelDispatchFamilies, AttentionSoftmaxTakesItsBlockFromDefinesAndWords) {
  specialization::KernelInventory inventory;
  // The inventory asks for this one specialization, which is why the first entry of the plan's
  // symbols is the kernel to call.
  inventory.attention_kernels.insert(specialization::KernelSpecialization{specialization::KernelSpecialization::AttentionSoftmax{64, 40, 64}});
  const auto plan = kernel_plan(inventory);
  KernelTile tile(link_kernels(plan.compilations));
  const auto scores = halves(16 * 64, 31);
  tile.put(kA, bytes_of_values(scores));
  // Rows, key columns, split flag.
  tile.call(plan.symbols.begin()->second, {kOut, kA, 16, 40, 0});
  ASSERT_TRUE(tile.returned()) << (tile.faults().empty() ? "" : tile.faults().back().reason);
  // A result row is wider than a score row by the statistics columns, and the comparison covers
  // those too.
  std::vector<std::uint16_t> want(16 * (64 + kernels::kSoftmaxStatisticsColumns));
  // The 16 and the 40 also appear among the words of the call; the two 64s are known from the
  // specialization alone.
  ASSERT_TRUE(kernels::attention_softmax_f16(scores, want, {16, 64, 40, 64}));
  EXPECT_EQ(values_at<std::uint16_t>(tile, kOut, want.size()), want);
}

TEST(KernelDispatchFamilies, ConversionsTakeTheirShapeFromTheCall) {
  specialization::KernelInventory inventory;
  inventory.symbols = {"cast_f32_f16"};
  // An unpack from the output order goes through a worklet; a rearrange into
  // the left order of even columns is an assembly routine.
  inventory.unpacks.insert({specialization::UnpackSource{specialization::UnpackSource::AmpOutput{}}, 16, 16, 32, 32});
  inventory.rearranges.insert({specialization::RearrangeTarget{specialization::RearrangeTarget::AmpLeft{}}, 12, 16, 30, 32});
  const auto plan = kernel_plan(inventory);
  KernelTile tile(link_kernels(plan.compilations));
  // The argument is a type tag whose contents are not looked at. Returning the first match is
  // enough because the inventory asks for one unpack and one rearrangement.
  auto symbol_of = [&](auto kind) {
    for (const auto& [needed, symbol] : plan.symbols) {
      if (std::holds_alternative<decltype(kind)>(needed.value)) return symbol;
    }
    return std::string();
  };

  // F32 to F16 of 40 values.
  std::vector<float> wide;
  // A third of a number that is no multiple of three has no finite binary form, so the cast has to
  // round.
  for (double v : random_matrix(1, 40, 21).values) wide.push_back(static_cast<float>(v) / 3);
  tile.put(kA, bytes_of_values(wide));
  tile.call("cast_f32_f16", {kOut, kA, 40});
  ASSERT_TRUE(tile.returned());
  std::vector<std::uint16_t> narrow(40);
  ASSERT_TRUE(kernels::cast_f32_f16(wide, narrow));
  EXPECT_EQ(values_at<std::uint16_t>(tile, kOut, 40), narrow);

  // Unpack: batch 2 of 16 × 32 from the output order; words batch, row and column extents.
  const auto ordered = halves(2 * 16 * 32, 22);
  tile.put(kB, bytes_of_values(ordered));
  tile.call(symbol_of(specialization::KernelSpecialization::Unpack{}), {kOut, kB, 2, 16, 16, 32, 32});
  ASSERT_TRUE(tile.returned()) << (tile.faults().empty() ? "" : tile.faults().back().reason);
  std::vector<std::uint16_t> unpacked(ordered.size());
  ASSERT_TRUE(kernels::unpack_f16(ordered, unpacked, kernels::AmpRole::Output, {2, 16, 16, 32, 32}));
  EXPECT_EQ(values_at<std::uint16_t>(tile, kOut, unpacked.size()), unpacked);

  // Rearrange: 12 of 16 rows and 30 of 32 columns into the left order; words
  // row extents, target code, column extents, batch.
  const auto row_major = halves(12 * 30, 23);
  tile.put(kC, bytes_of_values(row_major));
  tile.call(symbol_of(specialization::KernelSpecialization::Rearrange{}), {kOut, kC, 12, 16, 0, 30, 32, 1});
  ASSERT_TRUE(tile.returned()) << (tile.faults().empty() ? "" : tile.faults().back().reason);
  // The source is packed as 12 × 30 = 360 values while the result has 16 × 32 = 512. The 152
  // padding positions are compared as well, and kOut still holds the unpacked values, so leftovers
  // there would show.
  std::vector<std::uint16_t> rearranged(16 * 32);
  // The shape puts the batch first, whereas the call passes it last. The target code 0 of the call
  // corresponds to the Left role here.
  ASSERT_TRUE(kernels::rearrange_f16(row_major, rearranged, kernels::AmpRole::Left, {1, 12, 16, 30, 32}));
  EXPECT_EQ(values_at<std::uint16_t>(tile, kOut, rearranged.size()), rearranged);
}

}  // namespace
}  // namespace zur_sim::device::testing
