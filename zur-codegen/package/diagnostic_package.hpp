// What a diagnostic build returns: the package with a checkpoint compiled in
// after each graph operation (and no cycle profiling), the description of its
// inputs, and for every checkpoint the tensors it can sample, so that the
// checkpoint runner can read them off the tiles and compare them with the
// host reference.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/package/diagnostic_tensor.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package {

// The tensors one checkpoint samples.
struct DiagnosticCheckpoint {
  // One per mid-level value of the operation, in the tile graph's order.
  std::vector<DiagnosticTensor> tensors;
  graph::OperationId operation;
  // The checkpoint's position among the recorded ones, modulo 2.
  std::uint8_t parity = 0;

  friend bool operator==(const DiagnosticCheckpoint&, const DiagnosticCheckpoint&) = default;
};

struct DiagnosticPackage {
  zur_package::Application application;
  // One per program input, named by the input.
  std::vector<DiagnosticTensor> inputs;
  // In the tile graph's operation order; operations without any shard are left out.
  std::vector<DiagnosticCheckpoint> checkpoints;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
  exchange::ExchangeScheduleSnapshot exchange_schedule;
  std::map<graph::ValueId, mid::layout::Precision> value_precisions;
  std::map<graph::OperationId, mid::layout::Precision> multiply_precisions;
  std::uint32_t exchange_table_base = 0;
};

}  // namespace zur_codegen::package
