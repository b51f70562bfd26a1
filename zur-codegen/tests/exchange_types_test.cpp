// The lowered-phase vocabulary: the inactive row, the lowering error's texts
// and forms, and the activity kinds' values that profiles and the stress
// replay store.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-common/debug.hpp"

namespace {

using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeLoweringError;
using zur_codegen::storage::StorageError;
using zur_exchange::ExchangeError;

TEST(ExchangeTypes, InactiveRowIsTheReturnWordAlone) {
  // Comparing whole vectors fixes the length as well as the word, so an extra word before or after
  // it would fail.
  EXPECT_EQ(zur_codegen::exchange::inactive_exchange_program(), std::vector<std::uint32_t>{0x43A00000u});
}

// Data saved earlier holds these numbers. Reordering the kinds or inserting one before them would
// make that data read as a different kind without any error.
TEST(ExchangeTypes, ActivityKindsKeepTheirStoredValues) {
  EXPECT_EQ(static_cast<int>(ExchangeActivityKind::Send), 0);
  EXPECT_EQ(static_cast<int>(ExchangeActivityKind::Receive), 1);
  EXPECT_EQ(static_cast<int>(ExchangeActivityKind::PartnerBusy), 2);
}

TEST(ExchangeTypes, EveryLoweringErrorHasItsTextAndForm) {
  // text is the message for users, debug the form that names the variant and quotes its string
  // payload.
  struct Case {
    ExchangeLoweringError error;
    std::string text;
    std::string debug;
  };
  const ExchangeError tile = ExchangeError::tile(7);
  const StorageError wrong = StorageError::wrong_shard();
  // The rows must follow the order of the alternatives in the error's variant, because the row
  // number is compared with the variant index. A new alternative needs its row at the matching
  // place, and is not covered until it has one.
  const std::vector<Case> cases = {
      {ExchangeLoweringError::exchange(tile), tile.message(), "Exchange(" + zur_common::debug_string(tile) + ")"},
      {ExchangeLoweringError::storage(wrong), "view does not refer to the supplied shard", "Storage(WrongShard)"},
      {ExchangeLoweringError::unplaced_shard(), "exchange refers to an unplaced shard", "UnplacedShard"},
      {ExchangeLoweringError::invalid_destination(), "exchange destination is not writable", "InvalidDestination"},
      {ExchangeLoweringError::unaligned_payload(), "exchange payload is not a nonempty whole number of words",
       "UnalignedPayload"},
      {ExchangeLoweringError::size_mismatch(), "exchange source and destination byte counts differ", "SizeMismatch"},
      {ExchangeLoweringError::overflow(), "exchange address arithmetic overflowed", "Overflow"},
      {ExchangeLoweringError::incompatible_repeat_rows("relocation changes the first iteration"),
       "structured-repeat exchange incompatibility: relocation changes the first iteration",
       "IncompatibleRepeatRows(\"relocation changes the first iteration\")"},
      {ExchangeLoweringError::diagnostic_tile(12), "exchange diagnostic refers to missing tile 12",
       "DiagnosticTile(12)"},
      {ExchangeLoweringError::invalid_snapshot("missing phase"), "invalid exchange-schedule snapshot: missing phase",
       "InvalidSnapshot(\"missing phase\")"},
      {ExchangeLoweringError::invariant("exchange order is not a topological permutation"),
       "exchange-schedule invariant failed: exchange order is not a topological permutation",
       "Invariant(\"exchange order is not a topological permutation\")"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // For example, UnplacedShard is the third row and must have index 2, and Invariant, the last,
    // index 10.
    EXPECT_EQ(cases[i].error.value.index(), i) << cases[i].debug;
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
    EXPECT_EQ(zur_common::debug_string(cases[i].error), cases[i].debug);
    // Wrapped errors report no source either, since message() already gives their full text and a
    // printed chain would repeat it.
    EXPECT_FALSE(cases[i].error.source().has_value()) << cases[i].debug;
  }
  // The wrapped texts stand alone: no prefix of the lowering's own.
  EXPECT_EQ(ExchangeLoweringError::exchange(ExchangeError::validation_budget_exceeded()).message(),
            "exchange incremental-encoding work budget exhausted");
  // The lowering has an overflow error of its own with another text, so this also shows that the
  // wrapped storage error is not confused with it.
  EXPECT_EQ(ExchangeLoweringError::storage(StorageError::overflow()).message(), "tensor storage size overflowed");
}

}  // namespace
