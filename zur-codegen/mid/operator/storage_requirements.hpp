// The operand and result storage a dispatch needs: per operand its format,
// alignment, tail bytes the kernel may touch, local staging and
// materialisation; whether the result may reuse an input's storage; and the
// groups of operands that must not share storage.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "zur-codegen/mid/layout/tensor_format.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::op {

// Whether the part of an operand already on the tile is used as it is, or
// staged in the same form as the parts received from other tiles.
enum class LocalOperandStaging : std::uint8_t { Direct, MatchRemote };
// Whether the operand exists whole before the kernel, or only the slices each
// kernel dispatch needs are materialised.
enum class OperandMaterialization : std::uint8_t { Complete, DispatchSlices };

struct OperandRequirement {
  layout::TensorFormat format;
  // A power of two for a legal plan.
  std::uint32_t alignment = 1;
  std::uint32_t access_tail_bytes = 0;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;

  friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
};

struct OutputAliasing {
  struct Fresh {
    friend bool operator==(const Fresh&, const Fresh&) = default;
  };
  // The result may be written over one of these inputs (indices into the inputs).
  struct MayAliasInputs {
    std::vector<std::uint16_t> inputs;
    friend bool operator==(const MayAliasInputs&, const MayAliasInputs&) = default;
  };

  std::variant<Fresh, MayAliasInputs> value;

  friend bool operator==(const OutputAliasing&, const OutputAliasing&) = default;
};

// One operand of a plan by position.
struct MemoryOperand {
  struct Output {
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct Input {
    std::uint16_t index;
    friend bool operator==(const Input&, const Input&) = default;
  };

  std::variant<Output, Input> value;

  friend bool operator==(const MemoryOperand&, const MemoryOperand&) = default;
};

struct StorageRequirements {
  // One per operation input, in input order.
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  // Groups of operands that must not share storage.
  std::vector<std::vector<MemoryOperand>> distinct_elements;

  friend bool operator==(const StorageRequirements&, const StorageRequirements&) = default;
};

// `Direct`, `MatchRemote`; `Complete`, `DispatchSlices`; `Fresh`,
// `MayAliasInputs([0, 1])`; `Output`, `Input(1)`; records for the rest.
void write_debug(zur_common::DebugWriter& w, LocalOperandStaging staging);
void write_debug(zur_common::DebugWriter& w, OperandMaterialization materialization);
void write_debug(zur_common::DebugWriter& w, const OperandRequirement& requirement);
void write_debug(zur_common::DebugWriter& w, const OutputAliasing& aliasing);
void write_debug(zur_common::DebugWriter& w, const MemoryOperand& operand);
void write_debug(zur_common::DebugWriter& w, const StorageRequirements& requirements);
void hash_append(layout::Hasher& h, const OperandRequirement& requirement);
void hash_append(layout::Hasher& h, const OutputAliasing& aliasing);
void hash_append(layout::Hasher& h, const MemoryOperand& operand);
void hash_append(layout::Hasher& h, const StorageRequirements& requirements);

}  // namespace zur_codegen::mid::op
