// Every kind of kernel run the compiler plans, built the way a package builds
// it (kernel inventory, build plan, compiled objects, materialised call), run
// natively on a simulated tile: the cycles the tile is charged for the call
// are exactly the cycles the compiler's tile-program estimate gives the same
// run. A row per family, order and precision the kernel build can emit,
// assembly routines and worklets alike, and the shapes where a family's
// formula changes form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zur-codegen/estimate/program/kernel_cycle_memo.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"
#include "zur-sim/device/tests/kernel_tile.hpp"

namespace kernel_estimate_agreement_test {

namespace layout = zur_codegen::mid::layout;
namespace op = zur_codegen::mid::op;
namespace lg = zur_codegen::low::graph;
namespace low = zur_codegen::low;
using Spec = op::TileKernelSpec;
using Extents = std::vector<layout::ShardExtent>;
using zur_sim::device::testing::KernelTile;
using zur_sim::device::testing::kKernelCaller;

// Takes a table of kernel runs through the compiler's planning and the tile simulator and compares
// two cycle counts for each. every_kernel builds the table, place turns a row into a run whose
// shards have ids and addresses, and run_row collects the inventory, makes the build plan,
// materialises the call, fills the inputs and executes it. The measured cycles, less the caller's
// own instructions, are set against the figure of KernelCycleMemo for the same run. Shard ids tie
// the steps together: id i is the index in the shard list and the key of the address, with the
// output at 0.
layout::Precision f8(std::int8_t scale = 0) { return layout::Precision{layout::Precision::F8F143{scale}}; }
layout::Precision f16() { return layout::Precision{layout::Precision::F16{}}; }
layout::Precision f32() { return layout::Precision{layout::Precision::F32{}}; }

layout::ElementOrder row_major() { return layout::ElementOrder{layout::ElementOrder::RowMajor{}}; }
layout::ElementOrder amp(layout::AmpOrder order) { return layout::ElementOrder{layout::ElementOrder::Amp{order}}; }
// The block sizes describe the matrix before transposition. On a 32 × 64 shard, block(64, 16,
// true) therefore gives two blocks: the 64 columns are one block of 64 and the 32 rows are two of
// 16.
layout::ElementOrder block(std::uint16_t rows, std::uint16_t columns, bool transposed = false) {
  return transposed
             ? layout::ElementOrder{layout::ElementOrder::BlockMajor{
                   {layout::BlockMajorOrder::TransposedMatrix{rows, columns}}}}
             : layout::ElementOrder{layout::ElementOrder::BlockMajor{{layout::BlockMajorOrder::Matrix{rows, columns}}}};
}
const layout::ElementOrder kLeft = amp(layout::AmpOrder::Left);

// The tiling is the same fixed value in each layout built here, so two layouts can differ in
// element order and memory class alone.
layout::Layout layout_of(layout::ElementOrder order, layout::MemoryClass memory = layout::MemoryClass::Zur21Standard) {
  return layout::Layout{std::move(order), layout::TensorTiling{1, 1, {}}, memory};
}
// The defaults give a row-major shard in standard memory. The weights of an interleaved GEMM have
// to name the other memory class, because place chooses the address range by it.
layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order = row_major(),
                            layout::MemoryClass memory = layout::MemoryClass::Zur21Standard) {
  return layout::TensorFormat{precision, layout_of(std::move(order), memory)};
}

// One extent per (logical, physical) length, on axes 0, 1, ... from 0.
Extents padded(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> lengths) {
  Extents extents;
  for (const auto& [logical, physical] : lengths) {
    // The axis number is the length of the list before the push. So {{1, 1}, {30, 32}} becomes
    // axis 0 with 1 of 1 and axis 1 with 30 of 32, the second number of a pair being the length
    // with padding.
    extents.push_back({static_cast<std::uint16_t>(extents.size()), 0, logical, physical});
  }
  return extents;
}
// Logical and physical lengths are equal, so a shard described this way has no padding; use padded
// where the two differ.
Extents dims(std::initializer_list<std::uint32_t> lengths) {
  Extents extents;
  for (const std::uint32_t length : lengths) {
    extents.push_back({static_cast<std::uint16_t>(extents.size()), 0, length, length});
  }
  return extents;
}

// A whole shard in one format, which the run views entirely.
struct Operand {
  layout::TensorFormat format;
  Extents extents;
};

// Operands are listed in the order the kernel takes them, since place numbers them from 1 in that
// order and the materialised call is built from the result.
struct Row {
  std::string name;
  Spec kernel;
  std::vector<Operand> operands;
  Operand output;
  // Defaulted so that rows can leave it out. The add layer norm moments row is the one that sets
  // it, for an F16 result beside its F32 moments.
  std::vector<Operand> extra_outputs = {};
};

// The run (output shard 0, operands 1, 2, ..., then extra outputs) and its shards.
struct PlacedRun {
  lg::KernelRun run;
  // The index in this vector equals the shard's id. run_row relies on that when it looks up the
  // address of shard i.
  std::vector<lg::BlockValue> shards;
  std::map<lg::BlockValueId, std::uint32_t> addresses;
};

// Builds the run and its metadata first and hands out addresses second. Problems are recorded as
// non-fatal failures, because a function that returns a value cannot use the fatal assertions.
PlacedRun place(const Row& row) {
  PlacedRun placed;
  lg::KernelRunMetadata metadata;
  metadata.kernel = row.kernel;
  // Starting the list with the output makes its size the next free id: the first operand gets 1,
  // and extra outputs continue after the last operand. The pointers refer into the row, which has
  // to live until the shards are built.
  std::vector<const Operand*> shards{&row.output};
  for (const Operand& operand : row.operands) {
    // Requirements and operand views are parallel lists, so both are extended in the same pass and
    // stay in the same order.
    metadata.requirements.inputs.push_back(zur_codegen::low::call::KernelAccess{operand.format});
    placed.run.operands.push_back(lg::KernelOperand{
        {lg::ShardView{lg::BlockValueId{static_cast<std::uint32_t>(shards.size())}, operand.extents}}});
    shards.push_back(&operand);
  }
  metadata.requirements.output = zur_codegen::low::call::KernelAccess{row.output.format};
  placed.run.output = lg::ShardView{lg::BlockValueId{0}, row.output.extents};
  for (const Operand& extra : row.extra_outputs) {
    metadata.requirements.extra_outputs.push_back(zur_codegen::low::call::KernelAccess{extra.format});
    placed.run.extra_outputs.push_back(
        lg::ShardView{lg::BlockValueId{static_cast<std::uint32_t>(shards.size())}, extra.extents});
    shards.push_back(&extra);
  }
  // The run holds its metadata as a shared const object, so the requirements for inputs, output
  // and extra outputs have to be complete by this point.
  placed.run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));

  // Each shard in memory elements of its own (a GEMM's output and left
  // operand never share one), interleaved weights in interleaved memory, with
  // room to spare: a kernel's arithmetic may read or write a little past its
  // view (statistics columns), which must not reach the next shard.
  std::uint32_t standard = 0x60000;
  // There is one cursor for each kind of memory. Both start on a multiple of 0x4000, and the step
  // in the loop keeps them on one.
  std::uint32_t interleaved = 0x80000;
  for (std::uint32_t i = 0; i < shards.size(); ++i) {
    lg::BlockValue value;
    value.tensor_type.format = shards[i]->format;
    value.extents = shards[i]->extents;
    value.id = lg::BlockValueId{i};
    auto bytes = zur_codegen::storage::storage_bytes({value.tensor_type.format, value.extents});
    // An unknown size is reported here and counted as 0 bytes below, so that the other shards can
    // still be placed.
    EXPECT_TRUE(bytes.has_value()) << row.name << ": storage of shard " << i;
    const bool wide = value.tensor_type.format.layout.memory_class == layout::MemoryClass::Zur21Interleaved;
    // This has to be a reference: the addition below must move the cursor from which the shard got
    // its address.
    std::uint32_t& address = wide ? interleaved : standard;
    placed.addresses[value.id] = address;
    // Goes to the first multiple of 0x4000 that lies more than 0x800 bytes past the end of the
    // shard. A shard of 0x2000 bytes moves the cursor by 0x6800 / 0x4000 = 1 step. One of exactly
    // 0x4000 bytes gives 0x8800 / 0x4000 = 2 steps, as a single step would leave no spare room
    // behind it.
    address += (bytes.value_or(0) + 0x4800) / 0x4000 * 0x4000;
    placed.shards.push_back(std::move(value));
  }
  // The limit matters only when a shard was placed from 0x80000 on. Without one, standard shards
  // may pass that address: by element sizes alone, flash attention takes 0xC000 for its output and
  // 0x8000 for each of three inputs, which ends at 0x84000.
  if (interleaved != 0x80000) {
    EXPECT_LE(standard, 0x80000u) << row.name << ": shards reach interleaved memory";
  }
  // The cursors already include the spare room behind the last shard, so that room is checked
  // against the end of memory too.
  EXPECT_LE(std::max(standard, interleaved), zur_sim::device::TileMemory::kEnd)
      << row.name << ": shards past tile memory";
  return placed;
}

// Values every family's arithmetic takes: multiples of 1/8 in [1/8, 2] (F16
// and F32), and small positive and negative F143 codes.
void fill(KernelTile& tile, const lg::BlockValue& shard, std::uint32_t address, std::uint32_t seed) {
  const auto bytes = zur_codegen::storage::storage_bytes({shard.tensor_type.format, shard.extents});
  // place has already recorded the failure for a shard without a size, so nothing is reported
  // again.
  if (!bytes) return;
  std::mt19937 rng(seed);
  // The range starts at 1, so zero is not among the values. Eighths up to 16 / 8 = 2 are exact in
  // F16, so storing them as halves loses nothing.
  std::uniform_int_distribution<int> eighths(1, 16);
  std::vector<std::uint8_t> data(*bytes);
  const std::uint32_t size = shard.tensor_type.format.precision.element_size();
  // The bound compares the end of the element, so a remainder shorter than one element would stay
  // zero instead of being written past the buffer.
  for (std::size_t at = 0; at + size <= data.size(); at += size) {
    const float value = static_cast<float>(eighths(rng)) / 8.0f;
    if (size == 4) {
      std::memcpy(&data[at], &value, 4);
    } else if (size == 2) {
      const std::uint16_t half = zur_sim::device::testing::f16_bits(value);
      std::memcpy(&data[at], &half, 2);
    } else {
      // The magnitude is a multiple of 3 from 3 to 48, which leaves bit 7 free for the sign.
      data[at] = static_cast<std::uint8_t>((eighths(rng) * 3) | (eighths(rng) % 2 == 0 ? 0x80 : 0));
    }
  }
  tile.put(address, data);
}

// The caller's own instructions: one to three words a register and the call.
std::uint64_t caller_instructions(const std::vector<std::uint32_t>& registers, std::uint32_t target) {
  // Rebuilds the calling sequence at the caller's address and counts its words, one cycle for
  // each. run_row subtracts the count, so the sequence has to equal the one that tile.call
  // executes; a difference would shift the charge of the kernel. Three addresses of one setzi each
  // and the call make 3 + 1 = 4.
  zur_sim::device::testing::Code code{kKernelCaller};
  for (std::size_t i = 0; i < registers.size(); ++i) code.setzi(static_cast<std::uint32_t>(2 + i), registers[i]);
  code.call(target);
  return code.words.size();
}

// Both counts are for the kernel alone: the caller's instructions are already taken out of the
// charged one. The symbol is kept for the failure message.
struct Outcome {
  std::uint64_t charged = 0;
  std::uint64_t estimated = 0;
  std::string symbol;
};

// Builds, places and runs the row's kernel; a setup failure is a test failure
// that names the step.
std::optional<Outcome> run_row(const Row& row) {
  PlacedRun placed = place(row);
  auto graph = std::make_shared<lg::TileGraph>();
  // The graph gets a copy of the run, and Kernel{0} in the work list refers to it by index.
  // placed.run itself is still needed for the call and for the estimate.
  graph->kernel_runs = {placed.run};
  graph->tile_count = 1;
  low::LowProgram program;
  program.graph = graph;
  program.tiles.push_back(low::TileWorkList{{low::TileWork{low::TileWork::Kernel{0}}}, 0});
  zur_codegen::kernel::specialization::KernelInventory inventory;
  if (auto collected = inventory.collect(program, program.tiles[0]); !collected) {
    // ADD_FAILURE marks the test as failed without ending it, so the rows after this one still
    // run.
    ADD_FAILURE() << row.name << ": kernel planning refused the run: " << collected.error().message();
    return std::nullopt;
  }
  // The inventory is moved into the plan and must not be used after this line.
  auto plan = zur_codegen::kernel::build::KernelBuildPlan::from_inventory(std::move(inventory));
  if (!plan) {
    ADD_FAILURE() << row.name << ": build plan: " << plan.error().message();
    return std::nullopt;
  }
  // The call has to come from the same plan whose compilations are linked below; its symbol is
  // looked up in that image.
  auto step = zur_codegen::kernel::materialize_kernel_run(placed.run, placed.shards, placed.addresses, *plan, {});
  if (!step) {
    ADD_FAILURE() << row.name << ": materialising the call: " << step.error().message();
    return std::nullopt;
  }
  const auto& call = std::get<zur_codegen::tile::ComputeStep>(step->value);
  // place hands out plain numbers, so the materialised addresses are expected in absolute form.
  // For another alternative std::get throws std::bad_variant_access.
  auto absolute = [](const zur_codegen::tile::TileAddress& a) {
    return std::get<zur_codegen::tile::TileAddress::Absolute>(a.value).address;
  };
  // The order is output, operands, then argument words. caller_instructions numbers the registers
  // from 2 in this same order.
  std::vector<std::uint32_t> registers{absolute(call.output)};
  for (const auto& operand : call.operands) registers.push_back(absolute(operand));
  registers.insert(registers.end(), call.arguments.begin(), call.arguments.end());

  KernelTile tile(zur_sim::device::testing::link_kernels(plan->compilations));
  // Shard 0 is the main output and is left unfilled; extra outputs are filled like operands, as
  // they follow them in the list. The seed depends on the id, 20 for shard 1 and 37 for shard 2,
  // so operands of equal shape get different streams.
  for (std::uint32_t i = 1; i < placed.shards.size(); ++i) {
    fill(tile, placed.shards[i], placed.addresses.at(lg::BlockValueId{i}), 17 * i + 3);
  }
  const std::uint64_t cycles = tile.call(call.symbol, registers);
  // The cycles of a call that stopped midway are not the cost of the kernel, so they are not
  // compared.
  if (!tile.returned()) {
    ADD_FAILURE() << row.name << ": " << call.symbol << " did not return: "
                  << (tile.faults().empty() ? std::string("no fault") : tile.faults().back().reason);
    return std::nullopt;
  }
  // A memo of its own for each row keeps an estimate from being carried over from an earlier row.
  zur_codegen::estimate::program::KernelCycleMemo memo;
  return Outcome{cycles - caller_instructions(registers, tile.symbol(call.symbol)), memo.cycles(placed.run),
                 call.symbol};
}

// The defaults describe a 64 × 64 weight block accumulated in F16. inner and columns have to agree
// with the weight operand of the row: the F32 row passes 64 and 32 for its 64 × 32 weights, and
// has to spell out the arguments before them to reach the last one.
Spec gemm(layout::Precision multiply, op::GemmKernelMode mode = op::GemmKernelMode::Initialize,
          op::GemmWeightLoad weights = op::GemmWeightLoad::Standard, std::uint32_t inner = 64,
          std::uint32_t columns = 64, op::AccumulationPrecision accumulate = op::AccumulationPrecision::F16) {
  // The accumulation precision is the last parameter here but the second member of the aggregate,
  // so the two orders must not be mixed up.
  return Spec{Spec::Gemm{multiply, accumulate, mode, weights, inner, columns}};
}

Spec rearrange(const layout::ElementOrder& from, const layout::ElementOrder& to) {
  return Spec{Spec::Rearrange{layout_of(from), layout_of(to)}};
}

// A conversion between two orders of one F16 shard shape.
Row conversion(std::string name, const layout::ElementOrder& from, const layout::ElementOrder& to, Extents extents) {
  // Source and result share extents and precision, so the element order is the one thing that
  // changes. The orders go into both the kernel spec and the shard formats, and have to agree
  // there.
  return Row{std::move(name), rearrange(from, to), {{format(f16(), from), extents}}, {format(f16(), to), extents}};
}

Row cast(std::string name, layout::Precision from, layout::Precision to, Extents extents,
         const layout::ElementOrder& order = row_major()) {
  // Source and result share order and extents here. Casts that also change the order, or widen 48
  // columns to 64, are written out in full in the table.
  return Row{
      std::move(name), Spec{Spec::Cast{from, to}}, {{format(from, order), extents}}, {format(to, order), extents}};
}

// A family appears once for each form of interest. Layer norm, for instance, runs with 96, 20 and
// 18 columns: 96 is a multiple of 8, 20 of 4 but not of 8, and 18 of 2 but not of 4. A new kernel
// form needs a row here, as the test covers nothing beyond this table.
std::vector<Row> every_kernel() {
  using layout::AmpOrder;
  using op::GemmKernelMode;
  using op::GemmWeightLoad;
  const auto interleaved = layout::MemoryClass::Zur21Interleaved;
  const Operand left16{format(f16(), kLeft), dims({16, 64})};
  // The 64 rows match the 64 columns of left16, as a matrix product requires, and the 64 columns
  // make four blocks of 16.
  const Operand weights16{format(f16(), block(64, 16)), dims({64, 64})};
  const Operand f16_4x96{format(f16()), dims({4, 96})};
  const Operand f16_96{format(f16()), dims({96})};
  Spec::FlashAttention attention;
  attention.options.scale = zur_codegen::graph::AttentionScale{};

  // Input and output shapes of a row depend on each other, so change them together. The packed
  // GEMM output is 64 × 16 for a 16 × 64 result, the F8 left order widens 48 columns to 64,
  // softmax turns 64 columns into 64 + 16 = 80, and merge reads rows of 128 + 16 = 144.
  std::vector<Row> rows{
      // GEMM: multiply precision, weight load, mode, packed output.
      {"gemm f16", gemm(f16()), {left16, weights16}, {format(f16(), kLeft), dims({16, 64})}},
      {"gemm f16 accumulate",
       gemm(f16(), GemmKernelMode::Accumulate),
       {left16, weights16},
       {format(f16(), kLeft), dims({16, 64})}},
      {"gemm f16 interleaved",
       gemm(f16(), GemmKernelMode::Initialize, GemmWeightLoad::Interleaved),
       {left16, {format(f16(), block(64, 16), interleaved), dims({64, 64})}},
       {format(f16(), kLeft), dims({16, 64})}},
      {"gemm f16 packed output", gemm(f16()), {left16, weights16}, {format(f16(), block(64, 16)), dims({64, 16})}},
      {"gemm f16 packed output interleaved",
       gemm(f16(), GemmKernelMode::Initialize, GemmWeightLoad::Interleaved),
       {left16, {format(f16(), block(64, 16), interleaved), dims({64, 64})}},
       {format(f16(), block(64, 16)), dims({64, 16})}},
      {"gemm f8",
       gemm(f8(-2)),
       {{format(f8(), kLeft), dims({16, 64})}, {format(f8(), block(64, 16)), dims({64, 64})}},
       {format(f16(), kLeft), dims({16, 64})}},
      {"gemm f32",
       gemm(f32(), GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 32, op::AccumulationPrecision::F32),
       {{format(f32(), kLeft), dims({8, 64})}, {format(f32(), block(64, 16)), dims({64, 32})}},
       {format(f32(), amp(AmpOrder::Output)), dims({8, 32})}},

      // Element-wise and row kernels, with the widths where their forms change.
      {"gelu f16", Spec{Spec::Gelu{}}, {{format(f16()), dims({4, 64})}}, {format(f16()), dims({4, 64})}},
      {"gelu f16 odd groups", Spec{Spec::Gelu{}}, {{format(f16()), dims({1, 30})}}, {format(f16()), dims({1, 30})}},
      {"gelu f8", Spec{Spec::Gelu{}}, {{format(f16()), dims({4, 192})}}, {format(f8(1)), dims({4, 192})}},
      {"gelu f8 left order",
       Spec{Spec::Gelu{}},
       {{format(f16()), dims({4, 48})}},
       {format(f8(1), kLeft), dims({4, 64})}},
      {"bias gelu",
       Spec{Spec::BiasGelu{}},
       {{format(f16()), dims({4, 64})}, {format(f16()), dims({64})}},
       {format(f16()), dims({4, 64})}},
      {"layer norm aligned", Spec{Spec::LayerNorm{}}, {f16_4x96, f16_96, f16_96}, f16_4x96},
      {"layer norm quads",
       Spec{Spec::LayerNorm{}},
       {{format(f16()), dims({4, 20})}, {format(f16()), dims({20})}, {format(f16()), dims({20})}},
       {format(f16()), dims({4, 20})}},
      {"layer norm pairs",
       Spec{Spec::LayerNorm{}},
       {{format(f16()), dims({4, 18})}, {format(f16()), dims({18})}, {format(f16()), dims({18})}},
       {format(f16()), dims({4, 18})}},
      {"add layer norm", Spec{Spec::AddLayerNorm{}}, {f16_4x96, f16_4x96, f16_96, f16_96}, f16_4x96},
      {"layer norm f8", Spec{Spec::LayerNorm{}}, {f16_4x96, f16_96, f16_96}, {format(f8(-1)), dims({4, 96})}},
      {"layer norm f8 left order",
       Spec{Spec::LayerNorm{}},
       {{format(f16()), dims({4, 48})}, {format(f16()), dims({48})}, {format(f16()), dims({48})}},
       {format(f8(-1), kLeft), dims({4, 64})}},
      {"layer norm moments", Spec{Spec::LayerNormMoments{}}, {f16_4x96}, {format(f32()), dims({4, 2})}},
      {"layer norm moments narrow",
       Spec{Spec::LayerNormMoments{}},
       {{format(f16()), dims({4, 20})}},
       {format(f32()), dims({4, 2})}},
      {"add layer norm moments",
       Spec{Spec::AddLayerNormMoments{}},
       {f16_4x96, f16_4x96},
       {format(f32()), dims({4, 2})},
       {f16_4x96}},
      {"layer norm apply",
       Spec{Spec::LayerNormApply{2}},
       {f16_4x96, f16_96, f16_96, {format(f32()), dims({4, 4})}},
       f16_4x96},
      {"layer norm apply narrow",
       Spec{Spec::LayerNormApply{1}},
       {{format(f16()), dims({4, 20})},
        {format(f16()), dims({20})},
        {format(f16()), dims({20})},
        {format(f32()), dims({4, 2})}},
       {format(f16()), dims({4, 20})}},
      {"reduce sum",
       Spec{Spec::ReductionSum{3}},
       {{format(f16()), dims({64})}, {format(f16()), dims({2, 64})}},
       {format(f16()), dims({64})}},
      {"add", Spec{Spec::Add{}}, {f16_4x96, f16_4x96}, f16_4x96},
      {"add broadcast row", Spec{Spec::Add{}}, {f16_4x96, f16_96}, f16_4x96},
      {"add odd count",
       Spec{Spec::Add{}},
       {{format(f16()), dims({1, 30})}, {format(f16()), dims({1, 30})}},
       {format(f16()), dims({1, 30})}},

      // Casts of every pair with a device kernel, F16 into FP8 by written order.
      cast("cast f32 f16", f32(), f16(), dims({4, 64})),
      cast("cast f8 f8", f8(1), f8(-1), dims({4, 64})),
      cast("cast f8 f16", f8(2), f16(), dims({4, 64})),
      cast("cast f8 f32", f8(), f32(), dims({4, 64})),
      cast("cast f32 f8", f32(), f8(1), dims({4, 64})),
      cast("cast f16 f8 row-major", f16(), f8(1), dims({4, 64})),
      {"cast f16 f8 left order",
       Spec{Spec::Cast{f16(), f8()}},
       {{format(f16(), kLeft), dims({16, 48})}},
       {format(f8(), kLeft), dims({16, 64})}},
      {"cast f16 f8 row-major into left order",
       Spec{Spec::Cast{f16(), f8()}},
       {{format(f16()), dims({16, 28})}},
       {format(f8(), kLeft), dims({16, 32})}},
      {"cast f16 f8 one padded row into left order",
       Spec{Spec::Cast{f16(), f8()}},
       {{format(f16()), padded({{1, 1}, {30, 32}})}},
       {format(f8(), kLeft), dims({1, 32})}},
      {"cast f16 f8 one padded matrix row into left order",
       Spec{Spec::Cast{f16(), f8()}},
       {{format(f16()), padded({{0, 1}, {32, 32}})}},
       {format(f8(), kLeft), dims({1, 32})}},
      cast("cast f16 f8 transposed left", f16(), f8(), dims({32, 32}), amp(AmpOrder::TransposedLeft)),
      cast("cast f16 f8 transposed right", f16(), f8(), dims({64, 16}), amp(AmpOrder::TransposedRight)),
      cast("cast f16 f8 output order", f16(), f8(), dims({16, 16}), amp(AmpOrder::Output)),
      cast("cast f16 f8 block-major", f16(), f8(), dims({64, 64}), block(64, 16)),

      // Rearrangements out of row-major order: the assembly routines and the worklets.
      conversion("rearrange left order", row_major(), kLeft, dims({128, 64})),
      conversion("rearrange left order odd columns", row_major(), kLeft, padded({{20, 20}, {31, 32}})),
      conversion("rearrange left order batch", row_major(), kLeft, padded({{3, 3}, {10, 16}, {24, 32}})),
      conversion("rearrange transposed right", row_major(), amp(AmpOrder::TransposedRight), dims({64, 16})),
      conversion("rearrange transposed right padded", row_major(), amp(AmpOrder::TransposedRight),
                 padded({{2, 2}, {10, 64}, {20, 32}})),
      conversion("rearrange block-major panel", row_major(), block(768, 16), dims({768, 16})),
      conversion("rearrange block-major", row_major(), block(64, 16), dims({64, 48})),
      conversion("rearrange block-major padded", row_major(), block(64, 16), padded({{2, 2}, {50, 64}, {30, 32}})),
      conversion("rearrange block-major rows past a block", row_major(), block(64, 16), dims({128, 32})),
      conversion("rearrange block-major wide blocks", row_major(), block(32, 32), dims({32, 64})),

      // Unpacks into row-major order.
      conversion("unpack output order", amp(AmpOrder::Output), row_major(), dims({2, 16, 32})),
      conversion("unpack transposed left", amp(AmpOrder::TransposedLeft), row_major(), dims({32, 32})),
      conversion("unpack block-major", block(64, 16), row_major(), dims({64, 32})),
      conversion("unpack transposed block-major", block(64, 16, true), row_major(), dims({32, 64})),

      // Attention.
      {"flash attention",
       Spec{attention},
       {{format(f16()), dims({2, 64, 64})}, {format(f16()), dims({2, 64, 64})}, {format(f16()), dims({2, 64, 64})}},
       {format(f32()), dims({2, 64, 64})}},
      {"softmax",
       Spec{Spec::AttentionSoftmax{64, 40, 64}},
       {{format(f16()), dims({16, 64})}},
       {format(f16()), dims({16, 80})}},
      {"softmax split rows",
       Spec{Spec::AttentionSoftmax{64, 128, 128}},
       {{format(f16()), dims({1, 128})}},
       {format(f16()), dims({1, 144})}},
      {"softmax whole rows",
       Spec{Spec::AttentionSoftmax{64, 128, 128}},
       {{format(f16()), dims({12, 128})}},
       {format(f16()), dims({12, 144})}},
      {"merge f32 initial",
       Spec{Spec::AttentionMerge{64, 64, 128, true, false}},
       {{format(f16()), dims({64, 64})}, {format(f16()), dims({64, 144})}},
       {format(f32()), dims({64, 66})}},
      {"merge f32 final",
       Spec{Spec::AttentionMerge{64, 64, 128, false, true}},
       {{format(f16()), dims({64, 64})}, {format(f16()), dims({64, 144})}},
       {format(f32()), dims({64, 66})}},
      {"merge f16 final",
       Spec{Spec::AttentionMerge{40, 64, 128, false, true}},
       {{format(f16()), dims({64, 64})}, {format(f16()), dims({64, 144})}, {format(f32()), dims({64, 66})}},
       {format(f16()), dims({64, 64})}},
  };
  return rows;
}

// Rows are independent of each other: run_row links an image and creates a tile for each, so their
// order in the table does not matter.
TEST(KernelEstimateAgreement, EveryPlannedKernelIsChargedItsEstimate) {
  for (const Row& row : every_kernel()) {
    SCOPED_TRACE(row.name);
    const auto outcome = run_row(row);
    // run_row has already recorded why there is no outcome, together with the name of the row.
    if (!outcome) continue;
    // The counts must be equal to the cycle, with no tolerance. EXPECT lets the loop go on, so one
    // differing family does not hide the others.
    EXPECT_EQ(outcome->charged, outcome->estimated) << row.name << " (" << outcome->symbol << ")";
  }
}

}  // namespace kernel_estimate_agreement_test
