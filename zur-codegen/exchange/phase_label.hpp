// The readable label of one exchange phase in a captured snapshot: the
// operation and reason the phase serves, and what its first logical exchange
// moves (source shape, precision and element order, then the first
// destination's shape and element order). Only the first exchange and its
// first destination are described, whatever the others are.
#pragma once

#include <string>

#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::exchange {

// "op Some(3) OperatorInputs: TensorShape([1, 64, 64]) F16 RowMajor -> TensorShape([1, 64, 64]) Amp(Left)";
// a phase without an exchange with a destination ends in ": ". Every shard
// the phase names indexes the program's shard table.
std::string phase_label(const low::LowProgram& program, const low::graph::ExchangePhase& phase);

}  // namespace zur_codegen::exchange
