/*
 * Turns one colon-separated text into a GemmPlanConstraint. split cuts the text into eight fields,
 * number and grid convert the numeric ones, and reduction and plain keyword comparisons handle the
 * rest. The first failure returns its message at once, so the record is built after all checks
 * have passed. For example, 7:4x2x8:4x2:16:standard:normal:batch-4:direct gives source operation
 * 7, a 4 by 2 by 8 product grid, a 4 by 2 result grid, column block 16 and batches of 4.
 */
#include "quorvel/gemm_plan_constraint_text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/decimal_integer.hpp"

namespace quorvel {
namespace {

namespace mid = zur_codegen::mid;
namespace op = zur_codegen::mid::op;
using Failure = std::unexpected<std::string>;

// The result has one piece more than there are separators, and empty pieces are kept: an empty
// text gives one empty piece, and "4x2x" gives "4", "2" and an empty one. The pieces are views
// into the caller's text, so they must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

template <class T>
std::expected<T, std::string> number(std::string_view text) {
  auto value = parse_decimal<T>(text);
  if (!value) return Failure(std::string(message(value.error())));
  return *value;
}

// The "x"-separated partition counts of one grid, converted left to right.
std::expected<std::vector<std::uint16_t>, std::string> grid(std::string_view text) {
  // The number of counts is left open here; the caller checks for three or two.
  std::vector<std::uint16_t> counts;
  for (auto piece : split(text, 'x')) {
    auto count = number<std::uint16_t>(piece);
    if (!count) return Failure(count.error());
    counts.push_back(*count);
  }
  return counts;
}

std::expected<op::ReductionStaging, std::string> reduction(std::string_view text) {
  if (text == "complete") return op::ReductionStaging{op::ReductionStaging::Complete{}};
  if (text == "streamed") return op::ReductionStaging{op::ReductionStaging::Streamed{}};
  constexpr std::string_view prefix = "batch-";
  if (!text.starts_with(prefix)) return Failure("reduction must be complete, streamed, or batch-N");
  auto size = parse_decimal<std::uint16_t>(text.substr(prefix.size()));
  // A number that does not parse and a size that Batched::create turns down both end as an empty
  // optional, so they share one message.
  auto batched = size ? op::ReductionStaging::Batched::create(*size) : std::nullopt;
  if (!batched) return Failure("batch size must be a nonzero u16");
  return op::ReductionStaging{*batched};
}

}  // namespace

std::expected<mid::GemmPlanConstraint, std::string> parse_gemm_plan_constraint(std::string_view text) {
  const auto fields = split(text, ':');
  // The exact count makes the fixed indices 0 to 7 below valid; a missing or extra colon fails
  // here.
  if (fields.size() != 8) return Failure("expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL");

  auto product_grid = grid(fields[1]);
  if (!product_grid) return Failure(product_grid.error());
  if (product_grid->size() != 3) return Failure("GEMM grid must be ROWSxCOLUMNSxINNER");
  auto result_grid = grid(fields[2]);
  if (!result_grid) return Failure(result_grid.error());
  if (result_grid->size() != 2) return Failure("result grid must be ROWSxCOLUMNS");
  const auto zero = [](std::uint16_t count) { return count == 0; };
  // Both grids have parsed by now, so a malformed result grid is reported ahead of a zero in the
  // product grid.
  if (std::ranges::any_of(*product_grid, zero) || std::ranges::any_of(*result_grid, zero)) {
    return Failure("GEMM and result grid partitions must be nonzero");
  }

  auto column_block = number<std::uint32_t>(fields[3]);
  if (!column_block) return Failure(column_block.error());
  if (*column_block == 0) return Failure("GEMM output column block must be nonzero");
  // Unlike the partitions and the column block, an operation id of 0 is accepted.
  auto operation = number<std::uint32_t>(fields[0]);
  if (!operation) return Failure(operation.error());

  op::GemmOrientation orientation;
  if (fields[5] == "swapped") {
    orientation = op::GemmOrientation::Swapped;
  } else if (fields[5] == "normal") {
    orientation = op::GemmOrientation::Normal;
  } else {
    return Failure("orientation must be normal or swapped");
  }
  mid::layout::MemoryClass memory;
  if (fields[4] == "interleaved") {
    memory = mid::layout::MemoryClass::Zur21Interleaved;
  } else if (fields[4] == "standard") {
    memory = mid::layout::MemoryClass::Zur21Standard;
  } else {
    return Failure("memory must be standard or interleaved");
  }
  auto staging = reduction(fields[6]);
  if (!staging) return Failure(staging.error());
  op::LocalOperandStaging local;
  if (fields[7] == "direct") {
    local = op::LocalOperandStaging::Direct;
  } else if (fields[7] == "match-remote") {
    local = op::LocalOperandStaging::MatchRemote;
  } else {
    return Failure("local staging must be direct or match-remote");
  }

  return mid::GemmPlanConstraint{
      .source_operation = *operation,
      .orientation = orientation,
      .row_partitions = (*product_grid)[0],
      .column_partitions = (*product_grid)[1],
      .inner_partitions = (*product_grid)[2],
      .result_row_partitions = (*result_grid)[0],
      .result_column_partitions = (*result_grid)[1],
      .output_column_block = *column_block,
      .weight_memory_class = memory,
      .reduction_staging = *staging,
      .local_weight_staging = local,
  };
}

}  // namespace quorvel
