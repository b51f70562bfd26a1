// Why a tile's scheduled work could not become a tile program: a kernel run
// that cannot be called (named by its kernel, operation, value and tile),
// an exchange phase the tile has no row for, address arithmetic past 32 bits, a repeat
// or on-tile copy the code cannot express, exchange rows that leave the
// executable SRAM or share a memory element with their own data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/kernel/kernel_materialization_error.hpp"
#include "zur-codegen/kernel/specialization/kernel_run_site.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-common/error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile {

struct TileLoweringError {
  struct Kernel {
    kernel::KernelMaterializationError error;
    // The refused run, when the failure came from one.
    std::optional<kernel::specialization::KernelRunSite> site;
    friend bool operator==(const Kernel&, const Kernel&) = default;
  };
  struct ExchangeDiagnostic {
    exchange::ExchangeLoweringError error;
    friend bool operator==(const ExchangeDiagnostic&, const ExchangeDiagnostic&) = default;
  };
  struct UnknownExchange {
    friend bool operator==(const UnknownExchange&, const UnknownExchange&) = default;
  };
  struct MissingExchangeRow {
    std::uint16_t tile = 0;
    friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
  };
  struct NestedRepeat {
    friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  struct InvalidRepeat {
    friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
  };
  struct MissingExecutionTiles {
    std::uint16_t scheduled = 0;
    std::uint16_t execution = 0;
    friend bool operator==(const MissingExecutionTiles&, const MissingExecutionTiles&) = default;
  };
  struct ExchangeCodeMemory {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t limit = 0;
    friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
  };
  struct ExchangeRowDataConflict {
    std::uint16_t tile = 0;
    low::graph::ExchangePhaseId phase;
    std::uint32_t row_address = 0;
    std::uint32_t transfer = 0;
    exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
    std::uint32_t data_address = 0;
    friend bool operator==(const ExchangeRowDataConflict&, const ExchangeRowDataConflict&) = default;
  };
  struct InvalidLocalCopy {
    std::uint16_t tile = 0;
    low::graph::BlockValueId source_shard;
    std::uint32_t source_offset = 0;
    low::graph::BlockValueId destination_shard;
    std::uint32_t destination_offset = 0;
    std::uint32_t bytes = 0;
    friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
  };

  // Alternative order is part of the error's identity.
  std::variant<Kernel, ExchangeDiagnostic, UnknownExchange, MissingExchangeRow, NestedRepeat, Overflow, InvalidRepeat,
               MissingExecutionTiles, ExchangeCodeMemory, ExchangeRowDataConflict, InvalidLocalCopy>
      value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static TileLoweringError kernel(kernel::KernelMaterializationError error);
  static TileLoweringError kernel_run(kernel::KernelMaterializationError error,
                                      kernel::specialization::KernelRunSite site);
  static TileLoweringError exchange_diagnostic(exchange::ExchangeLoweringError error);
  static TileLoweringError unknown_exchange();
  static TileLoweringError missing_exchange_row(std::uint16_t tile);
  static TileLoweringError nested_repeat();
  static TileLoweringError overflow();
  static TileLoweringError invalid_repeat();
  static TileLoweringError missing_execution_tiles(std::uint16_t scheduled, std::uint16_t execution);
  static TileLoweringError exchange_code_memory(std::uint32_t start, std::uint32_t end, std::uint32_t limit);
  static TileLoweringError exchange_row_data_conflict(ExchangeRowDataConflict conflict);
  static TileLoweringError invalid_local_copy(InvalidLocalCopy copy);

  // The fixed text with its fields; wrapped errors show their own text, a
  // refused kernel run followed by where it sits.
  std::string message() const;
  // Always empty: a wrapped error is shown in the message instead.
  std::optional<zur_common::Error> source() const { return std::nullopt; }

  friend bool operator==(const TileLoweringError&, const TileLoweringError&) = default;
};

// The variant name with its payload: `Overflow`, `MissingExchangeRow(3)`,
// `ExchangeCodeMemory { start: .., end: .., limit: .. }`,
// `Kernel(FragmentedView { .. }, KernelRunSite { .. })`.
void write_debug(zur_common::DebugWriter& w, const TileLoweringError& error);

}  // namespace zur_codegen::tile
