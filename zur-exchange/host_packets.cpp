/*
 * Cuts a copy between host and tile into packets and builds the two header words of each. Both
 * planners check the request and then loop: next_packet picks the packet's form and length from
 * the host address and the bytes left, header_word_1 packs the host side, and the planner packs
 * the tile side into word 0. The host address alone decides where the cuts fall, and the tile-side
 * address follows by the same lengths. A failure on a later packet discards the ones already
 * planned.
 */
#include "zur-exchange/host_packets.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange {

namespace {

constexpr std::uint32_t kPageSize = 4096;
// Header word 1 holds the host address field in bits 4..30.
constexpr std::uint32_t kHostFieldLimit = 0x8000000;

struct Packet {
  bool block = false;
  std::uint32_t length = 0;
};

// The next packet from `host_address` with `remaining` bytes left: a block
// packet of whole 64-byte units when the host address allows one, else a
// word packet.
Packet next_packet(std::uint32_t host_address, std::uint32_t remaining, std::uint32_t max_block) {
  // Bytes up to the end of the host page or of the request, whichever comes first: at host address
  // 0x1FF0 a 100-byte request gets n = 16.
  const std::uint32_t n = std::min(remaining, kPageSize - (host_address & (kPageSize - 1)));
  // Rounds down to whole units, so n = 200 gives 192; the test for 64 keeps the result from
  // becoming zero.
  if (host_address % 64 == 0 && n >= 64) return {true, std::min(n, max_block) / 64 * 64};
  // A word packet holds at most 60 bytes. A longer stretch goes out 32 bytes at a time, which
  // keeps the aperture address 32-byte aligned: 100 bytes at host address 0x1004 become 32, 32 and
  // 36.
  return {false, n <= 60 ? n : 32};
}

// Header word 1: the pair side, the host address field and the unit count
// (1,024 bytes wrap to count 0).
std::expected<std::uint32_t, ExchangeError> header_word_1(std::uint16_t tile, const Packet& p,
                                                          std::uint32_t host_address) {
  // Blocks are addressed in 64-byte units and word packets in 4-byte units. A word packet
  // therefore fails from host address 0x20000000 on, while a block's field fits for any 32-bit
  // address.
  const std::uint32_t field = p.block ? host_address >> 6 : host_address >> 2;
  if (field >= kHostFieldLimit) return host_packet();
  // A word packet has at most 15 words, so its count fits four bits without a mask.
  const std::uint32_t count = p.block ? (p.length / 64) & 0xF : p.length / 4;
  return ((static_cast<std::uint32_t>(tile) & 1) << 31) | (field << 4) | count;
}

bool valid_request(std::uint16_t tile, std::uint32_t host_address, std::uint32_t length) {
  return length != 0 && host_address % 4 == 0 && length % 4 == 0 && tile <= kMaxTile;
}

}  // namespace

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t tile,
                                                                               std::uint32_t aperture_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length) {
  if (!valid_request(tile, host_address, length) || aperture_address % 32 != 0) return host_packet();
  std::vector<HostTransferChunk> out;
  std::uint32_t host = host_address;
  std::uint32_t aperture = aperture_address;
  for (std::uint32_t remaining = length; remaining > 0;) {
    const Packet p = next_packet(host, remaining, 1024);
    // Only a packet's start must lie in the aperture.
    if (aperture < kHostApertureStart || aperture >= kHostApertureEnd || aperture % 32 != 0 || p.length < 4) {
      // A short packet before a page end can lead here on the next pass: after 16 bytes the
      // aperture address is no longer a multiple of 32.
      return host_packet();
    }
    auto word1 = header_word_1(tile, p, host);
    if (!word1) return std::unexpected(word1.error());
    // The low nine bits hold the aperture slot in 32-byte units, 0 to 511; address 0x50040 is slot
    // 2.
    const std::uint32_t word0 = (p.block ? 0xEC000200u : 0xCC000200u) | ((aperture - kHostApertureStart) >> 5) |
                                (static_cast<std::uint32_t>(tile) << 15);
    out.push_back(HostTransferChunk{{word0, *word1}, aperture, host, p.length});
    remaining -= p.length;
    // Leaving before the addresses advance lets a copy end exactly at the top of the 32-bit range
    // without being refused as an overflow.
    if (remaining == 0) break;
    // Both addresses move on by the packet just made.
    const auto next_host = zur_common::checked_add(host, p.length);
    const auto next_aperture = zur_common::checked_add(aperture, p.length);
    if (!next_host || !next_aperture) return host_packet();
    host = *next_host;
    aperture = *next_aperture;
  }
  return out;
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length) {
  if (!valid_request(tile, host_address, length) || tile_address % 4 != 0) return host_packet();
  std::vector<HostTransferChunk> out;
  std::uint32_t host = host_address;
  std::uint32_t source = tile_address;
  for (std::uint32_t remaining = length; remaining > 0;) {
    const Packet p = next_packet(host, remaining, 256);
    if (p.length < 4) return host_packet();
    auto word1 = header_word_1(tile, p, host);
    if (!word1) return std::unexpected(word1.error());
    // The tile address is not part of this header; it travels in the chunk, and the program
    // builder puts it into the payload SEND.
    const std::uint32_t word0 = (p.block ? 0xA0000000u : 0x80000000u) | (static_cast<std::uint32_t>(tile) << 15);
    out.push_back(HostTransferChunk{{word0, *word1}, source, host, p.length});
    remaining -= p.length;
    if (remaining == 0) break;
    const auto next_host = zur_common::checked_add(host, p.length);
    const auto next_source = zur_common::checked_add(source, p.length);
    if (!next_host || !next_source) return host_packet();
    host = *next_host;
    source = *next_source;
  }
  return out;
}

void write_debug(zur_common::DebugWriter& w, const HostTransferChunk& chunk) {
  w.record("HostTransferChunk")
      .field("header", chunk.header)
      .field("tile_address", chunk.tile_address)
      .field("host_address", chunk.host_address)
      .field("length", chunk.length)
      .finish();
}

}  // namespace zur_exchange
