/*
 * Checks the error type a package build returns: how errors of its stages convert into it, what
 * message, source and debug form it then gives, and which of its values count as failures of the
 * machine. Two tests walk tables whose rows make a `PackageBuildError` from another error or from
 * a factory and state what it must yield. The others follow single errors through conversion,
 * comparison and the cause chain. The tests share no mutable state, so their order does not
 * matter.
 */
#include "zur-codegen/package/package_build_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "zur-codegen/memory/memory_layout_error.hpp"
#include "zur-common/debug.hpp"

namespace {

using zur_codegen::package::IntegerConversionError;
using zur_codegen::package::PackageBuildError;

// The build's stages return their own errors; each converts implicitly.
std::expected<int, PackageBuildError> fails_with_storage() {
  // The `std::unexpected` holds a `StorageError`, not the declared error type; `std::expected`
  // takes it in a return statement only while that error converts implicitly. Making the
  // conversion explicit would stop this line from compiling.
  return std::unexpected(zur_codegen::storage::StorageError::invalid_view());
}

// Rows with a literal text pin the wording itself. Rows that call `message()` on a freshly made
// inner error pin only the prefix and the unchanged inner text, so they survive a rewording inside
// that stage.
TEST(PackageBuildError, EveryVariantHasItsMessageAndSource) {
  // The text of a generic-category code comes from the platform, and the I/O row expects it word
  // for word.
  const std::error_code missing(ENOENT, std::generic_category());
  struct Case {
    // Copy-initialized from the braces of each row, so a row that gives a bare stage error or
    // `std::error_code` also proves that its implicit conversion exists.
    PackageBuildError error;
    std::string message;
    // The source's own text; empty for variants without a source.
    std::string source;
  };
  // The message is usually a prefix plus the source: `invalid tile program: generated code size
  // overflow` gains `code generation failed: ` in front. The row made by `kernel_run` differs, as
  // its message also ends with the run's kernel, operation, value and tile in parentheses while
  // its source stays the bare kernel error. The two limit rows go over by one, 16385 against 16384
  // and 81921 against 81920, and have no source.
  const Case cases[] = {
      {PackageBuildError::exchange_transfer_limit_exceeded(16385, 16384),
       "exchange transfer count exceeds per-tile limit: 16385 fragments, limit 16384", ""},
      {PackageBuildError::exchange_budget_exceeded(81921, 81920),
       "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes", ""},
      {zur_codegen::emit::CodegenError::invalid("generated code size overflow"),
       "code generation failed: invalid tile program: generated code size overflow",
       "invalid tile program: generated code size overflow"},
      {zur_elf::ElfError::link("duplicate symbol \"gemm\""),
       "ELF processing failed: link error: duplicate symbol \"gemm\"", "link error: duplicate symbol \"gemm\""},
      {zur_exchange::ExchangeError::tile(7), "exchange encoding failed: " + zur_exchange::ExchangeError::tile(7).message(),
       zur_exchange::ExchangeError::tile(7).message()},
      {zur_package::PackageError::invalid("tile images are not sorted"),
       "package construction failed: " + zur_package::PackageError::invalid("tile images are not sorted").message(),
       zur_package::PackageError::invalid("tile images are not sorted").message()},
      {missing, "I/O error: No such file or directory", "No such file or directory"},
      {IntegerConversionError{}, "integer conversion failed: value out of range for the target integer type",
       "value out of range for the target integer type"},
      {PackageBuildError::invalid("tile count 65 is not a multiple of 64"),
       "invalid package build: tile count 65 is not a multiple of 64", ""},
      {zur_codegen::mid::LoweringError{zur_codegen::mid::LoweringError::EmptyTileGroup{}},
       "mid-level lowering failed: " +
           zur_codegen::mid::LoweringError{zur_codegen::mid::LoweringError::EmptyTileGroup{}}.message(),
       zur_codegen::mid::LoweringError{zur_codegen::mid::LoweringError::EmptyTileGroup{}}.message()},
      {zur_codegen::low::expand::ExpansionError{zur_codegen::low::expand::ExpansionError::IdOverflow{}},
       "tile scheduling failed: " +
           zur_codegen::low::expand::ExpansionError{zur_codegen::low::expand::ExpansionError::IdOverflow{}}.message(),
       zur_codegen::low::expand::ExpansionError{zur_codegen::low::expand::ExpansionError::IdOverflow{}}.message()},
      {zur_codegen::low::call::KernelAbiError{zur_codegen::low::call::KernelAbiError::RequirementMismatch{}},
       "kernel planning failed: kernel requirements do not match the tile-kernel family",
       "kernel requirements do not match the tile-kernel family"},
      // A refused run is named: its kernel, operation, value and tile.
      {PackageBuildError::kernel_run(
           zur_codegen::low::call::KernelAbiError{zur_codegen::low::call::KernelAbiError::RequirementMismatch{}},
           zur_codegen::kernel::specialization::KernelRunSite{
               .kernel = zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::Gelu{}},
               .provenance = {zur_codegen::graph::OperationId{2}, zur_codegen::mid::MidValueId{11},
                              zur_codegen::low::graph::WorkReason::OperatorKernel},
               .tile = 5}),
       "kernel planning failed: kernel requirements do not match the tile-kernel family (kernel Gelu, operation "
       "Some(OperationId(2)), value Some(MidValueId(11)), tile 5)",
       "kernel requirements do not match the tile-kernel family"},
      {zur_codegen::place::PlacementError::invalid_alias(9),
       "placement failed: " + zur_codegen::place::PlacementError::invalid_alias(9).message(),
       zur_codegen::place::PlacementError::invalid_alias(9).message()},
      {zur_codegen::exchange::ExchangeLoweringError::overflow(),
       "exchange lowering failed: " + zur_codegen::exchange::ExchangeLoweringError::overflow().message(),
       zur_codegen::exchange::ExchangeLoweringError::overflow().message()},
      {zur_codegen::tile::TileLoweringError::nested_repeat(),
       "tile-program lowering failed: nested finalized repeats are not yet supported",
       "nested finalized repeats are not yet supported"},
      {zur_codegen::storage::StorageError::invalid_view(),
       "storage layout failed: " + zur_codegen::storage::StorageError::invalid_view().message(),
       zur_codegen::storage::StorageError::invalid_view().message()},
  };
  for (const Case& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    const auto source = c.error.source();
    // Here an empty string means that no source may exist, not that a source has empty text. The
    // checks further down dereference the source, so such a row has to stop here.
    if (c.source.empty()) {
      EXPECT_FALSE(source.has_value());
      continue;
    }
    // Fatal because the next line dereferences the optional; a failure here ends the whole test,
    // so later rows go unchecked.
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->message, c.source);
    // The chain shows the inner text once, below the outer message.
    const auto chain = zur_common::chain_of(c.error);
    // `source()` and `chain_of` are separate ways to the same cause, and both must give the same
    // text.
    ASSERT_NE(chain.source, nullptr);
    EXPECT_EQ(chain.source->message, c.source);
  }
}

TEST(PackageBuildError, WrappedErrorsKeepTheirOwnCauses) {
  // An ELF I/O error carries its own cause; the build error's chain keeps it.
  const PackageBuildError error = zur_elf::ElfError::io(std::error_code(EACCES, std::generic_category()));
  const auto chain = zur_common::chain_of(error);
  ASSERT_NE(chain.source, nullptr);
  // The first cause is the ELF error's full text, which already includes the system error. The
  // number 13 is the value of `EACCES` on Linux.
  EXPECT_EQ(chain.source->message, "I/O error: Permission denied (os error 13)");
  // One level deeper stands the system error alone, without the `I/O error: ` prefix. Wrapping
  // that kept only the ELF error's text would lose this level.
  ASSERT_NE(chain.source->source, nullptr);
  EXPECT_EQ(chain.source->source->message, "Permission denied (os error 13)");
}

// This conversion flattens the error: its text moves into the `reason` of `Invalid`, and no source
// is left to ask for.
TEST(PackageBuildError, MemoryLayoutErrorBecomesInvalidWithItsOwnText) {
  const auto layout = zur_codegen::memory::MemoryLayoutError::no_range("exchange row tables", 4096);
  const PackageBuildError error = layout;
  // `std::get` throws when the variant holds another alternative, so the test must stop here
  // first.
  ASSERT_TRUE(std::holds_alternative<PackageBuildError::Invalid>(error.value));
  EXPECT_EQ(std::get<PackageBuildError::Invalid>(error.value).reason, layout.message());
  EXPECT_EQ(error.message(), "invalid package build: " + layout.message());
  EXPECT_FALSE(error.source().has_value());
}

TEST(PackageBuildError, StageErrorsConvertWhereReturned) {
  const auto result = fails_with_storage();
  ASSERT_FALSE(result.has_value());
  // The implicit conversion and the named factory `storage` must give equal values, so callers may
  // use either.
  EXPECT_EQ(result.error(), PackageBuildError::storage(zur_codegen::storage::StorageError::invalid_view()));
}

// What the machine building a program failed at says nothing of the
// program; what planning, placing, fitting or linking it failed at does.
TEST(PackageBuildError, OnlyTheMachinesFailuresAreMachineFailures) {
  // `EAGAIN` is what POSIX process creation reports when a resource limit refuses a new process.
  const std::error_code refused(EAGAIN, std::generic_category());
  const std::filesystem::path entry = "/cache/kernels/ab12";
  struct Case {
    std::string name;
    PackageBuildError error;
    bool machine;
  };
  // Rows come in contrasting groups. A cache entry takes the answer of the error it wraps: true
  // around an I/O error or a killed tool, false around a link error. A package I/O error is true
  // while a broken package rule is false. A fallback counts too: the budget error of 81921 against
  // 81920 is false alone, but true once its fallback is the refused process, and false again when
  // the fallback is a transfer limit.
  const Case cases[] = {
      {"process refused", refused, true},
      {"file", PackageBuildError::io(refused, "write \"state.json\": Resource temporarily unavailable"), true},
      {"tool not started", zur_elf::ElfError::io_errno(EAGAIN), true},
      {"cache entry not built",
       zur_elf::ElfError::entry(entry, zur_elf::ElfError::io_errno(EAGAIN)), true},
      {"tool killed", zur_elf::ElfError::tool("zurcc exited with signal: 9 (SIGKILL)"), true},
      {"cache entry's tool killed",
       zur_elf::ElfError::entry(entry, zur_elf::ElfError::tool("zurcc exited with signal: 9 (SIGKILL)")), true},
      {"unreadable object", zur_elf::ElfError::object("truncated section header"), true},
      {"package file", zur_package::PackageError::io("read \"a.zurpkg\": Input/output error"), true},
      {"link", zur_elf::ElfError::link("duplicate symbol \"gemm\""), false},
      {"cache entry's link", zur_elf::ElfError::entry(entry, zur_elf::ElfError::link("image size overflow")), false},
      {"exchange budget", PackageBuildError::exchange_budget_exceeded(81921, 81920), false},
      {"transfer limit", PackageBuildError::exchange_transfer_limit_exceeded(16385, 16384), false},
      {"placement", PackageBuildError::placement(zur_codegen::place::PlacementError{
                        zur_codegen::place::PlacementError::OutOfMemory{}}), false},
      {"storage", zur_codegen::storage::StorageError::invalid_view(), false},
      {"invalid", PackageBuildError::invalid("exchange row tables need 4096 bytes"), false},
      {"package rule", zur_package::PackageError::invalid("tile images are not sorted"), false},
      {"lean attempt refused",
       PackageBuildError::exchange_budget_exceeded(81921, 81920).with_fallback(PackageBuildError(refused)), true},
      {"lean attempt over budget",
       PackageBuildError::exchange_budget_exceeded(81921, 81920)
           .with_fallback(PackageBuildError::exchange_transfer_limit_exceeded(16385, 16384)),
       false},
  };
  // Not fatal, so one run reports every misjudged row by its name.
  for (const Case& c : cases) EXPECT_EQ(zur_codegen::package::is_machine_failure(c.error), c.machine) << c.name;
}

// Three shapes are pinned: named fields in braces, a single payload in parentheses, and an empty
// payload type as its bare name.
TEST(PackageBuildError, DebugFormNamesTheVariantAndStructFields) {
  EXPECT_EQ(zur_common::debug_string(PackageBuildError::exchange_transfer_limit_exceeded(5, 4)),
            "ExchangeTransferLimitExceeded { transfers: 5, limit: 4 }");
  EXPECT_EQ(zur_common::debug_string(PackageBuildError::exchange_budget_exceeded(9, 8)),
            "ExchangeBudgetExceeded { bytes: 9, budget: 8 }");
  // A string payload keeps its quotes in the debug form, unlike in `message()`.
  EXPECT_EQ(zur_common::debug_string(PackageBuildError::invalid("no tiles")), "Invalid(\"no tiles\")");
  EXPECT_EQ(zur_common::debug_string(PackageBuildError(IntegerConversionError{})),
            "Integer(IntegerConversionError)");
  // The inner part is composed from the storage error's own debug form, so only the `Storage(...)`
  // wrapper is fixed here.
  EXPECT_EQ(zur_common::debug_string(PackageBuildError(zur_codegen::storage::StorageError::invalid_view())),
            "Storage(" + zur_common::debug_string(zur_codegen::storage::StorageError::invalid_view()) + ")");
}

}  // namespace
