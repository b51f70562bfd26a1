// Every exchange phase of the placed gemm-smoke and mlp-smoke programs at 64
// and 1,472 tiles prepares, and its transfers keep the prepared-transfer
// invariants: 1 to 4,148 words, the first source address at the source
// shard's address plus the offset, one address per iteration of an iterated
// source, source elements in step with the addresses, destinations inside
// the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/debug.hpp"

namespace exchange_prepare_smoke_test {

namespace {

using namespace zur_codegen::exchange;
namespace lg = zur_codegen::low::graph;

// Takes a placed program for each workload and tile count, derives its repeat inputs once, and
// prepares its phases one after another with them. Each result then goes through
// receive_configuration, and its transfers are checked against the graph and placement they came
// from. A failed ASSERT ends the test for that program, while a failed EXPECT lets the remaining
// transfers and phases be checked.
struct SmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
};

class ExchangePrepareSmoke : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(ExchangePrepareSmoke, EveryPhasePreparesSoundly) {
  const SmokeCase& c = GetParam();
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(c.workload, c.tiles);
  const lg::TileGraph& graph = *placed.program.graph;
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  // Without this and the transfer count at the end, a program with no exchanges would pass with
  // nothing checked.
  ASSERT_FALSE(graph.exchange_phases.empty());

  std::size_t transfers = 0;
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    const auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_EQ(prepared->empty(), phase.exchanges.empty());
    // Preparing the receive counts fails when a transfer names a tile at or beyond tile_count, so
    // this is the bound on the destinations.
    ASSERT_TRUE(receive_configuration(*prepared, graph.tile_count).has_value());
    for (const PendingTransfer& t : *prepared) {
      ASSERT_GE(t.words, 1u);
      ASSERT_LE(t.words, kMaxTransferWords);
      ASSERT_FALSE(t.destinations.empty());
      EXPECT_EQ(t.width, ExchangeItemWidth::Word32);
      EXPECT_EQ(t.source_tile, graph.values.at(t.source_shard).tile);
      // This holds for an iterated source too, because a repeat's argument has to sit at the
      // address of its first block.
      EXPECT_EQ(t.source_addresses.front(), placed.placement.addresses.at(lg::BlockValueId{t.source_shard}) +
                                                 t.source_offset);
      const auto iterated = inputs->find(lg::BlockValueId{t.source_shard});
      EXPECT_EQ(t.source_addresses.size(), iterated == inputs->end() ? 1u : iterated->second.size());
      // The elements are recomputed on a copy because t is const. A difference would show stored
      // elements that no longer fit the transfer's addresses and words.
      PendingTransfer refreshed = t;
      refreshed.refresh_source_elements();
      EXPECT_EQ(refreshed.source_elements, t.source_elements);
      EXPECT_TRUE(std::ranges::is_sorted(t.source_elements));
    }
    transfers += prepared->size();
  }
  EXPECT_GT(transfers, 0u);
}

// The generator turns each case's name into the test's suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Smoke, ExchangePrepareSmoke,
                         ::testing::Values(SmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64},
                                           SmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64},
                                           SmokeCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472},
                                           SmokeCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_prepare_smoke_test
