/*
 * Reads a schedule file, checks its schema, builds a package for the one chosen phase and executes
 * it. Each stage returns its error before the next begins, so nothing is executed unless the build
 * succeeded. The build and execute steps are passed in and can be replaced, while the road's entry
 * point checks the run inputs first and then supplies the default steps.
 */
#include "quorvel/schedule_replay_road.hpp"

#include <fmt/format.h>

#include "quorvel/execute_exchange_replay.hpp"
#include "quorvel/roads.hpp"
#include "quorvel/run_inputs.hpp"
#include "quorvel/schedule_snapshot_file.hpp"

namespace quorvel {

ScheduleReplaySteps::ScheduleReplaySteps()
    : build_replay(exchange_stress::build_schedule_phase_replay), execute_replay(execute_exchange_replay) {}

std::expected<void, zur_common::Error> run_schedule_replay(const Arguments& arguments, const StartupValues& values,
                                                           const ScheduleReplaySteps& steps, std::ostream& out,
                                                           std::ostream& err) {
  // The command line makes "--replay-exchange-schedule" require the phase.
  ZUR_ASSERT(arguments.replay_exchange_schedule && arguments.exchange_replay_phase);
  auto snapshot = read_schedule_snapshot(*arguments.replay_exchange_schedule);
  if (!snapshot) return std::unexpected(snapshot.error());
  const auto supported = zur_codegen::exchange::kExchangeScheduleSchemaVersion;
  // Only an exact match passes, so older and newer files are both refused. The reader leaves this
  // test to its caller, and it must come before the snapshot is used to build anything.
  if (snapshot->schema_version != supported) {
    return std::unexpected(zur_common::Error::msg(fmt::format(
        "exchange schedule schema {} does not match supported schema {}", snapshot->schema_version, supported)));
  }
  const auto toolchain = zur_elf::Toolchain::from_sdk(arguments.sdk);
  const exchange_stress::ReplayTransferWindow window{arguments.exchange_replay_first_transfer,
                                                     arguments.exchange_replay_transfer_limit};
  // Stays empty when no stream word count is given; the balance flag is then not passed on either.
  std::optional<exchange_stress::ReplayStreams> streams;
  if (arguments.exchange_stream_words) {
    streams =
        exchange_stress::ReplayStreams{*arguments.exchange_stream_words, arguments.exchange_replay_balance_streams};
  }
  auto replay = steps.build_replay(*snapshot, *arguments.exchange_replay_phase, window, streams, toolchain,
                                   values.runtime_source);
  if (!replay) return std::unexpected(replay.error());
  return steps.execute_replay(arguments, *replay, values, out, err);
}

std::expected<void, zur_common::Error> run_schedule_replay_road(const Arguments& arguments, const StartupValues& values,
                                                                std::ostream& out, std::ostream& err) {
  auto checked = check_run_inputs(arguments, values, Road::ScheduleReplay);
  if (!checked) return std::unexpected(checked.error());
  // Continues with the values the checks returned, not the caller's, so that anything the checks
  // added to them reaches the execute step.
  return run_schedule_replay(arguments, *checked, ScheduleReplaySteps{}, out, err);
}

}  // namespace quorvel
