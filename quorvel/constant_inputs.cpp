/*
 * Fills whole tensors with a single constant each, taking the constant from a rule that looks at
 * the tensor.
 */
#include "quorvel/constant_inputs.hpp"

namespace quorvel {

diagnostic::HostValueMap constant_inputs(std::span<const diagnostic::DiagnosticTensor> inputs,
                                         const ConstantRule& rule) {
  diagnostic::HostValueMap values;
  for (const auto& tensor : inputs) {
    // The rule is called once per tensor, not per element.
    diagnostic::HostTensor host{tensor.shape, std::vector<float>(diagnostic::element_count(tensor.shape), rule(tensor))};
    values.insert_or_assign(tensor.value, std::move(host));
  }
  return values;
}

float gemm_benchmark_input_value(const diagnostic::DiagnosticTensor& tensor) {
  return tensor.name == "left" ? 1.0f : 0.25f;
}

ConstantRule projected_attention_input_rule(std::uint32_t width) {
  // `width` must not be zero. A width of 4 gives exactly 0.25, while 768 gives a rounded value.
  const float weight = 1.0f / static_cast<float>(width);
  // The weight is captured by value, so the rule stays valid after this function returns.
  return [weight](const diagnostic::DiagnosticTensor& tensor) { return tensor.name == "input" ? 1.0f : weight; };
}

}  // namespace quorvel
