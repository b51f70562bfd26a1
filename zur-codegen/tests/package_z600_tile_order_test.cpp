#include "zur-codegen/package/z600_tile_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zur-exchange/topology.hpp"

namespace {

using zur_codegen::package::z600_tile_order;

TEST(Z600TileOrder, SmallProgramWalksTheFirstColumnsPairwise) {
  const auto order = z600_tile_order(64);
  ASSERT_EQ(order.size(), 64u);
  EXPECT_EQ(std::vector<std::uint16_t>(order.begin(), order.begin() + 6),
            (std::vector<std::uint16_t>{0, 2, 64, 66, 128, 130}));
  // Tiles 44 and 45 end the first column at the bottom row; 46 and 47 turn back.
  EXPECT_EQ(std::vector<std::uint16_t>(order.begin() + 44, order.begin() + 48),
            (std::vector<std::uint16_t>{1408, 1410, 1409, 1411}));
  EXPECT_EQ(*std::max_element(order.begin(), order.end()), 1411);
}

TEST(Z600TileOrder, WholeDeviceIsTheZ600Map) {
  const auto order = z600_tile_order(1472);
  // The topology owns its ids: keep it alive while they are compared.
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const auto z600 = topology.physical_ids();
  EXPECT_EQ(order, std::vector<std::uint16_t>(z600.begin(), z600.end()));
  auto sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(sorted[i], i);
}

}  // namespace
