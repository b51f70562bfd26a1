// Implementation resolution: turns a planned program, whose graph operations
// are still planned operators, into one of primitives, conversions and
// repeats by inlining each operator's implementation in its place (with new
// program values for the implementation's internal ones), dropping the
// slice-wise conversions only operators read, and collapsing copy chains.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::implementation {

// The implementation of a plan for exactly these input and output types,
// with its estimates; null when the plan has none for them. `implement`
// unless a caller has a reason to substitute its own.
using Implementer = std::function<std::shared_ptr<const MidProgram>(
    const op::OperatorPlan&, std::span<const layout::TensorType>, const layout::TensorType&)>;

// The program with every planned operator replaced by its implementation, in
// every region. An operator whose inputs are unchanged reuses the
// implementation it carries; the others are implemented afresh. Nothing when
// an operator cannot be implemented or its implementation is malformed.
std::optional<MidProgram> resolve(MidProgram program, const Implementer& implementer = Implementer(implement));

// One region's operations resolved against its outputs; values the
// implementations need are appended to `values`. Recurses into repeat bodies.
std::optional<std::vector<MidOperation>> resolve_region(std::span<const MidOperation> operations,
                                                        std::vector<MidValue>& values,
                                                        std::span<const MidValueId> outputs,
                                                        const Implementer& implementer = Implementer(implement));

}  // namespace zur_codegen::mid::implementation
