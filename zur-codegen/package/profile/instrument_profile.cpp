/*
 * Builds one tile's profile plan and writes the matching sample addresses into its tile program. A
 * tile inside the graph is handed to instrument_active_steps with its own work list; a tile beyond
 * it is described as a series of idle waits over the work from inactive_profile_work. Both paths
 * pair work and steps by position, so differing lengths are an error, and the idle path also
 * checks that the kinds agree. A closing sample after the last step ends the final interval.
 */
#include "zur-codegen/package/profile/instrument_profile.hpp"

#include <variant>

#include <fmt/format.h>

#include "zur-codegen/package/profile/inactive_profile_work.hpp"
#include "zur-codegen/package/profile/instrument_active_steps.hpp"
#include "zur-codegen/package/profile/profile_description.hpp"
#include "zur-codegen/package/profile/profile_sample_address.hpp"
#include "zur-codegen/package/profile/profile_step.hpp"

namespace zur_codegen::package::profile {

namespace {

using low::TileWorkRef;
using zur_package::ProfileStep;
using zur_package::ProfileWorkKind;

PackageBuildError executable_work() { return PackageBuildError::invalid("inactive tile contains executable work"); }

// One idle wait of an inactive tile at position i of its profiled work.
std::expected<ProfileStep, PackageBuildError> idle_step(const low::LowProgram& program,
                                                        std::span<const TileWorkRef> items, std::size_t i,
                                                        const tile::TileStep& step) {
  const auto index = static_cast<std::uint32_t>(i);
  const TileWorkRef& item = items[i];
  // An exchange wait takes its source from the phase index, whereas repeats and checkpoints below
  // use their own position for it.
  if (const auto* exchange = std::get_if<TileWorkRef::Exchange>(&item.value)) {
    if (!std::holds_alternative<tile::ExchangeStep>(step.value)) return std::unexpected(executable_work());
    ProfileStep idle = profile_description(index, exchange_profile_source(exchange->phase.index),
                                           work_provenance(program, items, i), ProfileWorkKind::Idle, "idle");
    replace_profile_metadata(idle, "reason", "InactiveTile");
    return idle;
  }
  if (std::holds_alternative<TileWorkRef::Repeat>(item.value)) {
    if (!std::holds_alternative<tile::RepeatStep>(step.value)) return std::unexpected(executable_work());
    // The whole repeat counts as one wait. Its body is not entered, unlike on an active tile,
    // where the first iteration and the remainder are profiled separately.
    ProfileStep idle =
        profile_description(index, index, work_provenance(program, items, i), ProfileWorkKind::Idle, "idle");
    replace_profile_metadata(idle, "reason", "InactiveTile");
    return idle;
  }
  if (const auto* checkpoint = std::get_if<TileWorkRef::Checkpoint>(&item.value)) {
    if (!std::holds_alternative<tile::CheckpointStep>(step.value)) return std::unexpected(executable_work());
    ProfileStep idle =
        profile_description(index, index, std::nullopt, ProfileWorkKind::Idle, "diagnostic-checkpoint");
    // A checkpoint is named after its operation, for example "operation.7", and carries neither
    // provenance nor metadata, so it gives no reason as the other waits do.
    idle.name = fmt::format("operation.{}", checkpoint->operation.index);
    idle.metadata.clear();
    return idle;
  }
  // Copies and kernel runs would end here, but inactive_profile_work has already removed them.
  return std::unexpected(executable_work());
}

std::expected<void, PackageBuildError> instrument_inactive_steps(const low::LowProgram& program,
                                                                 std::vector<tile::TileStep>& steps,
                                                                 std::uint32_t base,
                                                                 std::vector<ProfileStep>& profile) {
  const std::vector<TileWorkRef> items = inactive_profile_work(program);
  if (items.size() != steps.size()) {
    return std::unexpected(PackageBuildError::invalid("inactive tile profile does not match finalized steps"));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The loop position doubles as the sample index, which matches the place in the profile only
    // because the caller passes an empty list.
    const auto start = profile_sample_address(base, i);
    if (!start) return std::unexpected(start.error());
    auto step = idle_step(program, items, i, steps[i]);
    if (!step) return std::unexpected(std::move(step.error()));
    steps[i].start_sample = *start;
    profile.push_back(std::move(*step));
  }
  return {};
}

}  // namespace

std::expected<zur_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint32_t position, tile::TileProgram& tile_program, std::uint32_t base) {
  // The plan is labelled with the position, while the tile number selects the work; the two are
  // separate parameters and must not be swapped.
  zur_package::TileProfilePlan plan{.tile = position, .steps = {}};
  // With a graph of 4 tiles, tiles 0 to 3 take the active path and tile 4 onwards the idle one.
  if (tile < program.graph->tile_count) {
    // The range test comes first because it guards the indexing after it.
    if (tile >= program.tiles.size() || program.tiles[tile].work.size() != tile_program.steps.size()) {
      return std::unexpected(PackageBuildError::invalid("tile profile work does not match finalized steps"));
    }
    const ProfileStepSource source{&program, phases, tile};
    if (auto done = instrument_active_steps(source, program.tiles[tile].work, tile_program.steps, base, plan.steps);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else if (auto done = instrument_inactive_steps(program, tile_program.steps, base, plan.steps); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Three idle waits start at samples 0, 1 and 2, and sample 3 closes the last, so a profile needs
  // one sample more than it has steps. On the idle path this is the only end sample written; on
  // the active path it repeats the value already set. A program without steps has nowhere to store
  // one.
  if (!tile_program.steps.empty()) {
    const auto end = profile_sample_address(base, plan.steps.size());
    if (!end) return std::unexpected(end.error());
    tile_program.steps.back().end_sample = *end;
  }
  return plan;
}

}  // namespace zur_codegen::package::profile
