// Package bindings of placed programs: slices of hand-built shards on a
// shuffled topology (offsets, padding, empty shards, precisions, every
// failure), the counter bindings, the auxiliary ranges, the whole table of a
// program, and the bindings of the placed smoke programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "low_graph_test_support.hpp"
#include "zur-codegen/package/bindings/auxiliary_ranges.hpp"
#include "zur-codegen/package/bindings/binding.hpp"
#include "zur-codegen/package/bindings/cycle_binding.hpp"
#include "zur-codegen/package/bindings/package_bindings.hpp"
#include "zur-codegen/package/profile/profile_binding.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/debug.hpp"

namespace {

namespace bindings = zur_codegen::package::bindings;
namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
using zur_codegen::low::LowProgram;
using zur_codegen::package::PackageBuildError;
using zur_exchange::Topology;
using zur_package::Binding;
using zur_package::RegionSlice;

// Starts from the row-major F16 type and replaces the precision alone, so types of one shape
// differ in their element size and not in their layout.
layout::TensorType binding_type(layout::Precision precision, std::vector<std::uint32_t> shape) {
  layout::TensorType type = low_test::f16_row_major(std::move(shape));
  type.format.precision = precision;
  return type;
}

// The index becomes the block's id and has to equal its position in the graph's values, because
// ids are used to look blocks up there. All blocks name mid value 0 as their definition; the cases
// tell them apart by tile, type and extents.
lg::BlockValue binding_block(std::uint32_t index, std::uint16_t tile, layout::TensorType type,
                     std::vector<layout::ShardExtent> extents) {
  return lg::BlockValue{std::move(type), std::move(extents),
                        lg::ShardDefinition{lg::ShardDefinition::Value{zur_codegen::mid::MidValueId{0}}},
                        lg::BlockValueId{index}, tile};
}

const layout::Precision kBindingF16{layout::Precision::F16{}};
const layout::Precision kBindingF32{layout::Precision::F32{}};

// Four logical tiles on physical tiles 5, 9, 2 and 7, so a slice that names
// the logical tile shows. Shards (all F16 [4, 8] unless noted):
//   0: tile 0, rows 0..2, 32 bytes      1: tile 1, rows 2..4, 32 bytes
//   2: tile 2, rows 0..3 padded to 4, 64 bytes
//   3: tile 3, no rows, 0 bytes          4: tile 0, F8F143 (exponent -3), 32 bytes
//   5: tile 1, F32 [2, 2], 16 bytes      6: tile 2, never placed
//   7: tile 2, F8F143 65536 x 65536 (2^32 bytes)
//   8: tile 4, which the topology lacks  9: tile 3, F8F143 65535 x 65537 (2^32 - 1 bytes)
struct BindingFixture {
  LowProgram program;
  zur_codegen::place::Placement placement;
  // The position is the logical tile and the entry the physical one: 0 is on 5, 1 on 9, 2 on 2 and
  // 3 on 7.
  Topology topology = Topology::create({5, 9, 2, 7}).value();
};

BindingFixture binding_fixture() {
  const layout::TensorType f16 = binding_type(kBindingF16, {4, 8});
  const layout::TensorType f8 = binding_type(layout::Precision{layout::Precision::F8F143{-3}}, {4, 8});
  // Shards 7 and 9 share this type and differ in extents only, one covering 65536 x 65536 of it
  // and the other 65535 x 65537.
  const layout::TensorType huge = binding_type(layout::Precision{layout::Precision::F8F143{0}}, {65536, 65537});
  // An extent is axis, start, logical end and physical end. The bytes follow the physical end:
  // rows 0 to 3 padded to 4 are 4 x 8 elements of 2 bytes, so 64 and not 48.
  const auto rows = [](std::uint32_t start, std::uint32_t logical_end, std::uint32_t physical_end) {
    return std::vector<layout::ShardExtent>{{0, start, logical_end, physical_end}, {1, 0, 8, 8}};
  };
  auto graph = std::make_shared<lg::TileGraph>();
  graph->tile_count = 4;
  // The order here fixes the ids 0 to 9 that the cases use.
  graph->values = {binding_block(0, 0, f16, rows(0, 2, 2)),
                   binding_block(1, 1, f16, rows(2, 4, 4)),
                   binding_block(2, 2, f16, rows(0, 3, 4)),
                   binding_block(3, 3, f16, rows(3, 3, 3)),
                   binding_block(4, 0, f8, rows(0, 4, 4)),
                   binding_block(5, 1, binding_type(kBindingF32, {2, 2}), low_test::whole({2, 2})),
                   binding_block(6, 2, f16, rows(0, 2, 2)),
                   binding_block(7, 2, huge, {{0, 0, 65536, 65536}, {1, 0, 65536, 65536}}),
                   binding_block(8, 4, f16, rows(0, 2, 2)),
                   binding_block(9, 3, huge, {{0, 0, 65535, 65535}, {1, 0, 65537, 65537}})};
  BindingFixture f;
  f.program.graph = graph;
  // Shard 6 is left out so that it has no address. Shard 8 does get one, which lets its case reach
  // the tile lookup and fail there. The addresses lie 0x100 apart, so the id can be read from a
  // slice: shard 9 is at 0x60900.
  for (std::uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u}) {
    f.placement.addresses[lg::BlockValueId{id}] = 0x60000 + 0x100 * id;
  }
  return f;
}

// Ids are made without a check, so a case can ask for block 10, one past the fixture's last.
std::vector<lg::BlockValueId> shard_ids(std::vector<std::uint32_t> indexes) {
  std::vector<lg::BlockValueId> out;
  for (std::uint32_t i : indexes) out.push_back(lg::BlockValueId{i});
  return out;
}

// The host offset of a slice is the sum of the lengths before it, in the order the shards are
// given and not in the order of their ids or rows.
TEST(PackageBinding, SlicesFollowTheShardsInOrder) {
  const BindingFixture f = binding_fixture();
  struct Case {
    const char* what;
    std::vector<std::uint32_t> shards;
    std::string precision;
    std::vector<std::uint32_t> shape;
    std::vector<RegionSlice> slices;
  };
  // The shape is always the whole tensor's, however little of it the shards cover. In the first
  // case two rows of 8 F16 elements make 32 bytes, so the offsets run 0, 32, 64. The last length
  // is 65535 x 65537 = 2^32 - 1, the most a 32-bit length holds.
  const Case cases[] = {
      {"three shards on three tiles: offsets 0, L0, L0 + L1, each on its shard's physical tile",
       {0, 1, 2},
       "f16",
       {4, 8},
       {{5, 0x60000, 0, 32}, {9, 0x60100, 32, 32}, {2, 0x60200, 64, 64}}},
      {"padding counts; the next slice starts after it", {2, 0}, "f16", {4, 8}, {{2, 0x60200, 0, 64}, {5, 0x60000, 64, 32}}},
      {"an empty shard is a slice of length 0 that does not move the offset",
       {0, 3, 1},
       "f16",
       {4, 8},
       {{5, 0x60000, 0, 32}, {7, 0x60300, 32, 0}, {9, 0x60100, 32, 32}}},
      {"F8F143 with an exponent is \"f8f143\" at one byte", {4}, "f8f143", {4, 8}, {{5, 0x60400, 0, 32}}},
      {"F32 at four bytes", {5}, "f32", {2, 2}, {{9, 0x60500, 0, 16}}},
      {"the largest shard that fits 32 bits", {9}, "f8f143", {65536, 65537}, {{7, 0x60900, 0, 0xFFFFFFFF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = bindings::binding(f.program, f.placement, f.topology, "x", shard_ids(c.shards));
    // Asserted because the next check dereferences the result, which a failed binding does not
    // have.
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, (Binding{"x", c.precision, c.shape, c.slices}));
  }
}

TEST(PackageBinding, FailuresNameTheirCause) {
  const BindingFixture f = binding_fixture();
  struct Case {
    std::vector<std::uint32_t> shards;
    PackageBuildError error;
    std::string message;
  };
  // An unknown first shard is reported like an empty list, while an unknown later one has its own
  // message. The cases that start with shard 0 therefore get past the first shard and fail on the
  // second. Shard 7 is 65536 x 65536 bytes, which is 2^32 and one more than fits.
  const Case cases[] = {
      {{}, PackageBuildError::invalid("binding has no shards"), "invalid package build: binding has no shards"},
      {{10}, PackageBuildError::invalid("binding has no shards"), "invalid package build: binding has no shards"},
      {{0, 10},
       PackageBuildError::invalid("binding shard is not in the tile graph"),
       "invalid package build: binding shard is not in the tile graph"},
      {{0, 6}, PackageBuildError::invalid("binding shard is not placed"),
       "invalid package build: binding shard is not placed"},
      {{0, 7}, PackageBuildError::storage(zur_codegen::storage::StorageError::overflow()),
       "storage layout failed: tensor storage size overflowed"},
      {{0, 8}, zur_exchange::ExchangeError::tile(4), "exchange encoding failed: logical tile 4 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zur_common::debug_string(c.shards));
    auto made = bindings::binding(f.program, f.placement, f.topology, "x", shard_ids(c.shards));
    ASSERT_FALSE(made);
    // The error and its text are both compared, since the text is what a user gets to see.
    EXPECT_EQ(made.error(), c.error);
    EXPECT_EQ(made.error().message(), c.message);
  }
}

// Takes the offset so far and the length to add. UINT64_MAX - 4 plus 4 lands exactly on the
// maximum and is still valid; starting one higher, the sum would wrap to 0, so it has to be an
// error.
TEST(PackageBinding, TheHostOffsetReportsOverflow) {
  EXPECT_EQ(bindings::next_host_offset(32, 0), 32u);
  EXPECT_EQ(bindings::next_host_offset(UINT64_MAX - 4, 4), UINT64_MAX);
  auto overflow = bindings::next_host_offset(UINT64_MAX - 3, 4);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package build: binding file offset overflow");
}

TEST(PackageBinding, CounterBindingsHaveOneWordPerLogicalTile) {
  // Entry i of the order is the physical tile of logical tile i, which is what the slice check
  // below relies on.
  const std::vector<std::uint16_t> order = zur_codegen::package::z600_tile_order(64);
  const Topology topology = Topology::create(order).value();
  auto start = bindings::cycle_binding("profile.start-cycle", bindings::PROFILE_START_CYCLE_ADDRESS, 64, topology);
  ASSERT_TRUE(start);
  EXPECT_EQ(bindings::PROFILE_START_CYCLE_ADDRESS, 0x58004u);
  EXPECT_EQ(bindings::PROFILE_END_CYCLE_ADDRESS, 0x58008u);
  EXPECT_EQ(start->name, "profile.start-cycle");
  EXPECT_EQ(start->precision, "u32");
  EXPECT_EQ(start->shape, std::vector<std::uint32_t>{64});
  ASSERT_EQ(start->slices.size(), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    // Each tile has the same address in its own memory, and only the host offset moves, by one
    // 4-byte word per logical tile. The last of 64 is therefore at 4 x 63 = 252.
    EXPECT_EQ(start->slices[i], (RegionSlice{order[i], 0x58004, 4 * i, 4})) << i;
  }
  EXPECT_EQ(start->slices.back().host_offset, 252u);

  // With 65 tiles asked of a topology of 64, logical tile 64 is the first without a physical one.
  auto missing = bindings::cycle_binding("profile.end-cycle", 0x58008, 65, topology);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PackageBuildError::invalid("counter binding tile is not in the topology"));
}

// The result is indexed by physical tile, while the placement's free ranges are indexed by logical
// tile, so the function has to translate between the two.
TEST(PackageAuxiliaryRanges, UsedTilesOfferTheirFreeRangesAndOthersTheDefault) {
  BindingFixture f = binding_fixture();
  using Ranges = std::vector<zur_codegen::memory::AddressRange>;
  // Tile 1 has two ranges to show that the whole list is passed on. Tile 2 has none, and its empty
  // list has to stay empty: a full tile must not be given the default as if it were unused.
  f.placement.free_ranges = {{{0x60000, 0x61000}}, {{0x62000, 0x63000}, {0x70000, 0x70100}}, {}, {{0x586E0, 0x59000}}};
  const Ranges defaults = {{0x586E0, 0xE7BB0}};
  auto ranges = bindings::auxiliary_ranges(f.program, f.placement, f.topology, 12, defaults);
  ASSERT_TRUE(ranges) << ranges.error().message();
  ASSERT_EQ(ranges->size(), 12u);
  // The topology turned round, from physical to logical tile. The 8 of 12 physical tiles that are
  // not in it belong to no program tile and get the default.
  const std::map<std::size_t, std::size_t> logical_of = {{5, 0}, {9, 1}, {2, 2}, {7, 3}};
  for (std::size_t physical = 0; physical < 12; ++physical) {
    auto used = logical_of.find(physical);
    const Ranges& expected = used == logical_of.end() ? defaults : f.placement.free_ranges[used->second];
    EXPECT_EQ((*ranges)[physical], expected) << physical;
  }

  struct Case {
    const char* what;
    Topology topology;
    std::uint16_t tile_count;
    std::size_t placed_tiles;
    PackageBuildError error;
  };
  // The first topology has no entry for logical tile 3. With a device of 9 tiles the valid ones
  // are 0 to 8, so physical tile 9 is outside. The last case keeps three of the four free range
  // lists.
  const Case failures[] = {
      {"a topology short of the program", Topology::create({5, 9, 2}).value(), 12, 4, zur_exchange::ExchangeError::tile(3)},
      {"a physical tile beyond the device", f.topology, 9, 4,
       PackageBuildError::invalid("auxiliary range tile is outside the device")},
      {"a placement short of the program", f.topology, 12, 3,
       PackageBuildError::invalid("placement has no free ranges for a program tile")},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    // Each case cuts down its own copy, so the shortened list does not carry over to the next one.
    zur_codegen::place::Placement placement = f.placement;
    placement.free_ranges.resize(c.placed_tiles);
    auto failed = bindings::auxiliary_ranges(f.program, placement, c.topology, c.tile_count, defaults);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
}

// The fixture's graph with inputs and outputs: "left" (Host, shards 0 and 1),
// "right" (Parameter, shard 4), "bias" (Host, shard 5), two outputs.
BindingFixture bound_program_fixture() {
  // The graph is copied, changed and only then handed to the program, so the graph that the base
  // fixture built is left as it was.
  BindingFixture f = binding_fixture();
  auto graph = std::make_shared<lg::TileGraph>(*f.program.graph);
  using zur_codegen::graph::GraphInputKind;
  const zur_codegen::mid::MidValueId value{0};
  // The parameter stands between the two host inputs, so a test can see that sorting by kind keeps
  // the order within each kind.
  graph->inputs = {lg::ProgramInput{"left", value, GraphInputKind::Host, shard_ids({0, 1})},
                   lg::ProgramInput{"right", value, GraphInputKind::Parameter, shard_ids({4})},
                   lg::ProgramInput{"bias", value, GraphInputKind::Host, shard_ids({5})}};
  graph->outputs = {lg::ValueBlocks{shard_ids({2, 3}), value}, lg::ValueBlocks{shard_ids({1}), value}};
  f.program.graph = graph;
  return f;
}

// Reduces bindings to their names in list order, which is enough to check grouping and order at
// once.
std::vector<std::string> binding_names(const std::vector<Binding>& list) {
  std::vector<std::string> names;
  for (const Binding& b : list) names.push_back(b.name);
  return names;
}

TEST(PackageBindings, OneBindingPerHostInputParameterAndOutput) {
  BindingFixture f = bound_program_fixture();
  auto made = bindings::PackageBindings::create(f.program, f.placement, f.topology, {}, false);
  ASSERT_TRUE(made) << made.error().message();
  // The order is that of the graph's inputs with the parameter taken out, so "bias" directly
  // follows "left".
  EXPECT_EQ(binding_names(made->inputs), (std::vector<std::string>{"left", "bias"}));
  EXPECT_EQ(binding_names(made->weights), (std::vector<std::string>{"right"}));
  // Outputs carry no name in the graph, so they are named by their position.
  EXPECT_EQ(binding_names(made->outputs), (std::vector<std::string>{"output.0", "output.1"}));
  // The expected values come from the single-binding function, whose slices the tests above check
  // against literal numbers.
  EXPECT_EQ(made->inputs[0], bindings::binding(f.program, f.placement, f.topology, "left", shard_ids({0, 1})).value());
  EXPECT_EQ(made->outputs[0], bindings::binding(f.program, f.placement, f.topology, "output.0", shard_ids({2, 3})).value());

  // Without inputs or parameters the outputs are still numbered from 0.
  auto graph = std::make_shared<lg::TileGraph>(*f.program.graph);
  graph->inputs.clear();
  f.program.graph = graph;
  auto outputs_only = bindings::PackageBindings::create(f.program, f.placement, f.topology, {}, false);
  ASSERT_TRUE(outputs_only);
  EXPECT_TRUE(outputs_only->inputs.empty());
  EXPECT_TRUE(outputs_only->weights.empty());
  EXPECT_EQ(binding_names(outputs_only->outputs), (std::vector<std::string>{"output.0", "output.1"}));
}

// Two outputs are added that fail in different ways: shard 6 has no address and shard 8 sits on a
// tile the topology lacks. The earlier one has to win, and its error has to arrive without
// anything added about which output it was.
TEST(PackageBindings, TheFirstFailureIsReturnedUnchanged) {
  BindingFixture f = bound_program_fixture();
  auto graph = std::make_shared<lg::TileGraph>(*f.program.graph);
  graph->outputs.push_back(lg::ValueBlocks{shard_ids({6}), zur_codegen::mid::MidValueId{0}});
  graph->outputs.push_back(lg::ValueBlocks{shard_ids({8}), zur_codegen::mid::MidValueId{0}});
  f.program.graph = graph;
  auto made = bindings::PackageBindings::create(f.program, f.placement, f.topology, {}, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), PackageBuildError::invalid("binding shard is not placed"));
}

TEST(PackageBindings, ProfilingAppendsTheCounterBindingsAfterTheOutputs) {
  BindingFixture plain = bound_program_fixture();
  // The tiles are listed as 1, 0 and not in ascending order, so an implementation that dropped or
  // sorted the list would be likely to show in the comparison below.
  const bindings::ProfileBindingInputs inputs{{1, 0}, 0x90000};
  auto profiled = bindings::PackageBindings::create(plain.program, plain.placement, plain.topology, inputs, true);
  ASSERT_TRUE(profiled) << profiled.error().message();
  const std::vector<std::string> names = binding_names(profiled->outputs);
  // Needed before the next line, which steps back three from the end.
  ASSERT_GE(names.size(), 3u);
  // Only the tail is compared: the start counter, the cycles and the end counter have to be the
  // last three, in this order, after the program's outputs.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"profile.start-cycle", "profile.cycles", "profile.end-cycle"}));
  // The cycle profile's own binding over the inputs handed through.
  EXPECT_EQ(profiled->outputs[names.size() - 2],
            zur_codegen::package::profile::profile_binding(plain.program, inputs.tiles, inputs.base).value());
}

TEST(PackageBindings, SmokeProgramsBindEveryShardOnItsPhysicalTile) {
  using exchange_smoke::Workload;
  // The second to last entry, between the start and end counters, has to equal what the profile
  // code makes from the same tiles and base.
  for (const Workload workload : {Workload::Gemm, Workload::Mlp}) {
    SCOPED_TRACE(workload == Workload::Gemm ? "gemm-smoke" : "mlp-smoke");
    const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(workload, 64);
    const lg::TileGraph& graph = *placed.program.graph;
    const Topology topology = Topology::create(zur_codegen::package::z600_tile_order(64)).value();
    auto made = bindings::PackageBindings::create(placed.program, placed.placement, topology, {}, false);
    ASSERT_TRUE(made) << made.error().message();

    // Pointers to the graph's own lists, split by kind in graph order. They stay valid because the
    // placed program is held by reference and not changed during the round.
    std::vector<const std::vector<lg::BlockValueId>*> host, parameters, outputs;
    for (const lg::ProgramInput& input : graph.inputs) {
      (input.kind == zur_codegen::graph::GraphInputKind::Host ? host : parameters).push_back(&input.shards);
    }
    for (const lg::ValueBlocks& output : graph.outputs) outputs.push_back(&output.blocks);
    // The sizes are asserted first, as the loops at the end index the bindings by these lists.
    ASSERT_EQ(made->inputs.size(), host.size());
    ASSERT_EQ(made->weights.size(), parameters.size());
    ASSERT_EQ(made->outputs.size(), outputs.size());
    // The smoke programs have both kinds of input; without this check an empty list would let its
    // loop pass without looking at anything.
    EXPECT_FALSE(host.empty());
    EXPECT_FALSE(parameters.empty());

    // An ASSERT in here leaves the lambda only, so a binding with the wrong number of slices is
    // reported and the remaining ones are still checked.
    const auto check = [&](const Binding& binding, const std::vector<lg::BlockValueId>& shards) {
      SCOPED_TRACE(binding.name);
      ASSERT_EQ(binding.slices.size(), shards.size());
      // The expected offset is summed from the slice lengths, so the slices have to follow one
      // another from 0 without gap or overlap. The lengths themselves are taken as given here and
      // not worked out from the shards.
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < shards.size(); ++i) {
        const RegionSlice& slice = binding.slices[i];
        // Two steps lead to the expected tile: the shard's id gives its block and with it the
        // logical tile, and the topology gives the physical one.
        EXPECT_EQ(slice.tile, topology.physical(graph.values.at(shards[i].index).tile).value());
        EXPECT_EQ(slice.address, placed.placement.addresses.at(shards[i]));
        EXPECT_EQ(slice.host_offset, offset);
        offset += slice.length;
      }
    };
    for (std::size_t i = 0; i < host.size(); ++i) check(made->inputs[i], *host[i]);
    for (std::size_t i = 0; i < parameters.size(); ++i) check(made->weights[i], *parameters[i]);
    for (std::size_t i = 0; i < outputs.size(); ++i) check(made->outputs[i], *outputs[i]);
  }
}

}  // namespace
