// The traffic of one exchange phase, grouped by what moves: a group is one
// copy order with one source side and one destination side (as
// `traffic_endpoint_label` names them), and counts the logical exchanges
// that contributed, the bytes they read at their senders and wrote at their
// receivers, and the tiles on both ends. An exchange whose destinations fall
// on k differently named sides contributes to k groups, its source bytes
// counted in each.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::exchange {

// Group name ("Physical: {source side} -> {destination side}") to its
// summary, ordered by the names' bytes; empty for a phase without exchanges.
// Errors, both Storage: a source view whose shard entry carries another id
// ("view does not refer to the supplied shard"), and a source view the byte
// traversal refuses. Destination ids are not checked here.
std::expected<std::map<std::string, ExchangeTrafficSummary>, ExchangeLoweringError> phase_traffic_groups(
    const low::LowProgram& program, const low::graph::ExchangePhase& phase);

}  // namespace zur_codegen::exchange
