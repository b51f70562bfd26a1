// A phase whose exchange fails: the error event names the phase, the
// exchange's index, its provenance, views and error, and the phase fails
// with that error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace exchange_prepare_phase_test {

namespace {

using namespace zur_codegen::exchange;
using exchange_fixture::ProgramBuilder;

// Builds a small program with one phase whose third exchange writes to an alias, then prepares
// that phase on one thread and on eight while capturing what is logged. The returned error and the
// single log line are compared with text built from the same provenance, source and destinations,
// so both thread counts must report the same thing.
TEST(ExchangePreparePhase, FailingExchangeIsLoggedAndFailsThePhase) {
  ProgramBuilder b(3);
  const auto s = b.bytes(0, 64, 0x60000);
  const auto d = b.bytes(1, 64, 0x70000);
  // An alias is refused as a destination. Its 16 bytes match the source view below, so the byte
  // counts agree and cannot be what fails.
  const auto readonly = b.alias(b.bytes(2, 16, 0x70000));
  // This valid phase takes index 0, so the phase under test gets the index 1 that the expected log
  // line spells out.
  b.phase({ProgramBuilder::exchange(b.whole(s), {b.whole(d)})});
  const zur_codegen::low::graph::WorkProvenance provenance{zur_codegen::graph::OperationId{3}, std::nullopt,
                                                            zur_codegen::low::graph::WorkReason::PrecisionCast};
  const auto failing = ProgramBuilder::exchange(b.byte_range(s, 16, 32), {b.whole(readonly), b.byte_range(d, 0, 16)});
  // The failing exchange sits third among valid ones, which gives transfer=2 when counted from
  // zero.
  const auto phase = b.phase({ProgramBuilder::exchange(b.byte_range(s, 0, 16), {b.byte_range(d, 0, 16)}),
                              ProgramBuilder::exchange(b.byte_range(s, 32, 48), {b.byte_range(d, 32, 48)}), failing,
                              ProgramBuilder::exchange(b.byte_range(s, 48, 64), {b.byte_range(d, 48, 64)})},
                             provenance);
  const zur_codegen::low::LowProgram program = b.program();

  for (const int threads : {1, 8}) {
    // A default-constructed expected holds an empty vector, so the error check below also fails if
    // the callback never runs.
    std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepared;
    const auto events = place_test::events_of("off,zur_codegen::exchange=error", [&] {
      prepared = place_test::in_arena(
          threads, [&] { return prepare_phase(program, b.placement(), program.graph->exchange_phases[phase], {}); });
    });
    ASSERT_FALSE(prepared.has_value()) << threads;
    EXPECT_EQ(prepared.error(), ExchangeLoweringError::invalid_destination());
    const std::string expected = "ERROR zur_codegen::exchange: failed to prepare logical exchange transfer phase=1 "
                                 "transfer=2 provenance=" +
                                 zur_common::debug_string(provenance) +
                                 " source=" + zur_common::debug_string(failing.source) +
                                 " destinations=" + zur_common::debug_string(failing.destinations) +
                                 " error=InvalidDestination";
    EXPECT_EQ(events, std::vector<std::string>{expected}) << threads;
  }
}

}  // namespace

}  // namespace exchange_prepare_phase_test
