// Why a piece of tile work exists: the graph operation and the mid-level value
// it serves, if known, and the kind of work. Kernel runs, exchange phases and
// repeats carry it; profiles and diagnostics read it.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

enum class WorkReason : std::uint8_t { OperatorKernel, OperatorInputs, PrecisionCast, LayoutRearrangement, Repeat };

struct WorkProvenance {
  std::optional<zur_codegen::graph::OperationId> operation;
  std::optional<mid::MidValueId> value;
  WorkReason reason = WorkReason::OperatorKernel;

  friend bool operator==(const WorkProvenance&, const WorkProvenance&) = default;
};

// `OperatorKernel`, ..., `Repeat`.
void write_debug(zur_common::DebugWriter& w, WorkReason reason);
// `WorkProvenance { operation: Some(OperationId(2)), value: None, reason: Repeat }`.
void write_debug(zur_common::DebugWriter& w, const WorkProvenance& provenance);

}  // namespace zur_codegen::low::graph
