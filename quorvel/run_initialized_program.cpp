#include "quorvel/run_initialized_program.hpp"

#include "quorvel/device_checks.hpp"
#include "quorvel/run_checked_inferences.hpp"

namespace quorvel {

// The single-call case of the checked loop: the same session steps, the
// input handed over as it is and nothing checked per call.
std::expected<std::vector<std::uint8_t>, zur_common::Error> run_initialized_program(
    zur_runtime::Runtime& runtime, const zur_package::Application& application, std::span<const std::uint8_t> weights,
    std::span<const std::uint8_t> inputs, std::uint64_t timeout_seconds, std::ostream& err) {
  const InferenceInputBuilder input =
      [inputs](std::uint32_t) -> std::expected<std::vector<std::uint8_t>, zur_common::Error> {
    return std::vector<std::uint8_t>(inputs.begin(), inputs.end());
  };
  const InferenceOutputCheck accept = [](std::uint32_t, std::span<const std::uint8_t>) {};
  return run_checked_inferences(runtime, application, weights, input, accept, timeout_seconds, 1, device_checks(), err);
}

}  // namespace quorvel
