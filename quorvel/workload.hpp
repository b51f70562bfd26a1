// The workloads a run builds and runs, chosen with "--workload", and the two
// groups of them that the option checks ask about.
#pragma once

#include <cstdint>

namespace quorvel {

enum class Workload : std::uint8_t {
  Diagnostic,
  GemmSmoke,
  BatchedGemmSmoke,
  MlpSmoke,
  AttentionSmoke,
  GemmBenchmark,
  SiglipMlpBenchmark,
  SiglipVitBenchmark,
  SiglipAttentionBenchmark,
  ExchangeStress,
};

// Whether the workload's package is built with cycle profiling, so that
// "--profile-output" and "--no-profile" mean something for it.
bool is_profiled(Workload workload);

// Whether the workload's runner reads the logical storage maps that only a
// fresh compilation provides, so it cannot run from a reused package.
bool needs_logical_storage(Workload workload);

}  // namespace quorvel
