#include "zur-sim/device/host_link/host_link.hpp"

#include <algorithm>
#include <vector>

#include "zur-sim/device/cycle_costs.hpp"
#include "zur-sim/device/user_memory.hpp"

namespace zur_sim::device::host_link {
namespace {

using zur_driver::TileException;

// Exchange control registers as the host programs use them.
constexpr std::size_t kA0 = 0;
constexpr std::size_t kA4 = 4;
constexpr std::size_t kA6 = 6;
constexpr std::size_t kA7 = 7;

// Header word 0: bit 31 marks a header, bit 30 the host-to-tile direction,
// bit 29 a block packet; bits 26 and 27 mark the last host-to-tile packet and
// are not part of the tile field, so the tile field is bits 15-25.
constexpr std::uint32_t kHeaderBit = 1u << 31;
constexpr std::uint32_t kHostToTileBit = 1u << 30;
constexpr std::uint32_t kBlockBit = 1u << 29;
constexpr unsigned kTileShift = 15;
constexpr std::uint32_t kTileField = 0x7FF;
constexpr std::uint32_t kApertureField = 0x1FF;  // 32-byte units above the aperture base
// Header word 1: the tile's low bit, the host address field and the count.
constexpr unsigned kFieldShift = 4;
constexpr std::uint32_t kFieldMask = 0x7FFFFFF;
constexpr std::uint32_t kCountMask = 0xF;
// A block packet's count 0 stands for 1,024 bytes.
constexpr std::uint32_t kFullBlockBytes = 1024;

// A send plan word: a SEND names its source address (bits 1-20, word
// aligned), a SENDOFF continues behind the previous send; both carry the word
// count less one in bits 21-26.
struct Send {
  std::uint32_t address;
  std::uint32_t words;
};

std::optional<Send> decode_send(std::uint32_t word, std::uint32_t next_address) {
  const std::uint32_t words = ((word >> 21) & 0x3F) + 1;
  if (word >= 0x78000000 && word <= 0x7FFFFFFF) return Send{(word >> 1) & 0xFFFFC, words};
  if ((word & 0xF8100000) == 0x70000000) return Send{next_address, words};
  return std::nullopt;
}

struct Link {
  Tile& tile;
  std::uint16_t index;
  std::uint32_t pc;
  const ExecutionSettings& settings;

  void fault(TileException exception, std::string reason) const {
    raise_tile_fault(tile, index, exception, pc, std::move(reason));
  }
  std::uint32_t& csr(std::size_t n) const { return tile.exchange_csr[n]; }

  std::optional<std::vector<std::uint8_t>> read_sram(std::uint32_t address, std::uint32_t bytes) const {
    if (!TileMemory::contains(address, bytes)) {
      fault(TileException::InvalidMemoryAddress, "host send reads outside tile memory");
      return std::nullopt;
    }
    std::vector<std::uint8_t> out(bytes);
    tile.memory.read(address, out);
    return out;
  }

  std::optional<std::uint64_t> host(std::uint32_t address, std::uint32_t length) const {
    auto user = settings.host_space ? settings.host_space->locate(address, length) : std::nullopt;
    if (!user) fault(TileException::InvalidMemoryAddress, "host packet outside the attached host pages");
    return user;
  }

  void header(std::uint32_t w0, std::uint32_t w1) const {
    if ((w0 & kHeaderBit) == 0) {
      fault(TileException::InvalidInstruction, "host send is not a packet header");
      return;
    }
    if (((w0 >> kTileShift) & kTileField) != index || (w1 >> 31) != (index & 1u)) {
      fault(TileException::InvalidInstruction, "host packet header names another tile");
      return;
    }
    tile.host.sent_packets = true;
    const bool block = (w0 & kBlockBit) != 0;
    const std::uint32_t field = (w1 >> kFieldShift) & kFieldMask, count = w1 & kCountMask;
    const std::uint32_t host_address = block ? field << 6 : field << 2;
    const std::uint32_t length = block ? (count == 0 ? kFullBlockBytes : 64 * count) : 4 * count;
    if ((w0 & kHostToTileBit) == 0) {
      tile.host.payload = PendingPayload{host_address, length};
      return;
    }
    host_to_tile(w0, host_address, length);
  }

  void host_to_tile(std::uint32_t w0, std::uint32_t host_address, std::uint32_t length) const {
    if (csr(kA0) != host_target_a0(index)) {
      fault(TileException::InvalidInstruction, "host-to-tile packet while A0 does not select the host link");
      return;
    }
    const std::uint64_t arrival = tile.cycles + host_arrival_cycles(length);
    // The zero-length request of a tile-to-host program: the host answers
    // with one echo word that counts down A6 and writes nothing.
    const std::uint32_t words = length == 0 ? 1 : length / 4;
    if (csr(kA6) < words) {
      fault(TileException::InvalidInstruction, "more host words arrive than A6 awaits");
      return;
    }
    if (length > 0) {
      const std::uint32_t aperture = kApertureBase + ((w0 & kApertureField) << 5);
      if (length > kApertureEnd - aperture) {
        fault(TileException::InvalidMemoryAddress, "host-to-tile packet runs past the host aperture");
        return;
      }
      auto user = host(host_address, length);
      if (!user) return;
      std::vector<std::uint8_t> bytes(length);
      if (copy_from_user(bytes, *user) != 0) {
        fault(TileException::InvalidMemoryAddress, "host page is not readable");
        return;
      }
      tile.memory.write(aperture, bytes);
    }
    csr(kA6) -= words;
    tile.host.last_arrival = std::max(tile.host.last_arrival, arrival);
  }

  void tile_to_host(const PendingPayload& payload, const Send& send) const {
    if (std::uint64_t{send.words} * 4 != payload.length) {
      fault(TileException::InvalidInstruction, "tile-to-host payload does not match its header");
      return;
    }
    if (!TileMemory::contains(send.address, payload.length)) {
      fault(TileException::InvalidMemoryAddress, "host send reads outside tile memory");
      return;
    }
    auto user = host(payload.host_address, payload.length);
    if (!user) return;
    // Straight from the tile's memory, which nothing else writes meanwhile.
    if (copy_to_user(*user, tile.memory.view(send.address, payload.length)) != 0) {
      fault(TileException::InvalidMemoryAddress, "host page is not writable");
    }
  }
};

}  // namespace

std::optional<std::uint64_t> HostSpace::locate(std::uint32_t address, std::uint32_t length) const {
  std::uint64_t start = 0;
  for (const HostRange& range : ranges) {
    if (address >= start && address - start < range.size) {
      if (length > range.size - (address - start)) return std::nullopt;
      return range.user_address + (address - start);
    }
    start += range.size;
  }
  return std::nullopt;
}

void host_send(Tile& tile, std::uint16_t index, std::uint32_t word, std::uint32_t pc, const ExecutionSettings& settings) {
  const Link link{tile, index, pc, settings};
  TileHostLink& host = tile.host;
  auto send = decode_send(word, host.next_send_address);
  if (!send) {
    link.fault(TileException::InvalidInstruction, "plan word in a host program is not a send");
    return;
  }
  // A send takes the tile one cycle per word.
  tile.cycles += send->words;
  host.next_send_address = send->address + 4 * send->words;
  tile.supervisor().program_counter = pc + 4;
  if (host.request_expected && !host.request_mask) {
    if (send->words != 2) {
      link.fault(TileException::InvalidInstruction, "exchange request is not two mask words");
      return;
    }
    auto words = link.read_sram(send->address, 8);
    if (!words) return;
    std::array<std::uint32_t, 2> mask{};
    for (int k = 0; k < 2; ++k) {
      for (int b = 0; b < 4; ++b) mask[k] |= std::uint32_t{(*words)[4 * k + b]} << (8 * b);
    }
    host.request_mask = mask;
    return;
  }
  if (host.payload) {
    PendingPayload payload = *host.payload;
    host.payload.reset();
    link.tile_to_host(payload, *send);
    return;
  }
  if (send->words != 2) {
    link.fault(TileException::InvalidInstruction, "host packet header is not a word pair");
    return;
  }
  auto header = link.read_sram(send->address, 8);
  if (!header) return;
  auto word_at = [&](int k) {
    std::uint32_t w = 0;
    for (int b = 0; b < 4; ++b) w |= std::uint32_t{(*header)[4 * k + b]} << (8 * b);
    return w;
  };
  link.header(word_at(0), word_at(1));
}

void host_sync_zero(Tile& tile) {
  if (tile.exchange_csr[kA6] != 0) {
    // The awaited words never come: the tile waits until the host gives up.
    tile.run = TileRun::HostWait;
    return;
  }
  tile.cycles = std::max(tile.cycles, tile.host.last_arrival);
}

bool join_session_barrier(Tile& tile) {
  if (tile.host.session_joined) return false;
  tile.host.session_joined = true;
  tile.run = TileRun::SessionBarrier;
  tile.arrival_cycle = tile.cycles;
  return true;
}

}  // namespace zur_sim::device::host_link
