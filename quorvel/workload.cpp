/*
 * Sorts the workloads into two overlapping groups by naming the members in a switch. Anything not
 * named falls to the default and counts as outside, so a new workload joins a group only when its
 * case is added.
 */
#include "quorvel/workload.hpp"

namespace quorvel {

bool is_profiled(Workload workload) {
  switch (workload) {
    case Workload::AttentionSmoke:
    case Workload::GemmBenchmark:
    case Workload::SiglipMlpBenchmark:
    case Workload::SiglipVitBenchmark:
    case Workload::SiglipAttentionBenchmark:
      return true;
    default:
      return false;
  }
}

bool needs_logical_storage(Workload workload) {
  switch (workload) {
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
    case Workload::MlpSmoke:
    case Workload::GemmBenchmark:
    case Workload::SiglipMlpBenchmark:
    case Workload::SiglipVitBenchmark:
    case Workload::SiglipAttentionBenchmark:
      return true;
    default:
      return false;
  }
}

}  // namespace quorvel
