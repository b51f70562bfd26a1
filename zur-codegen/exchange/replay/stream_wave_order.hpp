// The placement order of a compact stream schedule: transfers go level by
// level of the dependency graph (a transfer one level after its latest
// predecessor), and within a level chunk index by chunk index. Unbalanced,
// each chunk index emits whole streams, the stream with more words first;
// balanced, the chunks of one index go in the order `balance_stream_chunks`
// gave them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/exchange/replay/stream_record.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange::replay {

// The level of every transfer: 0 without predecessors, else one more than
// its highest predecessor.
std::vector<std::size_t> dependency_levels(const SchedulingProblem& problem);

// A topological order of `problem`'s transfers taking the smallest ready
// transfer by (level, chunk, group words larger first, group order, rank,
// index). `stream_words` is not 0.
std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t stream_words,
                                           bool balance);

}  // namespace zur_codegen::exchange::replay
