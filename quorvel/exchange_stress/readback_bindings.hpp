// The package outputs through which the host reads the expected spans back,
// and the byte image of a word vector that stress data is preloaded with.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"

namespace quorvel::exchange_stress {

// Span i becomes "exchange-result-{i}": u32, one slice on the span's
// physical tile. A tile outside the topology is the `Tile` exchange error.
std::expected<std::vector<zur_package::Binding>, zur_common::Error> readback_bindings(
    std::span<const ExpectedSpan> spans, const zur_exchange::Topology& topology);

// Each word least significant byte first, words in order.
std::vector<std::uint8_t> word_bytes(std::span<const std::uint32_t> words);

}  // namespace quorvel::exchange_stress
