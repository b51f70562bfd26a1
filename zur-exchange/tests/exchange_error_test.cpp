/*
 * Pins down the public text of ExchangeError and the table of schedule labels. Each error is built
 * through its factory and then read back three ways: as a message, as a debug string and as the
 * head of an error chain. The second test ties the labels to fixed positions in their table and
 * shows that a schedule error is recognised by its label text.
 */
#include "zur-exchange/exchange_error.hpp"

#include <gtest/gtest.h>

#include <set>

#include "zur-common/error.hpp"

namespace {

using zur_exchange::ExchangeError;

TEST(ExchangeError, MessagesAndDebugForms) {
  struct Case {
    ExchangeError error;
    const char* message;
    const char* debug;
  };
  // The two count cases sit just outside the ends of the range 1..=4148. Addresses print in
  // hexadecimal in the message but in decimal in the debug form: 0x58004 is 5 * 65536 + 32772 =
  // 360452.
  const Case cases[] = {
      {ExchangeError::validation_budget_exceeded(), "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("plan delay order"), "exchange schedule is not encodable: plan delay order",
       "Schedule(\"plan delay order\")"},
      {ExchangeError::plan_offset_range(70000, 65535),
       "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable maximum of 65535 cycles",
       "PlanOffsetRange { cycles: 70000, maximum: 65535 }"},
      {ExchangeError::address(0x58004), "tile address 0x58004 is not encodable", "Address(360452)"},
      {ExchangeError::address(0xABCDEF), "tile address 0xabcdef is not encodable", "Address(11259375)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(zur_common::debug_string(c.error), c.debug);
    const auto chain = zur_common::chain_of(c.error);
    EXPECT_EQ(chain.message, c.message);
    // The null source makes the error the end of its chain, with no cause below it.
    EXPECT_EQ(chain.source, nullptr);
  }
}

TEST(ExchangeError, ScheduleLabelsAreDistinctAndCarriedVerbatim) {
  const std::set<std::string_view> labels(zur_exchange::kScheduleLabels.begin(),
                                          zur_exchange::kScheduleLabels.end());
  // A set drops duplicates, so the size reaches 87 only if that many labels differ.
  EXPECT_EQ(labels.size(), 87u);
  EXPECT_EQ(zur_exchange::kScheduleLabels.front(), "SENDPICP instruction alignment");
  EXPECT_EQ(zur_exchange::kScheduleLabels[80], "encoded tile horizon mismatch");
  EXPECT_EQ(zur_exchange::kScheduleLabels.back(), "brz operand");
  const auto e = ExchangeError::schedule("SENDPICP precedes initial outgoing SEND");
  EXPECT_TRUE(e.is_schedule("SENDPICP precedes initial outgoing SEND"));
  EXPECT_FALSE(e.is_schedule("SENDPICP operand"));
  EXPECT_NE(e, ExchangeError::schedule("SENDPICP operand"));
}

}  // namespace
