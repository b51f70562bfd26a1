// Placement of real programs: the gemm-smoke and mlp-smoke graphs at 64 and
// 1,472 tiles, planned with the ZUR21 cost model, expanded to tiles and
// lowered, then placed on the build's usable ranges at offset 0 and at the
// seven offsets 0x1000 to 0x7000. Every placement passes the independent
// checker, is scored against one set of exchange conflicts, and comes out
// the same (addresses, free ranges, score) on 1 and 8 threads. All four
// place, gemm-smoke at 1,472 tiles included: its plan's peak assumes every
// buffer lives at once, placement reuses memory by real lifetimes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/place/exchange/exchange_conflicts.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tests/place_checker.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_end_to_end_test {

namespace {

using namespace zur_codegen;
using place::Placement;
using place::exchange::ExchangeConflicts;

const std::vector<memory::AddressRange> kUsable = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
constexpr std::uint32_t kOffsets[] = {0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000};

struct EndToEndCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
};

class PlaceEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(PlaceEndToEnd, PlacesSoundlyScoresAndIgnoresThreadCount) {
  const EndToEndCase& c = GetParam();
  // Planned, expanded and lowered once; the eight offsets share the program
  // and its exchange conflicts.
  const low::LowProgram& program = exchange_smoke::lowered(c.workload, c.tiles);
  ASSERT_EQ(program.tiles.size(), c.tiles);
  const auto conflicts = ExchangeConflicts::create(program);
  ASSERT_TRUE(conflicts.has_value()) << conflicts.error().message();
  // Every one of these programs has tiles that send and receive in one phase.
  EXPECT_FALSE(conflicts->traffic().empty());

  for (const std::uint32_t offset : kOffsets) {
    SCOPED_TRACE(::testing::Message() << "offset " << std::hex << offset);
    const auto one = place_test::in_arena(1, [&] { return place::place_with_offset(program, kUsable, offset); });
    const auto eight = place_test::in_arena(8, [&] { return place::place_with_offset(program, kUsable, offset); });
    ASSERT_EQ(one, eight);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    EXPECT_FALSE(one->addresses.empty());
    EXPECT_EQ(place_test::check_placement(program, kUsable, offset, *one), std::vector<std::string>{});
    const unsigned __int128 score_one =
        place_test::in_arena(1, [&] { return conflicts->score(*one); });
    const unsigned __int128 score_eight =
        place_test::in_arena(8, [&] { return conflicts->score(*eight); });
    EXPECT_EQ(score_one, score_eight);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Smoke, PlaceEndToEnd,
    ::testing::Values(EndToEndCase{"gemm64", exchange_smoke::Workload::Gemm, 64},
                      EndToEndCase{"mlp64", exchange_smoke::Workload::Mlp, 64},
                      EndToEndCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472},
                      EndToEndCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472}),
    [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace place_end_to_end_test
