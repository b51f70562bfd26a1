// The addresses a tile's outgoing base stands for, one per repeat
// iteration: the base's offset into each iteration's block shard. A send
// address written relative to the base is relative to these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange {

// Empty without a base. An iteration address beyond 32 bits is Overflow,
// an unplaced iteration shard UnplacedShard, and a base shard that no
// repeat iterates (which the program's own repeats never give) Invariant
// ("outgoing base shard has no repeat iterations").
std::expected<std::vector<std::uint32_t>, ExchangeLoweringError> outgoing_iteration_bases(
    const std::optional<OutgoingBase>& base, const place::Placement& placement, const RepeatInputs& repeat_inputs);

}  // namespace zur_codegen::exchange
