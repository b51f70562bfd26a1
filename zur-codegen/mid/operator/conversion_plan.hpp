// The payload of a format conversion in the mid-level program: the operand
// storage before and after, and how the conversion is carried out.
#pragma once

#include <cstdint>

#include "zur-codegen/mid/operator/storage_requirements.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::op {

// On-tile kernel; direct re-tiling through the exchange; or staging in
// logical order and transforming after.
enum class ConversionStrategy : std::uint8_t { LocalKernel, DirectRetile, StageLogicalThenTransform };

struct ConversionPlan {
  OperandRequirement input;
  OperandRequirement output;
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;

  friend bool operator==(const ConversionPlan&, const ConversionPlan&) = default;
};

// `LocalKernel`, `DirectRetile`, `StageLogicalThenTransform`.
void write_debug(zur_common::DebugWriter& w, ConversionStrategy strategy);
void write_debug(zur_common::DebugWriter& w, const ConversionPlan& plan);
void hash_append(layout::Hasher& h, ConversionStrategy strategy);

}  // namespace zur_codegen::mid::op
