// The error of the kernel call checks: requirements that do not fit the
// kernel family, operands the call ABI cannot pass, kernels without a device
// implementation, and shapes or element counts the kernels cannot take. It
// has no underlying cause; the kernel build wraps it without rewording it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::call {

struct KernelAbiError {
  struct RequirementMismatch {
    friend bool operator==(const RequirementMismatch&, const RequirementMismatch&) = default;
  };
  struct Fp8Scale {
    std::int32_t scale;
    friend bool operator==(const Fp8Scale&, const Fp8Scale&) = default;
  };
  struct PointerArity {
    std::size_t expected;
    std::size_t actual;
    friend bool operator==(const PointerArity&, const PointerArity&) = default;
  };
  struct FragmentedOperand {
    std::size_t operand;
    friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
  };
  struct Unavailable {
    mid::op::TileKernelSpec kernel;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct MissingGemmRows {
    friend bool operator==(const MissingGemmRows&, const MissingGemmRows&) = default;
  };
  struct ElementCountOverflow {
    friend bool operator==(const ElementCountOverflow&, const ElementCountOverflow&) = default;
  };
  struct UnsupportedElementCount {
    std::string symbol;
    std::uint32_t count;
    std::uint32_t divisor;
    friend bool operator==(const UnsupportedElementCount&, const UnsupportedElementCount&) = default;
  };

  std::variant<RequirementMismatch, Fp8Scale, PointerArity, FragmentedOperand, Unavailable, MissingGemmRows,
               ElementCountOverflow, UnsupportedElementCount>
      value;

  // The fixed text with the payload filled in.
  std::string message() const;

  friend bool operator==(const KernelAbiError&, const KernelAbiError&) = default;
};

// `RequirementMismatch`, `Fp8Scale(-40)`, `PointerArity { expected: 3, actual: 2 }`,
// `FragmentedOperand(1)`, `Unavailable(Gelu)`,
// `UnsupportedElementCount { symbol: "..", count: 10, divisor: 4 }`.
void write_debug(zur_common::DebugWriter& w, const KernelAbiError& error);

}  // namespace zur_codegen::low::call
