// What an ordinary package build returns: the package itself and what the
// runners and diagnostics need beside it to feed its inputs, decode its
// outputs and inspect its exchanges.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/package/diagnostic_tensor.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package {

struct CompiledPackage {
  zur_package::Application application;
  // One per program input, in input order, named by the input.
  std::vector<DiagnosticTensor> inputs;
  // One per program output, in output order, named "output.{}" by position.
  std::vector<DiagnosticTensor> outputs;
  // The graph value of every mid-level value of the final program.
  std::map<graph::ValueId, mid::layout::Precision> value_precisions;
  // The multiply precision of every graph operation that runs a GEMM kernel.
  std::map<graph::OperationId, mid::layout::Precision> multiply_precisions;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
  exchange::ExchangeScheduleSnapshot exchange_schedule;
  std::uint32_t exchange_table_base = 0;
  // The compiler's final cycle estimate of the package: the one its plan
  // search accepted it with. Not written into the package.
  std::optional<std::uint64_t> estimated_cycles;
};

}  // namespace zur_codegen::package
