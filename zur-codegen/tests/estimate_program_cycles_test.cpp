// Cycle estimates of tile programs: supersteps between exchange phases, copy
// and kernel prices, repeats folded as if unrolled (checked against the
// unrolled program on random nested regions), default and scheduled phase
// prices, and the phase estimate of a list not yet in the graph.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "low_graph_test_support.hpp"
#include "tile_estimate_test_support.hpp"
#include "zur-codegen/estimate/program/exchange_phase_estimate.hpp"
#include "zur-codegen/estimate/program/kernel_cycle_memo.hpp"
#include "zur-codegen/estimate/program/local_copy_cycles.hpp"
#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/estimate/program/scheduled_program_cycles.hpp"

namespace estimate_program_cycles_test {

namespace {

using namespace tile_estimate_test;
using zur_codegen::estimate::program::ProgramCycles;
namespace program = zur_codegen::estimate::program;

// Without a list the phases get their default prices; otherwise the list holds one price per phase
// of the graph. The graph is checked first, so that a malformed fixture is reported as such. A
// failed estimate is recorded and then read as zero cycles, which lets the calling test run on.
ProgramCycles cycles_of(const lg::TileGraph& graph, std::optional<std::vector<std::uint64_t>> phases) {
  EXPECT_TRUE(lg::check_tile_graph(graph).empty());
  // The span only views the vector, which is this function's own parameter and so outlives the
  // call below.
  std::optional<std::span<const std::uint64_t>> list;
  if (phases) list = std::span<const std::uint64_t>(*phases);
  auto result = program::program_cycles(graph, list);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(ProgramCycles{});
}

// A graph of `tiles` tiles with one shard per tile and `phases` empty phases
// not yet in the body.
GraphBuilder with_phases(std::uint16_t tiles, std::uint32_t phases) {
  GraphBuilder b(tiles);
  // Shard t lives on tile t, so tests can name a tile's shard by the tile's number.
  for (std::uint16_t t = 0; t < tiles; ++t) b.shard(t, format(f16()), whole({64}));
  for (std::uint32_t p = 0; p < phases; ++p) {
    // The id equals the position in the list, which lets exchange_op name a phase by plain number.
    b.graph.exchange_phases.push_back(lg::ExchangePhase{{}, {}, lg::ExchangePhaseId{p}});
  }
  return b;
}

// The body refers to a phase by id, so one phase can run several times, as it does inside a
// repeat.
lg::BlockOperation exchange_op(std::uint32_t phase) {
  return {lg::BlockOperation::Exchange{lg::ExchangePhaseId{phase}}};
}

// A contiguous copy costs its bytes divided by 8, rounded up, plus 288: 65 bytes give 9 + 288 =
// 297, and even an empty copy pays the 288. For strided rows the middle factor steps from 1 to 2
// between six and seven rows. The two seven-row cases differ only in their strides and must both
// give 420.
TEST(LocalCopyCycles, ContiguousBytesAndStridedRowsWhateverTheStrides) {
  struct Case {
    zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy;
    std::uint64_t cycles;
  };
  const std::vector<Case> cases = {
      {contiguous_copy(64), 296},
      {contiguous_copy(65), 297},
      {contiguous_copy(0), 288},
      {strided_copy(7, 8, 8, 8), 6 * 2 * 11 + 288},
      {strided_copy(7, 8, 100, 4096), 420},
      {strided_copy(6, 9, 16, 16), 6 * 1 * 17 + 288},
  };
  for (const Case& c : cases) EXPECT_EQ(program::local_copy_cycles(c.copy), c.cycles);
}

TEST(ProgramCycles, TilesWorkInSuperstepsBetweenPhases) {
  // Without phases: the busiest tile.
  GraphBuilder alone = with_phases(2, 0);
  alone.copy(0, contiguous_copy(64));                           // 296
  alone.kernel(0, fill_zero(whole_view(alone.graph, {0}), 0));  // 11
  alone.copy(1, strided_copy(7, 8, 8, 8));                      // 420
  // Tile 0 needs 296 + 11 = 307 cycles and tile 1 needs 420. They work side by side, so the larger
  // figure counts and not the sum.
  EXPECT_EQ(cycles_of(alone.graph, std::nullopt), (ProgramCycles{420, 0}));

  // Phases are barriers: x + 100 + y + 100.
  GraphBuilder stepped = with_phases(2, 2);
  stepped.copy(0, contiguous_copy(64));
  stepped.graph.body.operations.push_back(exchange_op(0));
  stepped.copy(1, strided_copy(7, 8, 8, 8));
  stepped.graph.body.operations.push_back(exchange_op(1));
  // This makes 816 cycles. Taking the busiest tile over the whole program instead would give only
  // 420 + 200 = 620, because it would let tile 1 work while tile 0 is still before the first
  // barrier.
  EXPECT_EQ(cycles_of(stepped.graph, std::vector<std::uint64_t>{100, 100}), (ProgramCycles{296 + 200 + 420, 200}));
}

// No phase separates the end of one iteration from the start of the next, so the tail kernel and
// the following head kernel share a superstep. Here both run on tile 0 and add up to 32; on
// different tiles only the larger of the two would count, so iterations cannot in general be
// priced alone and multiplied.
TEST(ProgramCycles, RepeatsCountAsTheirUnrolledBody) {
  // [kernel 11, phase 100, kernel 21] three times on tile 0:
  // 11 + (100 + 2 × (100 + 32)) + 21, and three phases.
  GraphBuilder b = with_phases(2, 1);
  const auto first = whole_view(b.graph, {0});
  b.graph.kernel_runs = {fill_zero(first, 0), fill_zero(first, 480)};
  const std::vector<lg::BlockOperation> body = {low_test::kernel(0, 0), exchange_op(0), low_test::kernel(0, 1)};
  b.graph.body.operations = {low_test::repeat(low_test::empty_bindings(2), body, 3)};
  EXPECT_EQ(cycles_of(b.graph, std::vector<std::uint64_t>{100}), (ProgramCycles{396, 300}));

  b.graph.body.operations.clear();
  // The same three iterations written out by hand must give the same price.
  for (int i = 0; i < 3; ++i) b.graph.body.operations.insert(b.graph.body.operations.end(), body.begin(), body.end());
  EXPECT_EQ(cycles_of(b.graph, std::vector<std::uint64_t>{100}), (ProgramCycles{396, 300}));

  // No iterations add nothing; a body without phases multiplies each tile's work.
  b.graph.body.operations = {low_test::kernel(1, 1), low_test::repeat(low_test::empty_bindings(2), body, 0)};
  // The 21 cycles are the kernel on tile 1 alone. The skipped body contributes neither its kernels
  // nor its phase.
  EXPECT_EQ(cycles_of(b.graph, std::vector<std::uint64_t>{100}), (ProgramCycles{21, 0}));
  b.graph.body.operations = {
      low_test::repeat(low_test::empty_bindings(2), {low_test::kernel(0, 0), low_test::kernel(1, 1)}, 4)};
  // Tile 0 does 4 × 11 = 44 cycles and tile 1 does 4 × 21 = 84, all within one superstep.
  EXPECT_EQ(cycles_of(b.graph, std::vector<std::uint64_t>{100}), (ProgramCycles{84, 0}));
}

// Nested repeats on random regions price exactly as their unrolled bodies.
TEST(ProgramCycles, RandomNestedRepeatsMatchTheUnrolledProgram) {
  // The fixed seed gives a build the same programs on each run, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(4107);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  constexpr std::uint16_t kTiles = 3;
  // The phase priced at zero still matters: it adds no cycles of its own but splits the work
  // around it into two supersteps.
  const std::vector<std::uint64_t> phases = {100, 7, 0};

  // Builds up to five random operations. Repeats are offered only at depths 0 and 1, which ends
  // the recursion and keeps unrolled programs small: at most 5 operations at depth 2, 5 × 3 × 5 =
  // 75 at depth 1 and 5 × 3 × 75 = 1,125 at the top.
  std::function<std::vector<lg::BlockOperation>(int)> region = [&](int depth) {
    std::vector<lg::BlockOperation> ops;
    const std::uint32_t length = pick(0, 5);
    for (std::uint32_t i = 0; i < length; ++i) {
      switch (pick(0, depth < 2 ? 3 : 2)) {
        case 0:
          ops.push_back(exchange_op(pick(0, 2)));
          break;
        case 1:
          // The picked index must stay within the three copies that each trial sets up. The same
          // holds for the two kernel runs and the three phases.
          ops.push_back(low_test::copy_op(static_cast<std::uint16_t>(pick(0, kTiles - 1)), pick(0, 2)));
          break;
        case 2:
          ops.push_back(low_test::kernel(static_cast<std::uint16_t>(pick(0, kTiles - 1)), pick(0, 1)));
          break;
        default:
          ops.push_back(low_test::repeat(low_test::empty_bindings(kTiles), region(depth + 1), pick(0, 3)));
      }
    }
    return ops;
  };
  // Appends the operations in program order and replaces each repeat by count copies of its body,
  // nested ones included, so the output holds no repeat. A count of zero appends nothing.
  std::function<void(const std::vector<lg::BlockOperation>&, std::vector<lg::BlockOperation>&)> unroll =
      [&](const std::vector<lg::BlockOperation>& ops, std::vector<lg::BlockOperation>& out) {
        for (const lg::BlockOperation& op : ops) {
          const auto* repeat = std::get_if<lg::BlockOperation::Repeat>(&op.value);
          if (repeat == nullptr) {
            out.push_back(op);
            continue;
          }
          for (std::uint32_t i = 0; i < repeat->repeat->count; ++i) unroll(repeat->repeat->body.operations, out);
        }
      };

  for (int trial = 0; trial < 300; ++trial) {
    GraphBuilder b = with_phases(kTiles, 3);
    b.graph.copies = {contiguous_copy(pick(0, 4000)), strided_copy(pick(1, 20), pick(1, 100), 256, 256),
                      contiguous_copy(pick(0, 100))};
    b.graph.kernel_runs = {fill_zero(whole_view(b.graph, {0}), pick(0, 5000)),
                           fill_zero(whole_view(b.graph, {1}), pick(0, 5000))};
    b.graph.body.operations = region(0);
    // The folded price has to be taken first, because the body is overwritten with the flat one
    // further down. Copies, kernel runs and phases stay the same for both prices.
    const ProgramCycles folded = cycles_of(b.graph, phases);
    // A separate vector is needed, as unroll reads the graph's body while it appends.
    std::vector<lg::BlockOperation> flat;
    unroll(b.graph.body.operations, flat);
    b.graph.body.operations = std::move(flat);
    EXPECT_EQ(folded, cycles_of(b.graph, phases)) << trial;
  }
}

// computed() counts the prices worked out so far, so it stays put when a lookup is answered from
// memory. Tile and start coordinates must not affect the match, while the view widths and the
// presence of an operand view must.
TEST(KernelCycleMemo, PricesOncePerDescriptionAndWidths) {
  GraphBuilder b(2);
  const auto in = b.shard(0, format(f16()), box({{0, 4}, {0, 16}}));
  const auto out = b.shard(0, format(f16()), box({{0, 4}, {0, 16}}));
  const auto shifted_in = b.shard(1, format(f16()), box({{4, 8}, {16, 32}}));
  const auto shifted_out = b.shard(1, format(f16()), box({{4, 8}, {16, 32}}));
  const auto wide = b.shard(1, format(f16()), box({{4, 8}, {16, 64}}));

  lg::KernelRun run = low_test::gelu_run(0, 0);
  run.operands = {lg::KernelOperand{{whole_view(b.graph, in)}}};
  run.output = whole_view(b.graph, out);
  lg::KernelRun moved = run;  // same description, other starts
  moved.operands = {lg::KernelOperand{{whole_view(b.graph, shifted_in)}}};
  moved.output = whole_view(b.graph, shifted_out);
  lg::KernelRun viewless = run;
  // The operand is still there but has no views, which is a different case from having no operand.
  viewless.operands = {lg::KernelOperand{{}}};
  lg::KernelRun wider = run;
  // The output is now 4 × 48 instead of 4 × 16, so both the match and the price have to change.
  wider.output = whole_view(b.graph, wide);

  program::KernelCycleMemo memo;
  const std::uint64_t first = memo.cycles(run);
  EXPECT_EQ(memo.cycles(moved), first);
  EXPECT_EQ(memo.computed(), 1u);
  memo.cycles(viewless);
  EXPECT_EQ(memo.computed(), 2u);
  EXPECT_NE(memo.cycles(wider), first);
  EXPECT_EQ(memo.computed(), 3u);
  // The run without an operand view is now priced; one with a view still matches the first.
  EXPECT_EQ(memo.cycles(moved), first);
  EXPECT_EQ(memo.computed(), 3u);
}

// A phase costs the larger of two figures: the busiest endpoint's bytes / 4 + 600, or 160 per
// chunk. The first transfer gives 850 against 160. The second gives 800 / 4 + 600 = 800 against
// 100 × 160 = 16,000, because its target takes only 4 of 8 columns and each row becomes a chunk.
// The empty phase adds nothing.
TEST(PhaseCycles, BusiestEndpointOrChunksByDefault) {
  GraphBuilder b(4);
  const auto source = b.shard(0, format(f16()), whole({500}));  // 1,000 bytes, one chunk
  const auto target = b.shard(2, format(f16()), whole({500}));
  const auto rows = b.shard(1, format(f16()), whole({100, 4}));     // 800 contiguous bytes
  const auto columns = b.shard(3, format(f16()), whole({100, 8}));  // written as 100 rows of 8 bytes
  b.phase({});
  b.phase({transfer(whole_view(b.graph, source), {whole_view(b.graph, target)})});
  b.phase({transfer(whole_view(b.graph, rows), {lg::ShardView{columns, box({{0, 100}, {0, 4}})}})});
  // 1,000 / 4 + 600; then 160 cycles for each of 100 chunks.
  EXPECT_EQ(cycles_of(b.graph, std::nullopt), (ProgramCycles{850 + 16'000, 850 + 16'000}));

  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto empty = program::exchange_phase_estimate(b.graph, {}, analysis);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->cycles, 0u);
  // Even with nothing to send, each of the four tiles has a table of 8 bytes.
  EXPECT_EQ(empty->table_bytes, (std::vector<std::uint64_t>{8, 8, 8, 8}));
}

TEST(PhaseCycles, FailuresOfTheGeometryEndTheEstimate) {
  GraphBuilder b(2);
  const auto source = b.shard(0, format(f16()), whole({8}));
  const auto target = b.shard(1, format(f16()), whole({4}));
  b.phase({transfer(whole_view(b.graph, source), {whole_view(b.graph, target)})});
  // Called directly, since cycles_of treats a missing result as a test failure. Eight elements are
  // sent to a view of four, and the geometry's message must arrive unchanged.
  auto result = program::program_cycles(b.graph, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid tensor storage view: view extents are not a valid subset of the shard");
}

TEST(ExchangePhaseEstimate, PricesAListThatIsNotYetAPhase) {
  GraphBuilder b(4);
  const auto source = b.shard(0, format(f16()), whole({50}));  // 100 bytes
  const auto target = b.shard(3, format(f16()), whole({50}));
  const std::vector<lg::LogicalExchange> list = {transfer(whole_view(b.graph, source), {whole_view(b.graph, target)})};
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto estimate = program::exchange_phase_estimate(b.graph, list, analysis);
  ASSERT_TRUE(estimate.has_value());
  // 100 bytes / 4 + 600 = 625, which exceeds the 160 for the single chunk.
  EXPECT_EQ(estimate->cycles, 25u + 600u);
  // The sender: 8 + one chunk; the receiver: 8 + one chunk + a fresh address, to 24.
  EXPECT_EQ(estimate->table_bytes, (std::vector<std::uint64_t>{16, 8, 8, 24}));
  // The graph only supplies the shards; pricing a list must not add it as a phase.
  EXPECT_TRUE(b.graph.exchange_phases.empty());
}

// A record unrelated to LoweredPhaseLength, used to show that the overload with a projection
// accepts a caller's own type.
struct FakeLoweredPhase {
  lg::ExchangePhaseId phase;
  std::uint32_t horizon;
};

// Each lowered phase costs its length plus 600 on entry, so one phase of 1,000 gives 1,600 while
// the other two add nothing. The body holds no other work, so total and exchange cycles agree.
TEST(ScheduledProgramCycles, ScheduledLengthsPlusEntryAndZeroForUnlowered) {
  GraphBuilder b = with_phases(2, 0);
  for (int i = 0; i < 3; ++i) b.phase({});
  const std::vector<program::LoweredPhaseLength> lowered = {{lg::ExchangePhaseId{1}, 1000}};
  EXPECT_TRUE(lg::check_tile_graph(b.graph).empty());
  auto direct = program::scheduled_program_cycles(b.graph, std::span<const program::LoweredPhaseLength>(lowered));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, (ProgramCycles{1600, 1600}));

  // Listed out of phase order, with phase 1 left out: 5 + 10 + 2 × 600 = 1,215.
  const std::vector<FakeLoweredPhase> phases = {{lg::ExchangePhaseId{2}, 5}, {lg::ExchangePhaseId{0}, 10}};
  auto projected = program::scheduled_program_cycles(b.graph, phases, [](const FakeLoweredPhase& p) {
    return program::LoweredPhaseLength{p.phase, p.horizon};
  });
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(*projected, (ProgramCycles{1215, 1215}));
}

}  // namespace

}  // namespace estimate_program_cycles_test
