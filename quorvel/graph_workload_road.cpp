/*
 * Runs a graph workload from configuration to its end on one of several exits. Configuration and
 * the early exits come first, then build_or_reuse supplies the packages that the export and the
 * phase replay draw on. Without either, the package is read from its file and goes to the
 * inspection or the device road. Each failing step returns its error at once, so later steps can
 * dereference the earlier results.
 */
#include "quorvel/graph_workload_road.hpp"

#include <ostream>

#include "quorvel/build_or_reuse.hpp"
#include "quorvel/compiler_configuration.hpp"
#include "quorvel/device_road.hpp"
#include "quorvel/early_exits.hpp"
#include "quorvel/export_exchange_schedule.hpp"
#include "quorvel/read_package.hpp"
#include "quorvel/roads.hpp"
#include "quorvel/run_inputs.hpp"

namespace quorvel {
namespace {

using RoadResult = std::expected<void, zur_common::Error>;

// Replaces the compiled workload with an exact replay of one of its exchange phases.
RoadResult replay_compiled_phase(const Arguments& arguments, const StartupValues& values,
                                 const CompilerConfiguration& configured, const BuiltPackages& built,
                                 const GraphRoadSteps& steps, std::ostream& out, std::ostream& err) {
  // A reused package leaves built.compiled empty, and the replay is built from the compiled form.
  // The caller has already checked that a phase was given, which the dereference below relies on.
  if (!built.compiled) {
    return std::unexpected(zur_common::Error::msg("--exchange-replay-phase requires a newly compiled package"));
  }
  auto replay = steps.build_phase_replay(*built.compiled, *arguments.exchange_replay_phase,
                                         configured.package.toolchain, values.runtime_source);
  if (!replay) return std::unexpected(replay.error());
  return steps.execute_exchange_replay(arguments, *replay, values, out, err);
}

RoadResult inspect_package(const Arguments& arguments, const zur_package::Application& application,
                           const GraphRoadSteps& steps, std::ostream& out) {
  auto text = steps.inspect_rows(application, arguments.inspect_exchange_tile);
  if (!text) return std::unexpected(text.error());
  out << *text << '\n';
  return {};
}

}  // namespace

RoadResult run_graph_workload(const Arguments& arguments, const StartupValues& values, const GraphRoadSteps& steps,
                              std::ostream& out, std::ostream& err) {
  auto configured = configure_compiler(arguments, values, steps.configuration);
  if (!configured) return std::unexpected(configured.error());
  // A filled result ends the run whether it holds success or an error; an empty one lets the build
  // go ahead.
  if (auto ended = take_early_exit(arguments, *configured, steps, out)) return *ended;

  auto built = build_or_reuse(arguments, *configured, steps);
  if (!built) return std::unexpected(built.error());
  // This points into built, which therefore has to live until the device road returns. Null tells
  // the export and the device road that nothing was compiled.
  const auto* compiled = built->compiled ? &*built->compiled : nullptr;
  if (arguments.export_exchange_schedule) {
    if (auto exported = export_exchange_schedule(*arguments.export_exchange_schedule, compiled, out); !exported) {
      return exported;
    }
    // An export alone ends the run here, even if an inspection was also asked for; with a replay
    // phase, both the export and the replay take place.
    if (!arguments.exchange_replay_phase) return {};
  }
  if (arguments.exchange_replay_phase) {
    return replay_compiled_phase(arguments, values, *configured, *built, steps, out, err);
  }

  // The export and replay exits above come before this read, so they do not depend on the package
  // file being readable here.
  auto application = read_package(arguments.package);
  if (!application) return std::unexpected(application.error());
  if (arguments.inspect_exchanges) return inspect_package(arguments, *application, steps, out);

  const auto* diagnostic = built->diagnostic ? &*built->diagnostic : nullptr;
  const LoadedRun run{*application, configured->graph, compiled, diagnostic};
  return run_device_road(arguments, values, run, steps.runners, out, err);
}

std::expected<void, zur_common::Error> run_graph_workload_road(const Arguments& arguments, const StartupValues& values,
                                                               std::ostream& out, std::ostream& err) {
  auto checked = check_run_inputs(arguments, values, Road::GraphWorkload);
  if (!checked) return std::unexpected(checked.error());
  // The run gets the values returned by check_run_inputs, not the ones passed in.
  return run_graph_workload(arguments, *checked, GraphRoadSteps{}, out, err);
}

}  // namespace quorvel
