// The calls that run one list of host phases (weights, inputs or outputs):
// consecutive idle phases as one repeated call of the idle program,
// consecutive active phases of one program as one run over their control
// blocks.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/host/host_program.hpp"

namespace zur_codegen::emit {

// Nothing for an empty list. An active call without a control block fails
// "active host phase has no run table".
std::expected<void, CodegenError> emit_host_phases(Emission& emission, std::span<const host::HostPhaseCall> calls);

}  // namespace zur_codegen::emit
