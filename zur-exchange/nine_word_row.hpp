// A row template of nine plan words: it starts with the phase-entry sync,
// ends with a return and is padded with zero words.
#pragma once

#include <array>
#include <cstdint>

namespace zur_exchange {

using NineWordRow = std::array<std::uint32_t, 9>;

}  // namespace zur_exchange
