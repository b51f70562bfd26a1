/*
 * Merges the bindings of all runs into one map, in which the first block list seen for an argument
 * is binding.
 */
#include "zur-codegen/exchange/repeat_inputs.hpp"

namespace zur_codegen::exchange {

std::expected<RepeatInputs, ExchangeLoweringError> repeat_inputs(std::span<const low::RepeatRun> runs) {
  RepeatInputs inputs;
  for (const low::RepeatRun& run : runs) {
    for (const low::graph::RepeatIterated& binding : run.iterated) {
      const auto [at, inserted] = inputs.try_emplace(binding.argument, binding.blocks);
      // Repeating a binding is fine as long as its blocks match in the same order.
      if (!inserted && at->second != binding.blocks) {
        return std::unexpected(
            ExchangeLoweringError::incompatible_repeat_rows("argument has inconsistent sequence bindings"));
      }
    }
  }
  return inputs;
}

}  // namespace zur_codegen::exchange
