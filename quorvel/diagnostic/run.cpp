/*
 * Runs a diagnostic package on the device while its checkpoints are serviced from a poll callback,
 * with the host's values ready beforehand. Control goes from input preparation and host evaluation
 * to the session start, the optional weight upload, the polled "run" call, and finally the
 * completion checks and collection. The host value map is shared: evaluation works on it, and the
 * checkpoint state then points to it. Any failure returns at once, so the PASS line is written
 * only after every step has succeeded.
 */
#include "quorvel/diagnostic/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "quorvel/device_failure_diagnostics.hpp"
#include "quorvel/diagnose_completion.hpp"
#include "quorvel/diagnostic/checkpoint_poll.hpp"
#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "zur-common/log.hpp"

namespace quorvel::diagnostic {

using zur_common::Error;

namespace {

// The host-synchronisation register that takes the mark ending the run.
constexpr std::uint32_t kRunEndMarkRegister = 0x3030;

}  // namespace

std::expected<void, Error> run(zur_runtime::Runtime& runtime, const zur_codegen::graph::ComputeGraph& graph,
                               const zur_codegen::package::DiagnosticPackage& package, std::uint64_t samples,
                               std::chrono::nanoseconds timeout, float atol, float rtol, std::ostream& out,
                               std::ostream& /*err*/) {
  const auto& application = package.application;
  auto prepared = prepare_inputs(graph, application, package.inputs, false);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // Host evaluation precedes the session, so a graph the host cannot evaluate fails before this
  // run starts the device.
  if (auto evaluated = evaluate_operations(graph.operations, graph, prepared->values, package.value_precisions,
                                           package.multiply_precisions);
      !evaluated) {
    return evaluated;
  }

  auto session = runtime.host_session(application);
  if (!session) return std::unexpected(zur_common::chain_of(session.error()));
  if (auto started = session->start(); !started) return std::unexpected(zur_common::chain_of(started.error()));
  if (!application.weights.empty()) {
    auto initialize = session->invoke_streaming_deferred("initialize", prepared->weights);
    if (!initialize) return std::unexpected(zur_common::chain_of(initialize.error()));
    // The deferred call is collected here, before "run" is issued, so a failed weight upload ends
    // the run before any operator is checked.
    if (auto collected = session->collect(*initialize); !collected) {
      return std::unexpected(zur_common::chain_of(collected.error()));
    }
  }

  // The state holds pointers to the application, the host values and the output stream, and the
  // callback captures the state by reference; all of them must outlive the polled call. A
  // requested sample count of 0 becomes a limit of 1.
  CheckpointRun state{.application = &application,
                      .checkpoints = package.checkpoints,
                      .comparison = {.host_values = &prepared->values,
                                     .sample_limit = std::max<std::uint64_t>(samples, 1),
                                     .atol = atol,
                                     .rtol = rtol},
                      .out = &out};
  const zur_driver::PollCallback poll = [&state](const zur_driver::Device& device) {
    return checkpoint_poll(device, state);
  };
  // Servicing checkpoints happens inside the device waits: "--timeout-seconds"
  // bounds each of them, so a slow host can be given the time it needs.
  session->set_poll_timeout(timeout);
  auto call = session->invoke_streaming_deferred_with_poll("run", prepared->inputs, poll);
  if (!call) {
    // The level is tested first so that the device is queried for failure details only when they
    // will be logged; the error is returned either way.
    if (zur_common::log::enabled(zur_common::log::Level::Error, "quorvel::diagnostic")) {
      ZUR_LOG(Error, "quorvel::diagnostic", "diagnostic run failed",
              zur_common::log::field("error", call.error().message()),
              zur_common::log::field("completed", state.counter),
              zur_common::log::field("device", device_failure_diagnostics(runtime.device(), application)));
    }
    return std::unexpected(zur_common::chain_of(call.error()));
  }
  // A call that returns without error is not enough: with 12 checkpoints in the package and a
  // counter of 11, the run still fails.
  if (state.counter != package.checkpoints.size()) {
    return std::unexpected(Error::msg(fmt::format("program completed after {} diagnostic checkpoints; expected {}",
                                                  state.counter, package.checkpoints.size())));
  }
  // The end mark is written only once all checkpoints are accounted for, and before completion is
  // diagnosed.
  if (auto marked = runtime.device().write_sync_mark(kRunEndMarkRegister, 1); !marked) {
    return std::unexpected(zur_common::chain_of(marked.error()));
  }
  if (auto completed = diagnose_completion(runtime.device(), application, timeout); !completed) return completed;
  // Collection of the "run" call is left until completion has been diagnosed, so a problem found
  // there is reported first.
  if (auto collected = session->collect(*call); !collected) {
    return std::unexpected(zur_common::chain_of(collected.error()));
  }
  out << fmt::format("diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS\n", state.counter, samples);
  return {};
}

}  // namespace quorvel::diagnostic
