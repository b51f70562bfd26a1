// The planner memory profile document: one analysed program's timeline with
// the budget figures the planner checks it against and the steps where its
// usage peaks. Written as compact JSON with a fixed key order, "version" 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-codegen/estimate/memory/memory_peaks.hpp"
#include "zur-codegen/estimate/memory_profile/timeline.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_common::json {
class Writer;
}

namespace zur_codegen::estimate::memory_profile {

inline constexpr std::uint32_t kProfileVersion = 3;
inline constexpr const char* kProfileModel =
    "Per-tile live storage using selected ownership, before address placement. Scratch remains estimated. Repeat "
    "execution counts do not multiply scratch. Exchange rows are reserved separately.";

struct Profile {
  std::string scope;
  std::uint16_t tile_count = 0;
  // The configured budget, capped at the host-data range.
  std::uint64_t budget_bytes = 0;
  std::uint64_t interleaved_budget_bytes = 0;
  // How far the largest standard allocation exceeds the allocation limit.
  std::uint64_t standard_contiguous_overflow_bytes = 0;
  bool fits_budget = false;
  std::uint64_t support_reserve_bytes = 0;
  // Peak total plus the support reserve.
  std::uint64_t effective_peak_bytes = 0;
  memory::MemoryPeaks peak;
  // Absent when there are no steps; among equal keys the smallest index.
  std::optional<std::uint64_t> total_peak_step;
  std::optional<std::uint64_t> standard_peak_step;
  std::optional<std::uint64_t> interleaved_peak_step;
  zur_codegen::mid::GemmOutputPacking gemm_output_packing = zur_codegen::mid::GemmOutputPacking::Automatic;
  zur_codegen::mid::AttentionProducts attention_products = zur_codegen::mid::AttentionProducts::Automatic;
  Timeline timeline;
};

// The figures of a named timeline under `config`, with the analysis's peaks.
Profile make_profile(std::string scope, const zur_codegen::mid::PipelineConfig& config, const memory::MemoryPeaks& peak,
                     Timeline timeline);

void write_json(zur_common::json::Writer& w, const Profile& profile);

}  // namespace zur_codegen::estimate::memory_profile
