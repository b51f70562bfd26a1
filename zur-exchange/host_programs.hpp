// The small plan-word programs a tile runs to drive a host copy (sending the
// packets' headers and, towards the host, the payload), to request an
// exchange with a set of target tiles, and the wrappers that turn such an
// operation into a local host program. The opening and closing words are
// fixed device instruction words that are only emitted here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-exchange/exchange_error.hpp"

namespace zur_exchange {

struct HostToTileProgram {
  std::vector<std::uint32_t> program;
  // Two words per packet, stored on the tile at the header address.
  std::vector<std::uint32_t> headers;
};

struct TileToHostProgram {
  std::vector<std::uint32_t> program;
  // Two words per packet and the completion pair, stored at the header address.
  std::vector<std::uint32_t> headers;
};

struct HostXreqProgram {
  std::vector<std::uint32_t> program;
  // Stored on the tile at the request address.
  std::array<std::uint32_t, 2> target_mask{};
};

std::expected<HostToTileProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t tile,
                                                                                    std::uint32_t aperture_address,
                                                                                    std::uint32_t host_address,
                                                                                    std::uint32_t length,
                                                                                    std::uint32_t header_address);

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t length,
    std::uint32_t header_address, std::uint32_t completion_address);

// `targets` are physical tile ids.
std::expected<HostXreqProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> targets, std::uint32_t request_address);

// `operation` ends with the return word, which the wrapper replaces by its own closing words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t tile,
                                                                             std::span<const std::uint32_t> operation,
                                                                             std::uint32_t sync_word);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t tile, std::span<const std::uint32_t> operation);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t tile, std::span<const std::uint32_t> operation);

// The request (two words at `request_address`) is sent right after the
// target operation's first two words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t tile, std::span<const std::uint32_t> operation, std::uint32_t request_address);

}  // namespace zur_exchange
