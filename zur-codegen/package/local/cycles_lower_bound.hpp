// A lower bound on the cycles a candidate's package will be costed at, from
// its expanded tile graph alone, before any exchange phase is placed or
// scheduled.
//
// The package's cycles are the bulk-synchronous timeline of the graph with
// every phase priced at its scheduled horizon plus the phase entry. That
// timeline only grows with a phase's price, and the tile work it adds
// between phases is read from the graph. No schedule of a phase ends before
// its busiest endpoint is done: every tile must send each word whose source
// it holds once (one send reaches all destinations) and take every word sent
// to it, at best two words a cycle (paired 64-bit items). Those counts depend
// on the graph only, not on where storage is placed, how transfers are split
// or joined, or which widths they move at (a paired transfer also occupies
// its partner, which only adds work). Pricing every phase at that endpoint
// work therefore gives cycles no validation of the candidate can go below.
#pragma once

#include <cstdint>

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::package::local {

// The fewest cycles any schedule of phase `phase`'s transfers can take: the
// words its busiest tile sends or takes, halved and rounded up, clamped to
// the u32 maximum. A view whose bytes cannot be walked counts nothing, since
// such a phase fails to lower anyway.
std::uint32_t phase_endpoint_lower_bound(const low::LowProgram& program, const low::graph::ExchangePhase& phase);

// The graph's cycles with every phase priced at its receive lower bound.
std::uint64_t cycles_lower_bound(const low::LowProgram& program);

}  // namespace zur_codegen::package::local
