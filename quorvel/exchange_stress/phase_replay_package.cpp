/*
 * Mixes tile number and word address into a repeatable 32-bit token; the address's low two bits
 * drop out.
 */
#include "quorvel/exchange_stress/phase_replay_package.hpp"

#include <bit>

namespace quorvel::exchange_stress {

std::uint32_t replay_token(std::uint16_t tile, std::uint32_t address) {
  return (static_cast<std::uint32_t>(tile) * 0x9E3779B9u) ^ std::rotr(address >> 2, 19) ^ 0xA5A55A5Au;
}

}  // namespace quorvel::exchange_stress
