/*
 * Turns a recorded timeline and the analysis's peaks into the profile document, then writes that
 * document as JSON. `make_profile` derives the budget figures from the configuration and the
 * peaks, and finds the peak steps by scanning the timeline. `write_json` only copies out the
 * finished fields, so every derived figure has to be set before it runs.
 */
#include "zur-codegen/estimate/memory_profile/profile.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "zur-codegen/estimate/memory/memory_json.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::estimate::memory_profile {

namespace {

using zur_codegen::mid::lowering::kAllocationLimitBytes;
using zur_codegen::mid::lowering::kTileMemoryCapBytes;
using zur_common::saturating_add;
using u64 = std::uint64_t;

// The index of the step with the largest key; the first of equal keys wins.
std::optional<u64> peak_step(const std::vector<Step>& steps, const std::function<u64(const Step&)>& key) {
  std::optional<u64> best;
  u64 best_key = 0;
  for (const Step& step : steps) {
    const u64 k = key(step);
    // The `!best` test accepts the first step even when its key is 0, so a timeline with steps
    // always yields an index. The strict comparison keeps the earlier of equals: keys 5, 9, 9 give
    // the second step.
    if (!best || k > best_key) {
      best = step.index;
      best_key = k;
    }
  }
  return best;
}

// The member pointer picks the memory class to compare; a step without tiles gives 0.
u64 largest_tile(const Step& step, u64 memory::MemoryUsage::*field) {
  u64 largest = 0;
  for (const memory::MemoryUsage& usage : step.tile_usage) largest = std::max(largest, usage.*field);
  return largest;
}

}  // namespace

Profile make_profile(std::string scope, const zur_codegen::mid::PipelineConfig& config, const memory::MemoryPeaks& peak,
                     Timeline timeline) {
  Profile profile;
  profile.scope = std::move(scope);
  profile.tile_count = config.tile_count;
  profile.budget_bytes = std::min(config.tile_memory_budget_bytes, kTileMemoryCapBytes);
  profile.interleaved_budget_bytes = kAllocationLimitBytes;
  // The comparison guards an unsigned subtraction, which would wrap to a huge overflow for an
  // allocation below the limit.
  profile.standard_contiguous_overflow_bytes =
      peak.maximum_standard_allocation > kAllocationLimitBytes ? peak.maximum_standard_allocation - kAllocationLimitBytes
                                                               : 0;
  profile.support_reserve_bytes = config.standard_memory_reservation_bytes;
  // Saturates so that a peak near the u64 maximum cannot wrap to a small sum and pass the budget
  // check below.
  profile.effective_peak_bytes = saturating_add(peak.total, profile.support_reserve_bytes);
  // All three bounds must hold. A total within budget still fails when the interleaved peak or one
  // standard allocation is over the allocation limit. Exactly at a limit counts as fitting, in
  // line with the overflow of 0 above.
  profile.fits_budget = profile.effective_peak_bytes <= profile.budget_bytes &&
                        peak.interleaved <= kAllocationLimitBytes &&
                        peak.maximum_standard_allocation <= kAllocationLimitBytes;
  profile.peak = peak;
  profile.total_peak_step = peak_step(
      timeline.steps, [](const Step& step) { return saturating_add(step.usage.standard, step.usage.interleaved); });
  // Scans all tiles rather than `step.usage`, because the tile with the most standard bytes need
  // not be the busiest one. With tiles {10, 0} and {4, 8} the busiest uses 12 in total, but the
  // standard key is 10.
  profile.standard_peak_step =
      peak_step(timeline.steps, [](const Step& step) { return largest_tile(step, &memory::MemoryUsage::standard); });
  profile.interleaved_peak_step =
      peak_step(timeline.steps, [](const Step& step) { return largest_tile(step, &memory::MemoryUsage::interleaved); });
  profile.gemm_output_packing = config.gemm_output_packing;
  profile.attention_products = config.attention_products;
  // Moved last, since the peak searches above still read its steps.
  profile.timeline = std::move(timeline);
  return profile;
}

void write_json(zur_common::json::Writer& w, const Profile& profile) {
  w.begin_object();
  w.field("version", kProfileVersion);
  w.field("scope", profile.scope);
  w.field("model", kProfileModel);
  w.field("tile_count", profile.tile_count);
  w.field("budget_bytes", profile.budget_bytes);
  w.field("interleaved_budget_bytes", profile.interleaved_budget_bytes);
  w.field("standard_contiguous_overflow_bytes", profile.standard_contiguous_overflow_bytes);
  w.field("fits_budget", profile.fits_budget);
  w.field("support_reserve_bytes", profile.support_reserve_bytes);
  w.field("effective_peak_bytes", profile.effective_peak_bytes);
  w.field("peak", profile.peak);
  w.field("total_peak_step", profile.total_peak_step);
  w.field("standard_peak_step", profile.standard_peak_step);
  w.field("interleaved_peak_step", profile.interleaved_peak_step);
  w.field("gemm_output_packing", zur_common::debug_string(profile.gemm_output_packing));
  w.field("attention_products", zur_common::debug_string(profile.attention_products));
  w.field("timeline", profile.timeline);
  w.end_object();
}

}  // namespace zur_codegen::estimate::memory_profile
