// The whole back end down to machine words on the placed gemm-smoke and
// mlp-smoke programs: exchanges lowered, kernels planned, compiled and
// linked with the runtime, the host transfers planned for all 1,472
// physical tiles from the first free address after the linked image, and
// every physical tile's code emitted from its logical tile's program, the
// link's symbols and its own host program, after the host programs. The
// independent checker walks every tile's code, and each tile's code runs
// its host phases through the routine its host program asks for.
//
// gemm-smoke at 1,472 tiles runs with its output-transpose phase 1 emptied, which
// the exchange scheduler cannot take in a unit test's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/emit_code_checker.hpp"
#include "zur-codegen/tests/host_test_bindings.hpp"
#include "zur-codegen/tests/kernel_toolchain_support.hpp"
#include "zur-codegen/tests/tile_program_chain.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/parallel.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/link.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-elf/toolchain.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace emit_smoke_test {

using namespace zur_codegen;

constexpr std::uint32_t kExchangeBase = 0x5C000;
constexpr std::uint16_t kPhysicalTiles = tile_chain::kExecutionTiles;

struct SmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  std::optional<std::uint32_t> emptied;
};

void PrintTo(const SmokeCase& c, std::ostream* out) { *out << c.name; }

// The package-wide link of the runtime and the program's kernels, compiled
// once per kernel plan into a kernel cache that lives as long as the suite.
const zur_elf::LinkedImage* linked_image(const tile_chain::ProgramChain& chain) {
  static zur_common::testing::ScratchDir scratch;
  static zur_common::testing::EnvOverride cache{"ZUR_KERNEL_CACHE", (scratch.path() / "cache").native()};
  static std::map<const tile_chain::ProgramChain*, std::unique_ptr<zur_elf::LinkedImage>> built;
  auto& entry = built[&chain];
  if (!entry) {
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
    auto image = zur_elf::link(kernel_toolchain::compile_plan(toolchain, chain.kernel_plan),
                               kernel_toolchain::runtime_link_options(chain.kernel_plan));
    EXPECT_TRUE(image.has_value()) << image.error().message();
    if (!image) return nullptr;
    entry = std::make_unique<zur_elf::LinkedImage>(std::move(*image));
  }
  return entry.get();
}

// The first free word at or above the code base once the linked image is
// loaded.
std::uint32_t first_free_after(const zur_elf::LinkedImage& image) {
  std::uint32_t end = zur_package::CODE_BASE;
  for (const zur_elf::LinkedSegment& s : image.segments) {
    const auto segment_end = static_cast<std::uint32_t>(s.address + s.size);
    if (segment_end > zur_package::CODE_BASE) end = std::max(end, segment_end);
  }
  return (end + 3) & ~std::uint32_t{3};
}

std::uint32_t call_word(std::uint32_t field, std::uint32_t target) { return 0x18000000 | field << 20 | target >> 2; }

std::uint32_t setzi_word(std::uint32_t reg, std::uint32_t value) { return 0x19000000 | reg << 20 | value; }

bool calls(const std::vector<std::uint32_t>& words, std::uint32_t call) {
  return std::ranges::find(words, call) != words.end();
}

// Whether every active host phase of `host`, in order, loads its control
// block into r3 and its program into r4 right before calling the host
// routine.
bool runs_active_phases_in_order(const std::vector<std::uint32_t>& words, const host::HostProgram& host,
                                 std::uint32_t host_run) {
  auto from = words.begin();
  for (const auto* list : {&host.weights, &host.inputs, &host.outputs}) {
    for (const host::HostPhaseCall& call : *list) {
      if (!call.active || !call.control) continue;
      const std::uint32_t run[] = {setzi_word(3, *call.control), setzi_word(4, call.program), call_word(9, host_run)};
      const auto found = std::ranges::search(from, words.end(), std::begin(run), std::end(run));
      if (found.empty()) return false;
      from = found.end();
    }
  }
  return true;
}

// What one physical tile's emission gave, for reporting on the test thread.
struct TileOutcome {
  std::string error;
  std::vector<std::string> problems;
  std::size_t code_bytes = 0;
  bool host_active = false;
};

class EmitSmoke : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(EmitSmoke, EveryPhysicalTileEmitsCodeTheCheckerAccepts) {
  const SmokeCase& c = GetParam();
  const tile_chain::ProgramChain& chain = tile_chain::chain(c.workload, c.tiles, c.emptied, kExchangeBase);
  const low::LowProgram& program = chain.placed->program;
  ASSERT_EQ(program.graph->tile_count, c.tiles);
  const zur_elf::LinkedImage* image = linked_image(chain);
  ASSERT_NE(image, nullptr);
  const emit::SymbolTable& symbols = image->symbols;

  // Host transfers from the first free address after the linked image.
  const std::vector<std::uint16_t> physical = package::z600_tile_order(c.tiles);
  const host_test::TestBindings bindings = host_test::test_bindings(program, chain.placed->placement, physical);
  ASSERT_FALSE(bindings.inputs.empty());
  ASSERT_FALSE(bindings.outputs.empty());
  const std::uint32_t host_code_base = first_free_after(*image);
  const std::vector<std::vector<memory::AddressRange>> ranges(
      kPhysicalTiles, {{zur_package::HOST_DATA_RANGE.start, zur_package::HOST_DATA_RANGE.end}});
  const auto host_plan =
      host::plan(bindings.weights, bindings.inputs, bindings.outputs, kPhysicalTiles, host_code_base, ranges);
  ASSERT_TRUE(host_plan.has_value()) << host_plan.error().message();
  ASSERT_EQ(host_plan->programs.size(), kPhysicalTiles);
  ASSERT_GE(host_plan->code_end, host_code_base);
  const std::uint32_t code_base = (host_plan->code_end + 7) & ~std::uint32_t{7};

  // Every logical tile lowered once; physical tiles share their logical
  // tile's program.
  const auto programs = zur_common::parallel_map(std::size_t{kPhysicalTiles}, [&](std::size_t l) {
    return chain.lowering->lower_tile(static_cast<std::uint16_t>(l));
  });
  ASSERT_TRUE(programs.has_value()) << programs.error().message();

  const std::uint32_t host_run = symbols.at("tarnwick_static_host_run");
  const std::uint32_t repeat_call = symbols.at("tarnwick_static_repeat_call");
  const std::vector<std::uint16_t> logical_of = tile_chain::logical_of_physical();
  const emit::EmitOptions options{std::nullopt, std::nullopt, code_base, 1};
  const std::vector<TileOutcome> outcomes = zur_common::parallel_map(std::size_t{kPhysicalTiles}, [&](std::size_t p) {
    TileOutcome outcome;
    const std::uint16_t l = logical_of[p];
    const host::HostProgram& host = host_plan->programs[p];
    const auto generated = emit::emit((*programs)[l], symbols, host, options);
    if (!generated) {
      outcome.error = generated.error().message();
      return outcome;
    }
    outcome.code_bytes = generated->code.size();
    const auto layout = tile::layout_exchange_rows(chain.phases, l, c.tiles, kExchangeBase, false);
    if (!layout) {
      outcome.error = layout.error().message();
      return outcome;
    }
    outcome.problems =
        emit_checker::check_generated_code(*generated, code_base, symbols, emit_checker::layout_rows(*layout));

    // Active host phases run through the host routine with their own
    // control block and program, idle ones through the repeat call.
    bool any_active = false;
    bool any_idle = false;
    for (const auto* list : {&host.weights, &host.inputs, &host.outputs}) {
      for (const host::HostPhaseCall& call : *list) (call.active ? any_active : any_idle) = true;
    }
    outcome.host_active = any_active;
    const std::vector<std::uint32_t> words = emit_checker::code_words(*generated);
    if (any_active && !runs_active_phases_in_order(words, host, host_run)) {
      outcome.problems.push_back("active host phases are not run in order from their control blocks");
    }
    if (any_idle && !calls(words, call_word(9, repeat_call))) outcome.problems.push_back("idle host phase not run");
    return outcome;
  });

  std::size_t largest = 0;
  std::size_t host_active_tiles = 0;
  for (std::uint16_t p = 0; p < kPhysicalTiles; ++p) {
    const TileOutcome& outcome = outcomes[p];
    ASSERT_TRUE(outcome.error.empty()) << "physical tile " << p << ": " << outcome.error;
    EXPECT_TRUE(outcome.problems.empty())
        << "physical tile " << p << " (logical " << logical_of[p] << "): " << zur_common::debug_string(outcome.problems);
    if (::testing::Test::HasFailure()) return;
    largest = std::max(largest, outcome.code_bytes);
    host_active_tiles += outcome.host_active ? 1 : 0;
  }
  EXPECT_GT(host_active_tiles, 0u);
  // The code of every tile fits the executable memory after the host
  // programs.
  EXPECT_LE(code_base + largest, zur_package::EXECUTABLE_END)
      << "host programs end at 0x" << std::hex << host_plan->code_end << ", largest code " << std::dec << largest;
}

INSTANTIATE_TEST_SUITE_P(Smoke, EmitSmoke,
                         ::testing::Values(SmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64, std::nullopt},
                                           SmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64, std::nullopt},
                                           SmokeCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472, 1},
                                           SmokeCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace emit_smoke_test
