// The host transfer plan of the placed smoke programs on all 1,472 physical
// tiles, checked against what the bindings and the request-tile rule say
// independently of the planner: every binding byte moves exactly once, every
// tile runs one call per phase, active exactly when it moves data or issues
// a request, and everything it loads lies where it may.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tests/host_test_bindings.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace {

using zur_codegen::host::HostPackagePlan;
using zur_codegen::host::HostPhaseCall;
using zur_package::Binding;
using zur_package::HostSlice;
using zur_package::Segment;

constexpr std::uint16_t kPhysicalTiles = 1472;
// Each tile has its idle program at the very start of the code area, and inactive phase calls
// point to it.
constexpr std::uint32_t kIdleProgram = zur_package::CODE_BASE;

// The bindings stay beside the plan because the checks derive their expected values from them and
// not from the planner.
struct SmokeHostPlan {
  host_test::TestBindings bindings;
  HostPackagePlan plan;
};

// Builds each plan once per workload and tile count and hands out the cached one. The reference
// stays valid while other plans are added, since a std::map does not move its entries on
// insertion.
const SmokeHostPlan& smoke_host_plan(exchange_smoke::Workload which, std::uint16_t tiles) {
  static std::map<std::pair<exchange_smoke::Workload, std::uint16_t>, SmokeHostPlan> built;
  auto& entry = built[{which, tiles}];
  // An empty program list marks an entry that is not built. A failed plan leaves it that way, so
  // the caller has to check programs before using the result.
  if (entry.plan.programs.empty()) {
    const auto& placed = exchange_smoke::placed(which, tiles);
    const std::vector<std::uint16_t> physical = zur_codegen::package::z600_tile_order(tiles);
    entry.bindings = host_test::test_bindings(placed.program, placed.placement, physical);
    // The planner takes one list of ranges per physical tile, so tiles outside the placement get
    // the host data range as well.
    const std::vector<std::vector<zur_codegen::memory::AddressRange>> ranges(
        kPhysicalTiles, {{zur_package::HOST_DATA_RANGE.start, zur_package::HOST_DATA_RANGE.end}});
    auto plan = zur_codegen::host::plan(entry.bindings.weights, entry.bindings.inputs, entry.bindings.outputs,
                                        kPhysicalTiles, zur_package::CODE_BASE, ranges);
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
    if (plan) entry.plan = std::move(*plan);
  }
  return entry;
}

// (host offset, length, tile address) of every byte run a list must move,
// with the bindings laid back to back as the host sees them.
using ByteRun = std::tuple<std::uint64_t, std::uint64_t>;
// A binding occupies the host space up to its furthest slice end, and the next one starts there.
// With slices ending at 40 and 100, the following binding starts at 100.
std::vector<ByteRun> bound_runs(const std::vector<Binding>& bindings) {
  std::vector<ByteRun> runs;
  std::uint64_t start = 0;
  for (const Binding& b : bindings) {
    std::uint64_t end = start;
    for (const auto& s : b.slices) {
      // An empty slice produces no run but still counts towards the binding's end on the next
      // line.
      if (s.length > 0) runs.emplace_back(start + s.host_offset, s.length);
      end = std::max(end, start + s.host_offset + s.length);
    }
    start = end;
  }
  std::ranges::sort(runs);
  return runs;
}

// The host slices merged back into runs where they continue each other.
std::vector<ByteRun> moved_runs(const std::vector<HostSlice>& slices) {
  std::vector<ByteRun> pieces;
  for (const HostSlice& s : slices) {
    // Chunk data lies in host page 1, in windows of 4,096 bytes that start on multiples of 4,096.
    // Later checks divide the page offset by 4,096 to find the window, which depends on this.
    EXPECT_EQ(s.page, 1u);
    EXPECT_GT(s.length, 0u);
    EXPECT_LE(s.length, 4096u);
    EXPECT_EQ(s.page_offset % 4096, 0u);
    pieces.emplace_back(s.host_offset, s.length);
  }
  // Slices arrive in round order, so they must be sorted by host offset before neighbours can be
  // joined.
  std::ranges::sort(pieces);
  std::vector<ByteRun> runs;
  for (const auto& [offset, length] : pieces) {
    // Only an exact continuation is joined. A chunk moved twice starts a new run and a skipped one
    // leaves a gap, so either makes the result differ from the bound runs.
    if (!runs.empty() && std::get<0>(runs.back()) + std::get<1>(runs.back()) == offset) {
      std::get<1>(runs.back()) += length;
    } else {
      runs.emplace_back(offset, length);
    }
  }
  return runs;
}

// Brings the expected runs to the same form as moved_runs, so that chunk and slice borders do not
// matter: (0, 64) and (64, 32) become (0, 96). The input must already be sorted, as bound_runs
// leaves it.
std::vector<ByteRun> merged(std::vector<ByteRun> runs) {
  std::vector<ByteRun> out;
  for (const auto& [offset, length] : runs) {
    if (!out.empty() && std::get<0>(out.back()) + std::get<1>(out.back()) == offset) {
      std::get<1>(out.back()) += length;
    } else {
      out.emplace_back(offset, length);
    }
  }
  return out;
}

// Per phase of a list, the set of windows (page offset / 4,096) that move a chunk.
std::vector<std::set<std::uint64_t>> phase_windows(const std::vector<HostSlice>& slices,
                                                   const std::vector<std::uint32_t>& ends) {
  std::vector<std::set<std::uint64_t>> phases;
  std::uint32_t begin = 0;
  // The ends are running totals, each one past the last slice of its phase: {2, 3, 4} means slices
  // 0 and 1, then 2, then 3. An end equal to begin would be an empty phase, which is not allowed.
  for (const std::uint32_t end : ends) {
    EXPECT_GT(end, begin);
    std::set<std::uint64_t> windows;
    for (std::uint32_t i = begin; i < end; ++i) {
      EXPECT_TRUE(windows.insert(slices[i].page_offset / 4096).second) << "a tile twice in one phase";
    }
    phases.push_back(std::move(windows));
    begin = end;
  }
  // The last phase must reach the end of the list, or some slices would belong to no phase. An
  // empty list passes with no ends.
  EXPECT_EQ(begin, slices.size());
  return phases;
}

// Reads little-endian word i, for which the segment must hold at least 4 * i + 4 bytes. The top
// byte is widened to unsigned first, because shifting a promoted byte of 0x80 or more by 24 would
// reach the sign bit of an int.
std::uint32_t word_at(const Segment& s, std::size_t i) {
  return s.data[4 * i] | s.data[4 * i + 1] << 8 | s.data[4 * i + 2] << 16 |
         static_cast<std::uint32_t>(s.data[4 * i + 3]) << 24;
}

// Size checks come first and are fatal, since the code below indexes by tile and phase. A fatal
// check ends only this function, which must return void for that reason.
void check_smoke_plan(const SmokeHostPlan& smoke) {
  const HostPackagePlan& plan = smoke.plan;
  ASSERT_EQ(plan.programs.size(), kPhysicalTiles);
  ASSERT_EQ(plan.segments.size(), kPhysicalTiles);
  EXPECT_EQ(plan.staging_address, 0x50180u);
  EXPECT_EQ(plan.exchange.initial_mark, 23u);
  EXPECT_EQ(plan.exchange.attached_pages, (std::vector<std::uint32_t>{0, 1}));

  const auto& calls = plan.exchange.calls;
  const bool has_weights = !smoke.bindings.weights.empty();
  // A call for the weights exists only when there are weight bindings, and it comes first. The
  // call named run is last in either case, so back() finds it.
  ASSERT_EQ(calls.size(), has_weights ? 2u : 1u);
  const zur_package::HostCall& run = calls.back();
  EXPECT_EQ(run.name, "run");

  // Every bound byte moves exactly once, in chunks of at most 4,096 bytes.
  std::vector<HostSlice> weight_slices = has_weights ? calls.front().inputs : std::vector<HostSlice>{};
  EXPECT_EQ(merged(bound_runs(smoke.bindings.weights)), moved_runs(weight_slices));
  EXPECT_EQ(merged(bound_runs(smoke.bindings.inputs)), moved_runs(run.inputs));
  EXPECT_EQ(merged(bound_runs(smoke.bindings.outputs)), moved_runs(run.outputs));

  // Windows: the tiles with chunks, in ascending physical id.
  std::set<std::uint32_t> windowed;
  // The three lists share one numbering of windows, so a tile that only sends outputs has a window
  // too.
  for (const auto* list : {&smoke.bindings.weights, &smoke.bindings.inputs, &smoke.bindings.outputs}) {
    for (const Binding& b : *list) {
      for (const auto& s : b.slices) {
        if (s.length > 0) windowed.insert(s.tile);
      }
    }
  }
  // The set is ordered, so the position in this vector is the window number: with tiles 3 and 5,
  // window 0 belongs to tile 3 and window 1 to tile 5.
  const std::vector<std::uint32_t> tile_of_window(windowed.begin(), windowed.end());
  // Page 1 keeps the size of one window even if nothing moves.
  EXPECT_EQ(plan.exchange.pages,
            (std::vector<zur_package::HostPage>{{0, 4096}, {1, 4096 * std::max<std::uint64_t>(windowed.size(), 1)}}));

  const std::vector<std::set<std::uint64_t>> weight_phases =
      has_weights ? phase_windows(calls.front().inputs, calls.front().input_batch_ends)
                  : std::vector<std::set<std::uint64_t>>{};
  const auto input_phases = phase_windows(run.inputs, run.input_batch_ends);
  const auto output_phases = phase_windows(run.outputs, run.output_batch_ends);
  if (has_weights) {
    EXPECT_EQ(calls.front().mark_count, 2 * weight_phases.size());
  }
  const std::size_t run_phases = input_phases.size() + output_phases.size();
  // Input and output phases are counted together: three of them give 2 * 3 - 1 = 5 marks. Zero is
  // handled apart because the unsigned subtraction would wrap.
  EXPECT_EQ(run.mark_count, run_phases == 0 ? 0 : 2 * run_phases - 1);

  std::uint32_t most_data = 0;
  // Gathers the highest code end over all tiles, to be compared with the plan's single code_end
  // after the loop.
  std::uint32_t last_code = zur_package::CODE_BASE;
  for (std::uint16_t tile = 0; tile < kPhysicalTiles; ++tile) {
    const auto& program = plan.programs[tile];
    const auto& segments = plan.segments[tile];
    // A tile has one call for each phase, also for those in which it idles, so its lists are as
    // long as the phase lists.
    ASSERT_EQ(program.weights.size(), weight_phases.size()) << tile;
    ASSERT_EQ(program.inputs.size(), input_phases.size()) << tile;
    ASSERT_EQ(program.outputs.size(), output_phases.size()) << tile;
    ASSERT_FALSE(segments.empty()) << tile;
    EXPECT_EQ(segments.front().address, kIdleProgram);

    // Lets the control and descriptor addresses found below be followed to the segments that hold
    // them.
    std::map<std::uint32_t, const Segment*> by_address;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const Segment& s : segments) {
      EXPECT_EQ(s.memory_size, s.data.size());
      by_address[s.address] = &s;
      spans.emplace_back(s.address, s.address + s.memory_size);
      // Segments with flags 5 are held to the code limits: 8-byte alignment and an end within
      // code_end. The others must have flags 1, be word aligned and stay inside the host data
      // range.
      if (s.flags == 5) {
        EXPECT_EQ(s.address % 8, 0u) << tile;
        EXPECT_GE(s.address, zur_package::CODE_BASE) << tile;
        EXPECT_LE(s.address + s.memory_size, plan.code_end) << tile;
        last_code = std::max(last_code, s.address + s.memory_size);
      } else {
        EXPECT_EQ(s.flags, 1u) << tile;
        EXPECT_EQ(s.address % 4, 0u) << tile;
        EXPECT_GE(s.address, zur_package::HOST_DATA_RANGE.start) << tile;
        EXPECT_LE(s.address + s.memory_size, zur_package::HOST_DATA_RANGE.end) << tile;
      }
    }
    std::ranges::sort(spans);
    // After sorting, comparing neighbours is enough to find an overlap. Segments may touch, so
    // equal borders pass.
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << tile;

    std::uint32_t data_bytes = 0;
    // Fatal checks in here leave only the lambda, so the other lists and tiles are still examined
    // after a failure. The byte count is captured by reference and adds up over all three lists of
    // a tile.
    const auto check_list = [&](const std::vector<HostPhaseCall>& list,
                                const std::vector<std::set<std::uint64_t>>& phases) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        bool involved = false;
        for (const std::uint64_t window : phases[k]) {
          const std::uint32_t mover = tile_of_window[window];
          // A tile takes part if it moves a chunk itself or is the request tile of one that does.
          // For mover 71 the mask gives 71 & 0x3D = 5, so tile 5 must be active whenever tile 71
          // moves data.
          involved = involved || mover == tile || (mover & 0x3D) == tile;
        }
        const HostPhaseCall& call = list[k];
        EXPECT_EQ(call.active, involved) << tile << " phase " << k;
        if (!call.active) {
          EXPECT_EQ(call, (HostPhaseCall{std::nullopt, kIdleProgram, false}));
          continue;
        }
        ASSERT_TRUE(call.control.has_value());
        ASSERT_TRUE(by_address.contains(call.program) && by_address.contains(*call.control)) << tile;
        EXPECT_EQ(by_address[call.program]->flags, 5u);
        const Segment& control = *by_address[*call.control];
        ASSERT_EQ(control.memory_size, 12u);
        // The control block has three words. The top byte of word 1 holds the number of
        // descriptors, and word 2 holds the address of their segment.
        const std::uint32_t descriptors = word_at(control, 1) >> 24;
        ASSERT_TRUE(by_address.contains(word_at(control, 2))) << tile;
        EXPECT_GE(by_address[word_at(control, 2)]->memory_size, 4 * descriptors);
        // Each active call costs 12 bytes of control block and 4 per descriptor. The largest sum
        // of any tile must equal the plan's data_bytes.
        data_bytes += 12 + 4 * descriptors;
      }
    };
    check_list(program.weights, weight_phases);
    check_list(program.inputs, input_phases);
    check_list(program.outputs, output_phases);
    most_data = std::max(most_data, data_bytes);
  }
  EXPECT_EQ(plan.data_bytes, most_data);
  EXPECT_EQ(plan.code_end, last_code);
}

// GoogleTest accepts only letters, digits and underscores in these names. The results look like
// gemm64 and mlp1472.
std::string smoke_case_name(
    const ::testing::TestParamInfo<std::tuple<exchange_smoke::Workload, std::uint16_t>>& info) {
  const bool gemm = std::get<0>(info.param) == exchange_smoke::Workload::Gemm;
  return (gemm ? "gemm" : "mlp") + std::to_string(std::get<1>(info.param));
}

class HostPlanSmoke : public ::testing::TestWithParam<std::tuple<exchange_smoke::Workload, std::uint16_t>> {};

TEST_P(HostPlanSmoke, PlansEveryPhysicalTile) {
  const auto [which, tiles] = GetParam();
  const SmokeHostPlan& smoke = smoke_host_plan(which, tiles);
  // An empty list here means planning failed, which would make the checks that follow pointless.
  ASSERT_FALSE(smoke.plan.programs.empty());
  ASSERT_FALSE(smoke.bindings.inputs.empty());
  ASSERT_FALSE(smoke.bindings.outputs.empty());
  check_smoke_plan(smoke);
}

// Two workloads by two tile counts give four cases. With 64 placed tiles the plan still covers all
// 1,472 physical ones, so many tiles must come out idle.
INSTANTIATE_TEST_SUITE_P(Workloads, HostPlanSmoke,
                         ::testing::Combine(::testing::Values(exchange_smoke::Workload::Gemm,
                                                              exchange_smoke::Workload::Mlp),
                                            ::testing::Values(std::uint16_t{64}, std::uint16_t{1472})),
                         smoke_case_name);

}  // namespace
