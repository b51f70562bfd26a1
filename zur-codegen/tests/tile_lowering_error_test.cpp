/*
 * Pins the exact text of two error types: the message and the debug form, which names the variant
 * and its fields. The first test runs a table of `TileLoweringError` values through one loop,
 * while the second takes two `CodegenError` values step by step. Together they also fix where a
 * wrapped error shows up: `TileLoweringError` folds it into its own text and reports no cause,
 * whereas `CodegenError` keeps an exchange error reachable as the source of its chain.
 */
#include "zur-codegen/tile/tile_lowering_error.hpp"

#include <gtest/gtest.h>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace {

using zur_codegen::tile::TileLoweringError;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeLoweringError;
using zur_codegen::low::graph::BlockValueId;
using zur_codegen::low::graph::ExchangePhaseId;

TEST(TileLoweringError, MessagesAndDebugForms) {
  struct Case {
    TileLoweringError error;
    const char* message;
    const char* debug;
  };
  // Argument order and print order can differ: `missing_execution_tiles(129, 128)` takes the
  // scheduled count first, yet its message prints the execution count first. Addresses are
  // hexadecimal in the message and decimal in the debug form, so 0x5C000 comes out as 376832 and
  // 0x80001 as 524289.
  const Case cases[] = {
      {TileLoweringError::kernel(zur_codegen::kernel::KernelMaterializationError::fragmented_view(7, 2)),
       "kernel operand view of shard 7 has 2 physical byte spans", "Kernel(FragmentedView { shard: 7, spans: 2 })"},
      {TileLoweringError::kernel_run(
           zur_codegen::kernel::KernelMaterializationError::fragmented_view(2524, 0),
           {.kernel = {zur_codegen::mid::op::TileKernelSpec::FillZero{0, 0, false}},
            .provenance = {zur_codegen::graph::OperationId{17}, zur_codegen::mid::MidValueId{100}},
            .tile = 12}),
       "kernel operand view of shard 2524 has 0 physical byte spans (kernel FillZero { offset: 0, bytes: 0, "
       "padding_only: false }, operation Some(OperationId(17)), value Some(MidValueId(100)), tile 12)",
       "Kernel(FragmentedView { shard: 2524, spans: 0 }, KernelRunSite { kernel: FillZero { offset: 0, bytes: 0, "
       "padding_only: false }, operation: Some(OperationId(17)), value: Some(MidValueId(100)), tile: 12 })"},
      {TileLoweringError::exchange_diagnostic(ExchangeLoweringError::diagnostic_tile(9)),
       "exchange diagnostic refers to missing tile 9", "ExchangeDiagnostic(DiagnosticTile(9))"},
      {TileLoweringError::unknown_exchange(), "tile schedule refers to an unknown exchange phase", "UnknownExchange"},
      {TileLoweringError::missing_exchange_row(7), "exchange phase has no row for tile 7", "MissingExchangeRow(7)"},
      {TileLoweringError::nested_repeat(), "nested finalized repeats are not yet supported", "NestedRepeat"},
      {TileLoweringError::overflow(), "tile-program address arithmetic overflowed", "Overflow"},
      {TileLoweringError::invalid_repeat(), "repeat iterated input has no placed first block", "InvalidRepeat"},
      {TileLoweringError::missing_execution_tiles(129, 128),
       "execution has 128 tiles, fewer than the 129 scheduled tiles",
       "MissingExecutionTiles { scheduled: 129, execution: 128 }"},
      {TileLoweringError::exchange_code_memory(0x5C000, 0x80001, 0x80000),
       "exchange rows occupy 0x5c000..0x80001, beyond executable tile SRAM at 0x80000",
       "ExchangeCodeMemory { start: 376832, end: 524289, limit: 524288 }"},
      {TileLoweringError::exchange_row_data_conflict(
           {3, ExchangePhaseId{2}, 0x5C000, 0, ExchangeActivityKind::PartnerBusy, 0x5C100}),
       "tile 3 phase ExchangePhaseId(2) exchange row at 0x5c000 shares an SRAM element with transfer 0 PartnerBusy "
       "data at 0x5c100",
       "ExchangeRowDataConflict { tile: 3, phase: ExchangePhaseId(2), row_address: 376832, transfer: 0, kind: "
       "PartnerBusy, data_address: 377088 }"},
      {TileLoweringError::invalid_local_copy({0, BlockValueId{4}, 0, BlockValueId{5}, 2, 3}),
       "tile 0 local copy BlockValueId(4)+0 -> BlockValueId(5)+2 has invalid addresses or byte count 3",
       "InvalidLocalCopy { tile: 0, source_shard: BlockValueId(4), source_offset: 0, destination_shard: "
       "BlockValueId(5), destination_offset: 2, bytes: 3 }"},
  };
  // The checks in this loop are non-fatal, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(zur_common::debug_string(c.error), c.debug);
    // The wrapped diagnostics error is shown in the message, not as a cause.
    EXPECT_EQ(zur_common::chain_of(c.error).source, nullptr) << c.message;
  }
}

TEST(CodegenError, MessagesSourcesAndDebugForms) {
  using zur_codegen::emit::CodegenError;
  // A plain reason has no error beneath it: the text sits in the variant itself, so the chain ends
  // here.
  const auto invalid = CodegenError::invalid("generated code size overflow");
  EXPECT_EQ(invalid.message(), "invalid tile program: generated code size overflow");
  EXPECT_EQ(zur_common::debug_string(invalid), "Invalid(\"generated code size overflow\")");
  EXPECT_EQ(zur_common::chain_of(invalid).source, nullptr);

  // The reason passes through two wrappers and each adds its prefix: the schedule error puts
  // "exchange schedule is not encodable: " before "brz operand", and `CodegenError` puts "exchange
  // encoding failed: " before that.
  const auto operand = CodegenError::operand("brz operand");
  EXPECT_EQ(operand.message(), "exchange encoding failed: exchange schedule is not encodable: brz operand");
  EXPECT_EQ(zur_common::debug_string(operand), "Exchange(Schedule(\"brz operand\"))");
  const auto chain = zur_common::chain_of(operand);
  // Fatal, because the next check dereferences the source. That source carries the inner message
  // without the outer prefix.
  ASSERT_NE(chain.source, nullptr);
  EXPECT_EQ(chain.source->message, "exchange schedule is not encodable: brz operand");
}

}  // namespace
