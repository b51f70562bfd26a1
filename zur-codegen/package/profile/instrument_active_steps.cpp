/*
 * Walks a work list and its tile steps in parallel, appending profile steps and writing sample
 * addresses into the tile steps. The length of the shared profile list serves as the counter: a
 * new step's index is the current size, and its sample address follows from that index. Repeats go
 * through instrument_repeat, which calls back into the walk for the body, so nested steps draw
 * from the same numbering. Steps must therefore be appended in order, each straight after its
 * index is taken.
 */
#include "zur-codegen/package/profile/instrument_active_steps.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zur-codegen/package/integer_conversion_error.hpp"
#include "zur-codegen/package/profile/profile_description.hpp"
#include "zur-codegen/package/profile/profile_sample_address.hpp"
#include "zur-codegen/package/profile/profile_work_can_merge.hpp"
#include "zur-codegen/package/profile_work/append_work_estimate.hpp"

namespace zur_codegen::package::profile {

namespace {

using low::TileWorkRef;
using zur_package::ProfileStep;

// Step k repeats step k - 1's call exactly: the same routine with the same
// argument words (operand addresses may differ).
std::vector<bool> uniform_calls(std::span<const tile::TileStep> steps) {
  // Entry 0 stays false because it has no predecessor, and any pair that is not two compute steps
  // is false too.
  std::vector<bool> uniform(steps.size(), false);
  for (std::size_t k = 1; k < steps.size(); ++k) {
    const auto* previous = std::get_if<tile::ComputeStep>(&steps[k - 1].value);
    const auto* current = std::get_if<tile::ComputeStep>(&steps[k].value);
    uniform[k] = previous != nullptr && current != nullptr && previous->symbol == current->symbol &&
                 previous->arguments == current->arguments;
  }
  return uniform;
}

std::string arguments_text(const std::vector<std::uint32_t>& arguments) {
  return fmt::format("[{}]", fmt::join(arguments, ", "));
}

std::expected<std::uint32_t, PackageBuildError> step_index(const std::vector<ProfileStep>& profile) {
  if (profile.size() > 0xFFFFFFFF) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  return static_cast<std::uint32_t>(profile.size());
}

std::expected<void, PackageBuildError> instrument_repeat(const ProfileStepSource& source,
                                                         std::span<const TileWorkRef> items, std::size_t i,
                                                         tile::RepeatStep& repeat, std::uint32_t base,
                                                         std::vector<ProfileStep>& profile) {
  const low::RepeatRun& run = *std::get<TileWorkRef::Repeat>(items[i].value).run;
  // Marks where the body's steps will begin, so that their depth can be set once the recursion has
  // appended them.
  const std::size_t before = profile.size();
  if (auto body = instrument_active_steps(source, run.body.work, repeat.body, base, profile); !body) return body;
  // The depth is one more than the deepest step recorded so far, or 1 when there is none: after
  // steps of depths 0 and 1, this body gets 2. The loop below also covers steps of nested repeats,
  // replacing the depth their own call gave them.
  std::uint32_t depth = 1;
  if (before > 0) {
    const auto deepest = std::ranges::max_element(profile.begin(), profile.begin() + static_cast<std::ptrdiff_t>(before),
                                                  {}, &ProfileStep::depth);
    depth = deepest->depth + 1;
  }
  for (std::size_t k = before; k < profile.size(); ++k) profile[k].depth = depth;
  // A single iteration is already measured in full by the body's steps. A count of 10 adds one
  // more step with "iterations" 9.
  if (run.count < 2) return {};

  const auto index = step_index(profile);
  if (!index) return std::unexpected(index.error());
  if (i > 0xFFFFFFFF) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  // No start sample is written for this step here. The body's last tile step received the sample
  // at the index equal to the profile size, which is the index taken now: a body filling 4 to 6
  // ends on sample 7, and the remainder is step 7.
  ProfileStep remainder = profile_description(*index, static_cast<std::uint32_t>(i), run.provenance,
                                              zur_package::ProfileWorkKind::Compute, "repeat-remainder");
  remainder.metadata.push_back({"iterations", fmt::format("{}", run.count - 1)});
  profile.push_back(std::move(remainder));
  return {};
}

}  // namespace

std::expected<void, PackageBuildError> instrument_active_steps(const ProfileStepSource& source,
                                                               std::span<const low::TileWork> work,
                                                               std::vector<tile::TileStep>& steps, std::uint32_t base,
                                                               std::vector<ProfileStep>& profile) {
  if (work.size() != steps.size()) {
    return std::unexpected(PackageBuildError::invalid("repeat profile work does not match finalized steps"));
  }
  const std::vector<TileWorkRef> items = source.program->work(work);
  const std::vector<bool> uniform = uniform_calls(steps);
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto* repeat = std::get_if<tile::RepeatStep>(&steps[i].value);
    if (repeat != nullptr && std::holds_alternative<TileWorkRef::Repeat>(items[i].value)) {
      if (auto done = instrument_repeat(source, items, i, *repeat, base, profile); !done) return done;
      continue;
    }
    // This item was counted by the run that began before it. Runs are counted against their first
    // item but skipped against the neighbour, so the two tests agree only while
    // profile_work_can_merge is transitive.
    if (i > 0 && profile_work_can_merge(items[i - 1], items[i])) continue;

    // For items A A A B, the first A finds 2 more and records 3 invocations, the next two are
    // skipped, and B starts a run of its own.
    std::size_t merged = 0;
    while (i + merged + 1 < n && profile_work_can_merge(items[i], items[i + merged + 1])) ++merged;
    const auto index = step_index(profile);
    if (!index) return std::unexpected(index.error());
    const auto start = profile_sample_address(base, *index);
    if (!start) return std::unexpected(start.error());
    auto step = profile_step(source, items, i, steps[i], *index);
    if (!step) return std::unexpected(std::move(step.error()));
    steps[i].start_sample = *start;
    profile_work::append_work_estimate(step->metadata, std::span(items).subspan(i, merged + 1));
    step->metadata.push_back({"invocations", fmt::format("{}", merged + 1)});
    if (const auto* compute = std::get_if<tile::ComputeStep>(&steps[i].value)) {
      // The range starts at i + 1 because entry i compares with the step before the run. A run of
      // one leaves the range empty, which counts as uniform.
      const bool all_uniform = std::all_of(uniform.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                           uniform.begin() + static_cast<std::ptrdiff_t>(i + 1 + merged),
                                           [](bool u) { return u; });
      step->metadata.push_back({"uniformInvocations", all_uniform ? "true" : "false"});
      step->metadata.push_back({"arguments", arguments_text(compute->arguments)});
    }
    profile.push_back(std::move(*step));
  }
  if (n > 0) {
    // The profile size is the index the next appended step will take, so this end coincides with
    // the start of whatever follows.
    const auto end = profile_sample_address(base, profile.size());
    if (!end) return std::unexpected(end.error());
    steps[n - 1].end_sample = *end;
  }
  return {};
}

}  // namespace zur_codegen::package::profile
