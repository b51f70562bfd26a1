// The price of one execution of one mid-level operation: all its cycles, the
// exchange part of them, the temporary storage it needs on its busiest tile,
// and the exchange-table rows it adds. A repeat costs nothing itself; its body
// is priced step by step by the analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zur-codegen/estimate/memory/memory_usage.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::mid {

struct OperationCost {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;
  // Never interleaved.
  memory::MemoryUsage scratch;
  std::uint64_t exchange_rows = 0;

  friend bool operator==(const OperationCost&, const OperationCost&) = default;
};

// None for an operation without results, a planned operator not yet replaced
// by its implementation, or operands whose local shape cannot be formed
// (unresolvable layouts, reversed windows, product axes that do not resolve, a
// GEMM kernel with an empty block). `values` is the program's value table.
std::optional<OperationCost> operation_cost(const zur_codegen::mid::MidOperation& operation,
                                            std::span<const zur_codegen::mid::MidValue> values);

void write_debug(zur_common::DebugWriter& w, const OperationCost& cost);

}  // namespace zur_codegen::estimate::mid
