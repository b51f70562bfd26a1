/*
 * Writes the name of a scalar word by using its code as an index into a table, so the names must
 * stand in the order of the enum's codes.
 */
#include "zur-codegen/kernel/abi/scalar_value.hpp"

#include <string_view>

#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::abi {

void write_debug(zur_common::DebugWriter& w, ScalarValue value) {
  static constexpr std::string_view kNames[] = {
      "ElementCount",       "RowCount",           "GemmRows",          "SoftmaxKeyColumns",
      "SoftmaxSplitRows",   "ReductionPartials",  "ApplyParts",        "InputLogicalWidth",
      "InputPhysicalWidth", "GemmFp8Scale",       "CastSourceParameter", "CastTargetScale",
      "CastOutputBlock",    "CastSourceCount",    "CastSourcePadding", "InputRows",
      "OutputFp8Scale",     "OutputAmpLeft",      "MergeInitial",      "MergeFinal",
      "ZeroBlocks",         "ZeroTailWords",      "RowAxisLogical",    "RowAxisPhysical",
      "InputBatch",         "LogicalWidth",       "PhysicalWidth",     "RearrangeTargetCode",
      "FirstOperandElements", "SecondOperandElements"};
  // Catches a missing name but not two swapped ones. A new code needs its name appended and this
  // count raised, or the index would run past the table.
  static_assert(std::size(kNames) == 30);
  w.unit(kNames[static_cast<std::size_t>(value)]);
}

}  // namespace zur_codegen::kernel::abi
