// The text form of a GEMM plan constraint on the command line,
// "OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL", read into the
// compiler's record. Separators and keywords match byte for byte; numbers are
// plain decimals with an optional "+".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zur-codegen/mid/gemm_plan_constraint.hpp"

namespace quorvel {

// The record, or the message of the first failing check. The fields are
// checked in a fixed order that decides which message a text with several
// faults gets: both grids, the column block, the operation id, orientation,
// memory class, reduction and local staging.
std::expected<zur_codegen::mid::GemmPlanConstraint, std::string> parse_gemm_plan_constraint(std::string_view text);

}  // namespace quorvel
