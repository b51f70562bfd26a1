// Receive counts and bases of a phase's transfers: a base only for a tile
// named once, by a transfer with a single destination.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/receive_configuration.hpp"

namespace exchange_receive_configuration_test {

namespace {

using namespace zur_codegen::exchange;

PendingTransfer to(std::vector<TransferDestination> destinations) {
  PendingTransfer t;
  t.destinations = std::move(destinations);
  t.source_addresses = {0x60000};
  t.words = 4;
  t.refresh_source_elements();
  return t;
}

TEST(ExchangeReceiveConfiguration, BasesOnlyForLoneSingleDestinationReceives) {
  const std::vector<PendingTransfer> transfers = {
      to({{1, 0x70000}}),                  // tile 1: its one receive, point to point
      to({{2, 0x71000}, {3, 0x72000}}),    // tiles 2 and 3: one multicast receive each
      to({{4, 0x73000}}), to({{4, 0x74000}}),  // tile 4: two receives
      to({{0, 0x75000}, {0, 0x76000}}),    // tile 0: named twice by one transfer
  };
  const auto configuration = receive_configuration(transfers, 6);
  ASSERT_TRUE(configuration.has_value()) << configuration.error().message();
  EXPECT_EQ(configuration->receive_counts, (std::vector<std::uint64_t>{2, 1, 1, 1, 2, 0}));
  EXPECT_EQ(configuration->receive_bases, (std::vector<std::uint32_t>{0, 0x70000, 0, 0, 0, 0}));
}

TEST(ExchangeReceiveConfiguration, EmptyPhaseAndTileOutsideTheProgram) {
  const auto empty = receive_configuration({}, 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (ReceiveConfiguration{{0, 0, 0}, {0, 0, 0}}));

  const std::vector<PendingTransfer> outside = {to({{1, 0x70000}}), to({{2, 0x70000}, {6, 0x70000}})};
  const auto refused = receive_configuration(outside, 6);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ExchangeLoweringError::invalid_destination());
  EXPECT_TRUE(receive_configuration(outside, 7).has_value());
}

}  // namespace

}  // namespace exchange_receive_configuration_test
