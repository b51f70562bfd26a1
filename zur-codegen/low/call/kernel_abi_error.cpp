/*
 * Turns a kernel call error into text in two forms: a sentence for the reader and a structural
 * debug form. Both visit the same variant and pick an overload by the held alternative, so a new
 * alternative needs one overload in each set before this compiles.
 */
#include "zur-codegen/low/call/kernel_abi_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::low::call {
namespace {

using E = KernelAbiError;
using zur_common::dbg;

std::string text(const E::RequirementMismatch&) { return "kernel requirements do not match the tile-kernel family"; }
std::string text(const E::Fp8Scale& e) { return fmt::format("FP8 hardware scale {} is outside -32..=31", e.scale); }
std::string text(const E::PointerArity& e) {
  // The actual count is printed before the expected one, the reverse of the field order: expected
  // 3 and actual 2 reads "kernel run has 2 pointer operands, ABI requires 3".
  return fmt::format("kernel run has {} pointer operands, ABI requires {}", e.actual, e.expected);
}
std::string text(const E::FragmentedOperand& e) {
  return fmt::format("kernel operand {} is fragmented into multiple views", e.operand);
}
std::string text(const E::Unavailable& e) {
  // The kernel has no sentence form here, so its debug text is embedded.
  return fmt::format("kernel {} has no device implementation", dbg(e.kernel));
}
std::string text(const E::MissingGemmRows&) { return "GEMM output view does not have a matrix row axis"; }
std::string text(const E::ElementCountOverflow&) { return "kernel element count overflowed"; }
std::string text(const E::UnsupportedElementCount& e) {
  // The divisor comes before the count in the sentence, unlike in the struct and the debug record.
  return fmt::format("kernel {} requires an element count divisible by {}, got {}", e.symbol, e.divisor, e.count);
}

void write_variant(zur_common::DebugWriter& w, const E::RequirementMismatch&) { w.unit("RequirementMismatch"); }
void write_variant(zur_common::DebugWriter& w, const E::Fp8Scale& e) { w.tuple("Fp8Scale").item(e.scale).finish(); }
void write_variant(zur_common::DebugWriter& w, const E::PointerArity& e) {
  // Both fields have the same type, so the names are what tells them apart in the output.
  w.record("PointerArity").field("expected", e.expected).field("actual", e.actual).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::FragmentedOperand& e) {
  w.tuple("FragmentedOperand").item(e.operand).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::Unavailable& e) {
  w.tuple("Unavailable").item(e.kernel).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::MissingGemmRows&) { w.unit("MissingGemmRows"); }
void write_variant(zur_common::DebugWriter& w, const E::ElementCountOverflow&) { w.unit("ElementCountOverflow"); }
void write_variant(zur_common::DebugWriter& w, const E::UnsupportedElementCount& e) {
  w.record("UnsupportedElementCount")
      .field("symbol", e.symbol)
      .field("count", e.count)
      .field("divisor", e.divisor)
      .finish();
}

}  // namespace

std::string KernelAbiError::message() const {
  // For example, Fp8Scale holding -40 gives "FP8 hardware scale -40 is outside -32..=31".
  return std::visit([](const auto& e) { return text(e); }, value);
}

void write_debug(zur_common::DebugWriter& w, const KernelAbiError& error) {
  std::visit([&](const auto& e) { write_variant(w, e); }, error.value);
}

}  // namespace zur_codegen::low::call
