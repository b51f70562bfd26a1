// Why the tile work of one mid-level operation exists: its graph operation,
// its first result and the kind of work, shared by every expansion step.
#pragma once

#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/mid/mid_operation.hpp"

namespace zur_codegen::low::expand {

// Operators and compute or sum primitives are operator kernels, copy
// primitives operator inputs, repeats repeats; a conversion is a precision
// cast when its precisions differ (an FP8 scale exponent counts) and a layout
// rearrangement otherwise.
graph::WorkProvenance operation_provenance(const mid::MidOperation& operation);

}  // namespace zur_codegen::low::expand
