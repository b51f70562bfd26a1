// The sizing pass of package assembly on small candidates linked with the
// stand-in runtime: the phases and events it reports, the support memory it
// lays out (every allocation's name, bounds, alignment and trailing bytes),
// what it leaves for tensors, and the exchange-table budget it enforces
// before any code is sized. Also the repeat-patch statistics and the
// placeholder setup patches that code sizing relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/package/assembly/exchange_table_storage.hpp"
#include "zur-codegen/package/assembly/sizing_pass.hpp"
#include "zur-codegen/package/reserve_exchange_setup.hpp"
#include "zur-codegen/tests/package_assembly_fixture.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace {

using assembly_fixture::Candidate;
using zur_codegen::memory::AddressRange;
using zur_codegen::memory::MemoryAllocation;
using zur_codegen::package::PackageBuildError;
using zur_codegen::package::assembly::run_sizing_pass;
using zur_codegen::package::assembly::SizingPass;

// Adding alignment - 1 and clearing the low bits only works for a power of two, and the sum must
// fit in 32 bits. With alignment 8, 0x586E1 becomes 0x586E8, while 0x586E0 is already aligned and
// stays.
constexpr std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Copies the matches in the map's own order. The result is empty when nothing matches, so tests
// expecting an allocation use at(0), which throws instead of reading past the end.
std::vector<MemoryAllocation> allocations_named(const SizingPass& sizing, std::string_view name) {
  std::vector<MemoryAllocation> found;
  for (const MemoryAllocation& a : sizing.map.allocations()) {
    if (a.name == name) found.push_back(a);
  }
  return found;
}

struct Sized {
  std::expected<SizingPass, PackageBuildError> result;
  std::vector<zur_common::testing::JsonValue> events;
};

// The configuration of the candidate's build, as the planner's tests make it.
zur_codegen::mid::PipelineConfig config_of(const Candidate& c) {
  return zur_codegen::mid::PipelineConfig(c.plan.low.graph->tile_count);
}

// Runs the pass with the log captured. Without a given configuration it uses the candidate's own,
// so a test passes one only to change a limit such as the table budget.
Sized size(const Candidate& c, std::optional<zur_codegen::mid::PipelineConfig> given = std::nullopt,
           std::uint32_t invocations = 1) {
  const zur_codegen::mid::PipelineConfig config = given.value_or(config_of(c));
  // std::expected needs a value before the callback assigns the real one; starting as an error
  // means a pass that never ran cannot look like a success.
  Sized out{std::unexpected(PackageBuildError::invalid("not run")), {}};
  out.events = assembly_fixture::json_events("info", [&] {
    out.result = run_sizing_pass(c.plan, config, c.objects, c.kernel_plan, invocations);
  });
  return out;
}

using assembly_fixture::hosted;
using assembly_fixture::quiet;
// Sized once per suite.
const Sized& hosted_sized() {
  static const Sized s = size(hosted());
  return s;
}

// Checks one hosted run from three sides: the allocations in the memory map, the addresses and
// sizes in the pass's own fields, and the figures in its log events, which must all agree.
TEST(AssemblySizingPass, LaysOutEverySupportAllocation) {
  const Sized& run = hosted_sized();
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  const SizingPass& sizing = *run.result;
  EXPECT_EQ(assembly_fixture::finished_phases(run.events), (std::vector<std::string>{"link_runtime", "size_tile_code"}));

  // Allocation kinds in the order they were made.
  std::vector<std::string> order;
  // Neighbours with the same name collapse into one entry, so several linked segments count once.
  // A name that returned after a different one would appear twice and fail the comparison.
  for (const MemoryAllocation& a : sizing.map.allocations()) {
    if (order.empty() || order.back() != a.name) order.emplace_back(a.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"linked runtime and kernels", "host exchange aperture", "runtime state",
                                             "host programs", "generated tile programs", "executable memory elements",
                                             "exchange row tables", "host descriptors"}));

  // The linked image's segments, then the fixed regions, exactly.
  const auto linked = allocations_named(sizing, "linked runtime and kernels");
  ASSERT_EQ(linked.size(), sizing.linked.segments.size());
  std::uint32_t linked_end = 0;
  for (std::size_t i = 0; i < linked.size(); ++i) {
    const auto& s = sizing.linked.segments[i];
    const AddressRange range{s.address, static_cast<std::uint32_t>(s.address + s.size)};
    EXPECT_EQ(linked[i].range, range);
    EXPECT_EQ(linked[i].reserved, range);
    // The maximum, not the last end, because nothing here requires the segments to be in address
    // order.
    linked_end = std::max(linked_end, range.second);
  }
  EXPECT_EQ(allocations_named(sizing, "host exchange aperture").at(0).reserved, AddressRange(0x50000, 0x58000));
  EXPECT_EQ(allocations_named(sizing, "runtime state").at(0).reserved, AddressRange(0x58000, 0x586E0));

  // Host programs: 8-aligned in the second executable region, their size
  // plus 64 bytes reserved, rounded up to 8.
  const MemoryAllocation host = allocations_named(sizing, "host programs").at(0);
  EXPECT_GT(sizing.host_code_bytes, 0u);
  EXPECT_EQ(host.range, AddressRange(sizing.host_code_base, sizing.host_code_base + sizing.host_code_bytes));
  EXPECT_EQ(host.range.first % 8, 0u);
  EXPECT_GE(host.range.first, 0x5C000u);
  // The 64 bytes go on before rounding: code ending at 0x5C10C would reserve up to 0x5C150, from
  // 0x5C14C rounded up to 8.
  EXPECT_EQ(host.reserved, AddressRange(host.range.first, align_up(host.range.second + 64, 8)));
  EXPECT_LE(host.reserved.second, 0x80000u);

  // Generated code after them, 8-aligned, no trailing bytes.
  const MemoryAllocation code = allocations_named(sizing, "generated tile programs").at(0);
  EXPECT_GT(sizing.generated_code_bytes, 0u);
  EXPECT_EQ(code.range, AddressRange(sizing.support.code_address, sizing.support.code_address + sizing.generated_code_bytes));
  EXPECT_EQ(code.range.first % 8, 0u);
  EXPECT_EQ(code.reserved, AddressRange(code.range.first, align_up(code.range.second, 8)));
  EXPECT_LE(code.reserved.second, 0x80000u);

  // Every free byte of an element that holds code is taken; nothing else.
  for (const MemoryAllocation& a : allocations_named(sizing, "executable memory elements")) {
    // Elements are 0x4000 bytes, so clearing the low 14 bits gives the start of the one holding
    // the address: 0x5E123 lies in element 0x5C000.
    const std::uint32_t element = a.reserved.first & ~std::uint32_t{0x3FFF};
    EXPECT_GE(a.reserved.first, 0x5C000u);
    const bool touches_code = std::ranges::any_of(sizing.map.allocations(), [&](const MemoryAllocation& other) {
      const bool code_piece = other.name == "linked runtime and kernels" || other.name == "host programs" ||
                              other.name == "generated tile programs";
      // Half-open overlap: a piece ending exactly at the element's start, or starting at its end,
      // does not touch it.
      return code_piece && other.reserved.first < element + 0x4000 && other.reserved.second > element;
    });
    EXPECT_TRUE(touches_code) << zur_common::debug_string(a);
  }
  for (const AddressRange& free : sizing.map.free()) {
    const std::uint32_t element = free.first & ~std::uint32_t{0x3FFF};
    // Covers elements from 0x5C000 up to the last one the generated code reaches. If that code's
    // reservation ended at 0x5D000, free bytes starting at 0x5C000 or later but below 0x60000
    // would fail, and those from 0x60000 on would pass.
    EXPECT_FALSE(free.first >= 0x5C000 && element < align_up(code.reserved.second, 0x4000))
        << "free bytes left in a code element: " << zur_common::debug_string(free);
  }

  // Exchange row tables: element-aligned at both ends, 64 trailing bytes,
  // below the end of executable SRAM.
  ASSERT_TRUE(sizing.support.exchange_tables.has_value());
  const MemoryAllocation tables = allocations_named(sizing, "exchange row tables").at(0);
  EXPECT_EQ(tables, *sizing.support.exchange_tables);
  EXPECT_EQ(tables.range.first, sizing.support.exchange_base);
  EXPECT_EQ(tables.range.first % 0x4000, 0u);
  // Together with the element alignment above, this bound makes 0x5C000 the lowest base possible.
  EXPECT_GE(tables.range.first, 0x586E0u);
  // The trailing bytes can cost a whole element: tables ending at 0x63FD0 reach 0x64010 with them,
  // and so reserve up to 0x68000.
  EXPECT_EQ(tables.reserved, AddressRange(tables.range.first, align_up(tables.range.second + 64, 0x4000)));
  EXPECT_LE(tables.reserved.second, 0x80000u);

  // Host descriptors: 4-aligned inside the data range.
  const MemoryAllocation descriptors = allocations_named(sizing, "host descriptors").at(0);
  ASSERT_TRUE(sizing.support.host_descriptors.has_value());
  EXPECT_EQ(descriptors.range, *sizing.support.host_descriptors);
  EXPECT_EQ(descriptors.reserved, descriptors.range);
  EXPECT_EQ(descriptors.range.first % 4, 0u);
  EXPECT_GE(descriptors.range.first, 0x586E0u);
  EXPECT_LE(descriptors.range.second, 0xE7BB0u);

  // Tensors get the aperture, then exactly what the map left of the data
  // range: never the host programs' trailing bytes.
  std::vector<AddressRange> available = {{0x50000, 0x58000}};
  // The aperture is reserved in the map, so free_ranges cannot supply it and the list starts with
  // it by hand. The vector comparison also fixes the order.
  for (const AddressRange& r : sizing.map.free_ranges(0x586E0, 0xE7BB0)) available.push_back(r);
  EXPECT_EQ(sizing.support.available_ranges, available);
  for (const AddressRange& r : sizing.support.available_ranges) {
    EXPECT_FALSE(r.first < host.reserved.second && r.second > host.range.second) << zur_common::debug_string(r);
  }

  // The three events carry the quantities laid out.
  const auto storage = assembly_fixture::events_named(run.events, "exchange table and repeat patch storage");
  ASSERT_EQ(storage.size(), 1u);
  // The log reports the tables' own length, without the trailing bytes and rounding of the
  // reservation. Field values are compared as text, hence to_string.
  const std::string table_bytes = std::to_string(tables.range.second - tables.range.first);
  EXPECT_EQ(storage[0]["fields"]["exchange_table_bytes"], table_bytes);
  // Both patch figures are zero because the hosted program exchanges once and repeats nothing.
  EXPECT_EQ(storage[0]["fields"]["maximum_uncompressed_repeat_patch_bytes"], "0");
  EXPECT_EQ(storage[0]["fields"]["maximum_elided_arithmetic_patch_bytes"], "0");
  const auto placing = assembly_fixture::events_named(run.events, "placing generated tile programs");
  ASSERT_EQ(placing.size(), 1u);
  EXPECT_EQ(placing[0]["fields"]["linked_end"], std::to_string(linked_end));
  EXPECT_EQ(placing[0]["fields"]["host_code_base"], std::to_string(sizing.host_code_base));
  EXPECT_EQ(placing[0]["fields"]["host_code_bytes"], std::to_string(sizing.host_code_bytes));
  EXPECT_EQ(placing[0]["fields"]["generated_code_bytes"], std::to_string(sizing.generated_code_bytes));
  EXPECT_EQ(placing[0]["fields"]["exchange_table_bytes"], table_bytes);
  const std::string executable = placing[0]["fields"]["executable_ranges"].as_string();
  EXPECT_EQ(executable.rfind("[(", 0), 0u) << executable;
  const auto allocated = assembly_fixture::events_named(run.events, "allocated package support memory");
  ASSERT_EQ(allocated.size(), 1u);
  const auto& fields = allocated[0]["fields"];
  EXPECT_EQ(fields["linked_end"], std::to_string(linked_end));
  EXPECT_EQ(fields["profile_bytes"], "0");
  EXPECT_EQ(fields["exchange_table_bytes"], table_bytes);
  EXPECT_EQ(fields["host_code_bytes"], std::to_string(sizing.host_code_bytes));
  EXPECT_EQ(fields["host_data_bytes"], std::to_string(descriptors.range.second - descriptors.range.first));
  EXPECT_EQ(fields["generated_code_bytes"], std::to_string(sizing.generated_code_bytes));
  EXPECT_EQ(fields["code_address"], std::to_string(sizing.support.code_address));
  EXPECT_EQ(fields["available_ranges"], zur_common::debug_string(available));
}

// The quiet program has no exchange phase and no inputs or outputs, so each optional part of the
// layout must be left out while the remaining fields keep defined values.
TEST(AssemblySizingPass, WithoutTablesOrHostBindingsAllocatesNeither) {
  const Sized run = size(quiet());
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  const SizingPass& sizing = *run.result;
  EXPECT_TRUE(allocations_named(sizing, "exchange row tables").empty());
  EXPECT_FALSE(sizing.support.exchange_tables.has_value());
  // With no tables the base falls back to the start of the data range, so only the optional
  // allocation tells whether tables exist.
  EXPECT_EQ(sizing.support.exchange_base, 0x586E0u);
  EXPECT_TRUE(allocations_named(sizing, "host programs").empty());
  EXPECT_TRUE(allocations_named(sizing, "host descriptors").empty());
  EXPECT_EQ(sizing.host_code_bytes, 0u);

  // The host code base stays the first free 4-aligned address from the
  // second executable region on, after the linked image.
  zur_codegen::memory::TileMemoryMap linked_only;
  // Replays just the linked image into an empty map, so the expected base is worked out without
  // any of the pass's later allocations.
  for (const auto& s : sizing.linked.segments) {
    ASSERT_TRUE(linked_only.reserve("linked", s.address, static_cast<std::uint32_t>(s.address + s.size)));
  }
  EXPECT_EQ(sizing.host_code_base, linked_only.next_free(0x5C000, 0x5C000, 0x80000, 4, "first free").value());
  EXPECT_EQ(sizing.support.available_ranges.front(), AddressRange(0x50000, 0x58000));

  const auto storage = assembly_fixture::events_named(run.events, "exchange table and repeat patch storage");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0]["fields"]["exchange_table_bytes"], "0");
}

// Takes the real table size from the shared hosted run and tries a limit one byte below it and one
// equal to it, so no byte count is written into the test.
TEST(AssemblySizingPass, RefusesTablesOverTheBudgetBeforeSizingCode) {
  const Sized& baseline = hosted_sized();
  ASSERT_TRUE(baseline.result.has_value());
  const MemoryAllocation tables = *baseline.result->support.exchange_tables;
  const std::uint32_t table_bytes = tables.range.second - tables.range.first;

  zur_codegen::mid::PipelineConfig config = config_of(hosted());
  config.exchange_table_budget_bytes = table_bytes - 1;
  const Sized over = size(hosted(), config);
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error(), PackageBuildError::exchange_budget_exceeded(table_bytes, table_bytes - 1));
  EXPECT_EQ(over.result.error().message(), "exchange tables exceed per-tile budget: " + std::to_string(table_bytes) +
                                               " bytes, limit " + std::to_string(table_bytes - 1) + " bytes");
  // finished_phases would list a failed size_tile_code too; its absence shows that the budget is
  // checked before that phase reports.
  EXPECT_EQ(assembly_fixture::finished_phases(over.events), std::vector<std::string>{"link_runtime"});

  // The limit is inclusive: tables of exactly the budgeted size pass.
  config.exchange_table_budget_bytes = table_bytes;
  const Sized at = size(hosted(), config);
  ASSERT_TRUE(at.result.has_value()) << at.result.error().message();
  EXPECT_EQ(assembly_fixture::finished_phases(at.events), (std::vector<std::string>{"link_runtime", "size_tile_code"}));
}

TEST(AssemblySizingPass, ZeroInvocationsFailWhileSizingCode) {
  const Sized run = size(quiet(), std::nullopt, 0);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(), "code generation failed: invalid tile program: invocation count must be nonzero");
  const auto finished = assembly_fixture::events_named(run.events, "package build phase finished");
  // Linking finishes first, then code sizing reports itself finished although it failed, so index
  // 1 is the failing phase.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1]["fields"]["phase"], "\"size_tile_code\"");
  EXPECT_EQ(finished[1]["fields"]["success"], "false");
}

// The nesting is tile, then patch, then words: {{{1, 2, 3}}, {{7, 7, 8}, {3, 6, 9}}} gives tile 0
// one patch and tile 1 two. The patches differ only in their words, as the other field is 1
// throughout.
zur_codegen::exchange::PhysicalExchangePhase patched_phase(
    std::vector<std::vector<std::vector<std::uint32_t>>> patches_per_tile) {
  zur_codegen::exchange::PhysicalExchangePhase phase;
  for (auto& patches : patches_per_tile) {
    std::vector<zur_codegen::exchange::ExchangeRowPatch> tile;
    for (auto& values : patches) tile.push_back({1, std::move(values)});
    phase.row_patches.push_back(std::move(tile));
  }
  return phase;
}

// The first expected number is the bytes of every measured patch at four per word, the second the
// bytes of those whose words step by a constant. 5, 9, 13 steps by 4 and gives 12 and 12; 5, 9, 14
// gives 12 and 0. Two words trivially have a constant step, yet add nothing to the second number.
// Steps wrap at 32 bits, so 0xFFFFFFFE, 0, 2, 4 is a progression of 2.
TEST(AssemblyRepeatPatchStorage, CountsArithmeticPatchesOfThreeOrMoreWords) {
  using zur_codegen::package::assembly::repeat_patch_storage;
  using zur_codegen::package::assembly::RepeatPatchStorage;
  using Phase = zur_codegen::exchange::PhysicalExchangePhase;
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::uint16_t tiles;
    RepeatPatchStorage expected;
  };
  const std::vector<Case> cases = {
      {"progression", {patched_phase({{{5, 9, 13}}})}, 1, {12, 12}},
      {"broken progression", {patched_phase({{{5, 9, 14}}})}, 1, {12, 0}},
      {"two words", {patched_phase({{{5, 9}}})}, 1, {8, 0}},
      {"wrapping progression", {patched_phase({{{0xFFFFFFFE, 0, 2, 4}}})}, 1, {16, 16}},
      {"falling progression", {patched_phase({{{9, 5, 1}}})}, 1, {12, 12}},
      // Per tile over every phase (24/24 and 32/12), then each statistic's
      // largest tile.
      {"summed per tile",
       {patched_phase({{{5, 9, 13}}, {{1, 2}}}), patched_phase({{{1, 2, 3}}, {{7, 7, 8}, {3, 6, 9}}})},
       2,
       {32, 24}},
      // Tiles beyond the program's count are not measured.
      {"beyond the program", {patched_phase({{{1, 2}}, {{1, 2, 3, 4, 5}}})}, 1, {8, 0}},
      {"no tiles", {patched_phase({{{1, 2, 3}}})}, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeat_patch_storage(c.phases, c.tiles), c.expected) << c.name;
  }
}

// Builds one step of each relevant kind and compares the whole list afterwards, so a change to a
// step that should be untouched fails as well.
TEST(ReserveExchangeSetup, GivesEveryActiveExchangeWithoutSetupAPlaceholder) {
  using namespace zur_codegen;
  using zur_codegen::tile::CheckpointStep;
  using zur_codegen::tile::ExchangeSetupPatch;
  using zur_codegen::tile::ExchangeStep;
  using zur_codegen::tile::RepeatStep;
  using zur_codegen::tile::TileStep;
  const ExchangeSetupPatch placeholder{{0}, 0, {0}, 4};
  // Differs from the placeholder in every field, so overwriting an existing setup would show.
  const ExchangeSetupPatch own{{8, 12}, 0x60000, {1, 2}, 0x60010};
  const auto exchange_step = [](bool active, std::optional<ExchangeSetupPatch> setup) {
    ExchangeStep step;
    step.words = {1, 2};
    step.active = active;
    step.setup = std::move(setup);
    return TileStep{step, std::nullopt, std::nullopt};
  };
  const TileStep compute{CheckpointStep{}, std::nullopt, std::nullopt};
  RepeatStep repeat;
  // An active exchange inside the body checks that nested steps are visited, not just the top
  // level.
  repeat.body = {exchange_step(true, std::nullopt), compute};
  std::vector<TileStep> steps = {exchange_step(true, std::nullopt), exchange_step(false, std::nullopt),
                                 exchange_step(true, own), compute, TileStep{repeat, std::nullopt, std::nullopt}};

  std::vector<TileStep> expected = steps;
  // Only step 0 and the first step of the repeat's body change. Step 1 is inactive and stays
  // without a setup, step 2 keeps its own, and the compute steps hold no exchange.
  std::get<ExchangeStep>(expected[0].value).setup = placeholder;
  std::get<ExchangeStep>(std::get<RepeatStep>(expected[4].value).body[0].value).setup = placeholder;

  package::reserve_exchange_setup(steps);
  EXPECT_EQ(steps, expected);
}

}  // namespace
