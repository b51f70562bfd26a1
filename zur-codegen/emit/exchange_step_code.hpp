// The code of one exchange step: the row's rewrites (setup patch, per-
// iteration repeat patches), the exchange control register writes, the
// tile's participation (barrier and Sync 3, or the idle marker and Sync 1)
// and the call of the row, which is recorded with its data for the image.
#pragma once

#include <expected>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/tile/program/exchange_step.hpp"

namespace zur_codegen::emit {

// An active step needs the worker barrier's address in the emission.
std::expected<void, CodegenError> emit_exchange_step(Emission& emission, const tile::ExchangeStep& step,
                                                     const StepContext& context);

}  // namespace zur_codegen::emit
