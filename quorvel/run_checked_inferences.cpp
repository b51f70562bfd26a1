/*
 * Drives one host session from its opening to the last output, handing each call's bytes to the
 * caller's check as they arrive. The package's call count is compared first, then the session
 * starts, loads weights if the package has any, and runs the calls strictly one after another.
 * Device state is consulted when starting or invoking fails and once after the last call.
 */
#include "quorvel/run_checked_inferences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "quorvel/run_timeout.hpp"

namespace quorvel {

using zur_common::Error;

std::expected<std::vector<std::uint8_t>, Error> run_checked_inferences(
    zur_runtime::Runtime& runtime, const zur_package::Application& application, std::span<const std::uint8_t> weights,
    const InferenceInputBuilder& input_builder, const InferenceOutputCheck& output_check, std::uint64_t timeout_seconds,
    std::uint32_t calls, const DeviceChecks& checks, std::ostream& err) {
  const auto& host_calls = application.host_exchange.calls;
  const auto run = std::ranges::find_if(host_calls, [](const zur_package::HostCall& c) { return c.name == "run"; });
  if (run == host_calls.end()) return std::unexpected(Error::msg("package has no run call"));
  // The caller's count must equal the one in the package; neither a smaller nor a larger number is
  // accepted.
  if (run->invocations != calls) {
    return std::unexpected(Error::msg(
        fmt::format("requested {} inference calls, but the package was built for {}", calls, run->invocations)));
  }
  auto session = runtime.host_session(application);
  if (!session) return std::unexpected(zur_common::chain_of(session.error()));
  // A call's phases wait as long as the run may: on the simulated device a
  // phase of a device-scale package takes far longer than on silicon.
  session->set_poll_timeout(run_timeout(timeout_seconds));
  if (auto started = session->start(); !started) {
    err << "startFailureDiagnostics=" << checks.diagnostics(runtime.device(), application) << "\n";
    return std::unexpected(zur_common::chain_of(started.error()));
  }
  // The package's weight list decides this, not the `weights` argument. The call is collected
  // before the loop so that initialization has ended when the first input is built.
  if (!application.weights.empty()) {
    auto initialize = session->invoke_streaming_deferred("initialize", weights);
    if (!initialize) return std::unexpected(zur_common::chain_of(initialize.error()));
    auto collected = session->collect(*initialize);
    if (!collected) return std::unexpected(zur_common::chain_of(collected.error()));
  }
  std::vector<std::uint8_t> output;
  for (std::uint32_t call = 0; call < calls; ++call) {
    auto input = input_builder(call);
    if (!input) return std::unexpected(std::move(input).error());
    auto invoked = session->invoke_streaming_deferred("run", *input);
    if (!invoked) {
      err << "runFailureDiagnostics=" << checks.diagnostics(runtime.device(), application) << "\n";
      return std::unexpected(zur_common::chain_of(invoked.error()));
    }
    auto finished = session->finish(*invoked);
    if (!finished) return std::unexpected(zur_common::chain_of(finished.error()));
    output = std::move(*finished);
    // With 3 calls this runs at call 2, after its output has arrived but before output_check sees
    // it. If completion fails, the last output is therefore neither checked nor returned, while
    // the earlier ones have already been checked.
    if (call + 1 == calls) {
      if (auto completed = checks.completion(runtime.device(), application, timeout_seconds); !completed) {
        return std::unexpected(completed.error().context(
            fmt::format("deviceFailureDiagnostics={}", checks.diagnostics(runtime.device(), application))));
      }
    }
    output_check(call, output);
  }
  // Each call replaces the previous output, so only the last remains. With zero calls it is empty
  // and the completion check has not run.
  return output;
}

}  // namespace quorvel
