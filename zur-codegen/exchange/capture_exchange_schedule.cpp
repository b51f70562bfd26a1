/*
 * Runs the steps that can return an error first, in the order repeat inputs, prepared problems,
 * traffic, and assembles the snapshot only once all three have succeeded. The repeat inputs are
 * computed once and shared, read-only, by the phases being prepared in parallel. Problems form a
 * vector in phase order, while labels and traffic are maps keyed by the index inside the phase id,
 * so they are matched to a problem through its id and not through its position.
 */
#include "zur-codegen/exchange/capture_exchange_schedule.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/phase_label.hpp"
#include "zur-codegen/exchange/phase_traffic_groups.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/schedule_problem.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::exchange {
namespace {

using PhaseTraffic = std::map<std::uint32_t, std::map<std::string, ExchangeTrafficSummary>>;

std::expected<std::vector<ExchangeScheduleProblem>, ExchangeLoweringError> captured_problems(
    const low::LowProgram& program, const place::Placement& placement, const RepeatInputs& inputs) {
  const std::vector<low::graph::ExchangePhase>& phases = program.graph->exchange_phases;
  // The lambda only reads the shared program, placement and inputs and returns its own result, so
  // phases need no locking and no particular order among themselves.
  return zur_common::parallel_map(
      phases.size(), [&](std::size_t index) -> std::expected<ExchangeScheduleProblem, ExchangeLoweringError> {
        const low::graph::ExchangePhase& phase = phases[index];
        auto transfers = prepare_phase(program, placement, phase, inputs);
        if (!transfers) return std::unexpected(std::move(transfers).error());
        return schedule_problem(phase.id, *transfers);
      });
}

std::expected<PhaseTraffic, ExchangeLoweringError> captured_traffic(const low::LowProgram& program) {
  PhaseTraffic traffic;
  for (const low::graph::ExchangePhase& phase : program.graph->exchange_phases) {
    auto groups = phase_traffic_groups(program, phase);
    if (!groups) return std::unexpected(std::move(groups).error());
    // The assignment creates the key even for an empty group map, so a phase without traffic still
    // has an entry. Ids must differ between phases, since a repeated index would replace the
    // earlier groups.
    traffic[phase.id.index] = std::move(*groups);
  }
  return traffic;
}

std::map<std::uint32_t, std::string> captured_labels(const low::LowProgram& program) {
  std::map<std::uint32_t, std::string> labels;
  for (const low::graph::ExchangePhase& phase : program.graph->exchange_phases) {
    labels[phase.id.index] = phase_label(program, phase);
  }
  return labels;
}

}  // namespace

std::expected<ExchangeScheduleSnapshot, ExchangeLoweringError> capture_exchange_schedule(
    const low::LowProgram& program, const place::Placement& placement) {
  const auto inputs = repeat_inputs(program.repeat_runs);
  if (!inputs) return std::unexpected(inputs.error());
  auto problems = captured_problems(program, placement, *inputs);
  if (!problems) return std::unexpected(std::move(problems).error());
  auto traffic = captured_traffic(program);
  if (!traffic) return std::unexpected(std::move(traffic).error());

  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = kExchangeScheduleSchemaVersion;
  snapshot.tile_count = program.graph->tile_count;
  snapshot.phases = std::move(*problems);
  snapshot.phase_labels = captured_labels(program);
  snapshot.phase_traffic = std::move(*traffic);
  return snapshot;
}

}  // namespace zur_codegen::exchange
