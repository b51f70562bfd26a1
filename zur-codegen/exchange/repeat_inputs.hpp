// Which shards a structured repeat reads at a different block in every
// iteration: each iterated argument shard of the program's repeat runs, with
// the block shards that stand for it, iteration by iteration. Collected once
// per program, before any phase is prepared.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/repeat_run.hpp"

namespace zur_codegen::exchange {

// Argument shard -> its block shards in iteration order.
using RepeatInputs = std::map<low::graph::BlockValueId, std::vector<low::graph::BlockValueId>>;

// Every iterated binding of every run, in order. One argument bound to two
// different block lists is IncompatibleRepeatRows ("argument has
// inconsistent sequence bindings").
std::expected<RepeatInputs, ExchangeLoweringError> repeat_inputs(std::span<const low::RepeatRun> runs);

}  // namespace zur_codegen::exchange
