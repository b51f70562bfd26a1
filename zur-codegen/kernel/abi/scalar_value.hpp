// The scalar argument words a tile kernel takes after its operand pointers,
// one variant per kind of word. The codes are part of the call contract with
// the device kernels and never change.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::abi {

enum class ScalarValue : std::uint8_t {
  ElementCount = 0,
  RowCount = 1,
  GemmRows = 2,
  SoftmaxKeyColumns = 3,
  SoftmaxSplitRows = 4,
  ReductionPartials = 5,
  ApplyParts = 6,
  InputLogicalWidth = 7,
  InputPhysicalWidth = 8,
  GemmFp8Scale = 9,
  CastSourceParameter = 10,
  CastTargetScale = 11,
  CastOutputBlock = 12,
  CastSourceCount = 13,
  CastSourcePadding = 14,
  InputRows = 15,
  OutputFp8Scale = 16,
  OutputAmpLeft = 17,
  MergeInitial = 18,
  MergeFinal = 19,
  ZeroBlocks = 20,
  ZeroTailWords = 21,
  RowAxisLogical = 22,
  RowAxisPhysical = 23,
  InputBatch = 24,
  LogicalWidth = 25,
  PhysicalWidth = 26,
  RearrangeTargetCode = 27,
  FirstOperandElements = 28,
  SecondOperandElements = 29,
};

// The variant's name: `ElementCount`, `CastOutputBlock`.
void write_debug(zur_common::DebugWriter& w, ScalarValue value);

}  // namespace zur_codegen::kernel::abi
