// Inputs of the benchmark runners whose result is known in closed form: every
// element of an input tensor holds one constant chosen by the tensor.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"
#include "quorvel/diagnostic/host_tensor.hpp"

namespace quorvel {

using ConstantRule = std::function<float(const diagnostic::DiagnosticTensor&)>;

// One host tensor per input, in list order, keyed by its value (a later input
// of the same value replaces an earlier one).
diagnostic::HostValueMap constant_inputs(std::span<const diagnostic::DiagnosticTensor> inputs,
                                         const ConstantRule& rule);

// "left" holds ones and everything else quarters, so each output element is
// inner × 0.25 exactly.
float gemm_benchmark_input_value(const diagnostic::DiagnosticTensor& tensor);

// "input" holds ones and every weight 1 / width, so each projection keeps a
// row of (nearly) ones.
ConstantRule projected_attention_input_rule(std::uint32_t width);

}  // namespace quorvel
