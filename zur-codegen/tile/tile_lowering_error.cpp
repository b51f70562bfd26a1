/*
 * Builds tile lowering errors and renders them in two forms, one for users and one for debugging.
 * The factories wrap their arguments in one alternative of the variant, and both renderers
 * dispatch on that alternative through a visitor with an overload per alternative. A new
 * alternative therefore needs an overload in both visitors, or the visits do not compile. Wrapped
 * errors are moved in and later asked for their own text, so their wording stays with their own
 * types.
 */
#include "zur-codegen/tile/tile_lowering_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::tile {
namespace {

using E = TileLoweringError;
using zur_common::dbg;

// Stateless, so a fresh instance per visit costs nothing. Identifiers go through the debug
// formatter, while plain integers are formatted directly.
struct MessageOf {
  std::string operator()(const E::Kernel& e) const {
    // Without a site the wrapped text stands alone; with one, the kernel, operation, value and
    // tile follow it in parentheses.
    if (!e.site) return e.error.message();
    return fmt::format("{} (kernel {}, operation {}, value {}, tile {})", e.error.message(), dbg(e.site->kernel),
                       dbg(e.site->provenance.operation), dbg(e.site->provenance.value), e.site->tile);
  }
  std::string operator()(const E::ExchangeDiagnostic& e) const { return e.error.message(); }
  std::string operator()(const E::UnknownExchange&) const {
    return "tile schedule refers to an unknown exchange phase";
  }
  std::string operator()(const E::MissingExchangeRow& e) const {
    return fmt::format("exchange phase has no row for tile {}", e.tile);
  }
  std::string operator()(const E::NestedRepeat&) const { return "nested finalized repeats are not yet supported"; }
  std::string operator()(const E::Overflow&) const { return "tile-program address arithmetic overflowed"; }
  std::string operator()(const E::InvalidRepeat&) const { return "repeat iterated input has no placed first block"; }
  std::string operator()(const E::MissingExecutionTiles& e) const {
    return fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", e.execution, e.scheduled);
  }
  std::string operator()(const E::ExchangeCodeMemory& e) const {
    // Addresses are printed in hexadecimal, so an end of 524304 with a limit of 524288 reads as
    // 0x80010 beyond 0x80000.
    return fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}", e.start, e.end,
                       e.limit);
  }
  std::string operator()(const E::ExchangeRowDataConflict& e) const {
    return fmt::format(
        "tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data at 0x{:x}", e.tile,
        dbg(e.phase), e.row_address, e.transfer, dbg(e.kind), e.data_address);
  }
  std::string operator()(const E::InvalidLocalCopy& e) const {
    // Both ends are shown as shard+offset, with the offset and the byte count in decimal.
    return fmt::format("tile {} local copy {}+{} -> {}+{} has invalid addresses or byte count {}", e.tile,
                       dbg(e.source_shard), e.source_offset, dbg(e.destination_shard), e.destination_offset, e.bytes);
  }
};

// Holds a reference to the caller's writer, so an instance must not outlive it; here it lives for
// a single visit. Alternatives without data are written as a bare name, the others as a tuple or
// as a record with named fields.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Kernel& e) const {
    // The tuple has two items or one: a missing site is left out instead of being shown as an
    // empty optional.
    if (e.site) {
      w.tuple("Kernel").item(e.error).item(*e.site).finish();
    } else {
      w.tuple("Kernel").item(e.error).finish();
    }
  }
  void operator()(const E::ExchangeDiagnostic& e) const { w.tuple("ExchangeDiagnostic").item(e.error).finish(); }
  void operator()(const E::UnknownExchange&) const { w.unit("UnknownExchange"); }
  void operator()(const E::MissingExchangeRow& e) const { w.tuple("MissingExchangeRow").item(e.tile).finish(); }
  void operator()(const E::NestedRepeat&) const { w.unit("NestedRepeat"); }
  void operator()(const E::Overflow&) const { w.unit("Overflow"); }
  void operator()(const E::InvalidRepeat&) const { w.unit("InvalidRepeat"); }
  void operator()(const E::MissingExecutionTiles& e) const {
    w.record("MissingExecutionTiles").field("scheduled", e.scheduled).field("execution", e.execution).finish();
  }
  void operator()(const E::ExchangeCodeMemory& e) const {
    w.record("ExchangeCodeMemory").field("start", e.start).field("end", e.end).field("limit", e.limit).finish();
  }
  void operator()(const E::ExchangeRowDataConflict& e) const {
    // The field names are plain strings, so renaming a member of the struct does not change them;
    // they have to be kept in step by hand.
    w.record("ExchangeRowDataConflict")
        .field("tile", e.tile)
        .field("phase", e.phase)
        .field("row_address", e.row_address)
        .field("transfer", e.transfer)
        .field("kind", e.kind)
        .field("data_address", e.data_address)
        .finish();
  }
  void operator()(const E::InvalidLocalCopy& e) const {
    w.record("InvalidLocalCopy")
        .field("tile", e.tile)
        .field("source_shard", e.source_shard)
        .field("source_offset", e.source_offset)
        .field("destination_shard", e.destination_shard)
        .field("destination_offset", e.destination_offset)
        .field("bytes", e.bytes)
        .finish();
  }
};

}  // namespace

std::string TileLoweringError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const TileLoweringError& error) { std::visit(DebugOf{w}, error.value); }

// For a failure not tied to a particular kernel run: the empty site makes both renderings show the
// wrapped error alone.
TileLoweringError TileLoweringError::kernel(kernel::KernelMaterializationError error) {
  return {Kernel{std::move(error), std::nullopt}};
}
TileLoweringError TileLoweringError::kernel_run(kernel::KernelMaterializationError error,
                                                kernel::specialization::KernelRunSite site) {
  // The engaged site is what separates this from the factory above; both produce the same
  // alternative, but they compare unequal even for equal errors.
  return {Kernel{std::move(error), std::move(site)}};
}
TileLoweringError TileLoweringError::exchange_diagnostic(exchange::ExchangeLoweringError error) {
  // Emplaced rather than moved through a temporary alternative: the temporary
  // draws a false -Wmaybe-uninitialized from g++ 12 at -O1 in some unity batches.
  TileLoweringError result{UnknownExchange{}};
  // Destroys the placeholder and builds the real alternative in place, so no caller sees the
  // placeholder. The struct has no constructor of its own, so this relies on C++20 initialising
  // aggregates from parentheses.
  result.value.emplace<ExchangeDiagnostic>(std::move(error));
  return result;
}
// The type named inside the braces selects the variant's alternative; the outer braces initialise
// the error's single member.
TileLoweringError TileLoweringError::unknown_exchange() { return {UnknownExchange{}}; }
TileLoweringError TileLoweringError::missing_exchange_row(std::uint16_t tile) { return {MissingExchangeRow{tile}}; }
TileLoweringError TileLoweringError::nested_repeat() { return {NestedRepeat{}}; }
TileLoweringError TileLoweringError::overflow() { return {Overflow{}}; }
TileLoweringError TileLoweringError::invalid_repeat() { return {InvalidRepeat{}}; }
// Both counts have the same type, so swapped arguments would compile. The message prints them in
// the opposite order: scheduled 8 and execution 4 give "execution has 4 tiles, fewer than the 8
// scheduled tiles".
TileLoweringError TileLoweringError::missing_execution_tiles(std::uint16_t scheduled, std::uint16_t execution) {
  return {MissingExecutionTiles{scheduled, execution}};
}
TileLoweringError TileLoweringError::exchange_code_memory(std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  return {ExchangeCodeMemory{start, end, limit}};
}
// Takes the filled struct whole, so callers set its fields directly instead of passing a row of
// similar integers.
TileLoweringError TileLoweringError::exchange_row_data_conflict(ExchangeRowDataConflict conflict) { return {conflict}; }
TileLoweringError TileLoweringError::invalid_local_copy(InvalidLocalCopy copy) { return {copy}; }

}  // namespace zur_codegen::tile
