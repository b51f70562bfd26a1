// The secondary loader's side of a package load: each batch handed over on
// the host mark register is copied in from host buffer 0 (descriptor table
// and 1,024-byte frames), checked, and stored into the tiles' SRAM from
// 0x4C010; a batch must cover all 64 of its tiles. The execute sentinel is
// taken once every bootloaded tile has its image, then the initial mark.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "zur-driver/device.hpp"
#include "zur-driver/exchange_buffer_guard.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/user_memory.hpp"

namespace zur_sim::device {
namespace {

using namespace zur_driver;

constexpr std::uint32_t kFrameBytes = 1024;
constexpr std::uint32_t kPayloadBytes = 992;
constexpr std::uint32_t kPayloadAt = 16;
constexpr std::uint32_t kMaxFrames = 643;
constexpr std::uint32_t kImageBase = 0x4C010;
constexpr std::uint32_t kLastFrame = 0x8000000;
constexpr std::uint32_t kDescriptorBytes = 512;
constexpr std::uint32_t kFramesStart = 4096;
constexpr std::uint32_t kBatchTiles = 64;

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

}  // namespace

void SimulatedDevice::write_mark(std::uint32_t value) {
  auto& mark = registers_[REG_HSP_MARK / 4];
  switch (phase_) {
    case Phase::Loading:
      mark = value;
      if (value != 1) {
        violation(fmt::format("host mark {} written while tile images load", value));
        return;
      }
      take_batch();
      return;
    case Phase::AwaitingInitialMark: take_initial_mark(value); return;
    case Phase::Running:
      // The executing tiles take a session start at their session barrier.
      if (executing()) {
        mark = value;
        run_tiles();
        return;
      }
      // A session start: the tiles take the mark and wait for its pages; other
      // marks stay for the tiles.
      if (value == 1) {
        start_pending_ = true;
        start_pages_attached_ = false;
        session_started_ = false;
        mark = 0;
      } else {
        mark = value;
      }
      return;
    default: mark = value; return;
  }
}

void SimulatedDevice::take_batch() {
  auto& mark = registers_[REG_HSP_MARK / 4];
  auto transport = buffers_.find(0);
  if (transport == buffers_.end() || transport->second.size < kFramesStart) {
    violation("tile batch handed over without a transport buffer");
    return;
  }
  const HostBufferRange buffer = transport->second;
  std::array<std::uint8_t, kDescriptorBytes> descriptors{};
  if (copy_from_user(descriptors, buffer.address) != 0) {
    user_fault("transport buffer", buffer.address);
    return;
  }
  bool sentinel = true;
  for (std::uint32_t at = 0; at < kDescriptorBytes; at += 4) sentinel = sentinel && le32(descriptors, at) == 0xFFFFFFFF;
  if (sentinel) {
    take_execute_sentinel();
    return;
  }

  bool guarded = (registers_[REG_CONTROL / 4] & ~CONTROL_LOAD_MASK) == 0;
  for (std::uint32_t i = 0; i < 8; ++i) {
    guarded = guarded && registers_[exchange_buffer_a(i) / 4] == EXCHANGE_BUFFER_GROUP_A_VALUE &&
              registers_[exchange_buffer_b(i) / 4] == EXCHANGE_BUFFER_OVERRIDE;
  }
  // A refused batch is never taken: the host mark stays set.
  if (!guarded) {
    violation(fmt::format("tile batch {} handed over without the exchange buffer guard", batches_taken_));
    return;
  }
  std::uint32_t tiles = 0;
  for (std::uint32_t slot = 0; slot < kBatchTiles; ++slot) {
    if (le32(descriptors, 8 * slot) != 0 || le32(descriptors, 8 * slot + 4) != 0) ++tiles;
  }
  if (tiles != kBatchTiles) {
    violation(fmt::format("tile batch {} covers {} tiles, not {}", batches_taken_, tiles, kBatchTiles));
    return;
  }
  // Every slot is read and checked before any is stored, so that a refused
  // batch leaves no tile behind and its retry is taken as a first load.
  std::array<BatchTile, kBatchTiles> taken{};
  for (std::uint32_t slot = 0; slot < kBatchTiles; ++slot) {
    auto tile = check_tile(buffer, slot, le32(descriptors, 8 * slot), le32(descriptors, 8 * slot + 4),
                           std::span<const BatchTile>(taken).first(slot));
    if (!tile) return;
    taken[slot] = *tile;
  }
  // Each tile's frames are read again into the same small buffer, still in
  // the cache, rather than kept for the whole batch. The checks read them
  // all, so only a buffer unmapped meanwhile could fail here.
  for (const BatchTile& tile : taken) {
    auto frames = std::span(tile_frames_).first(std::size_t{tile.frames} * kFrameBytes);
    if (copy_from_user(frames, buffer.address + tile.offset) != 0) {
      user_fault("transport buffer", buffer.address + tile.offset);
      return;
    }
    loaded_tiles_.insert(tile.tile);
    TileMemory& memory = tile_state(static_cast<std::uint16_t>(tile.tile)).memory;
    for (std::uint32_t i = 0; i < tile.frames; ++i) {
      memory.write(kImageBase + i * kPayloadBytes, frames.subspan(std::size_t{i} * kFrameBytes + kPayloadAt, kPayloadBytes));
    }
  }
  ++batches_taken_;
  mark = 0;
}

void SimulatedDevice::take_execute_sentinel() {
  // The bootloaders start the application only when every one of them has its image.
  if (loaded_tiles_.size() != bootloaded_tiles_) {
    violation(fmt::format("execute sentinel after {} of {} bootloaded tiles", loaded_tiles_.size(),
                          bootloaded_tiles_));
    return;
  }
  phase_ = Phase::AwaitingInitialMark;
  registers_[REG_HSP_MARK / 4] = 0;
  // The executing tiles start here and wait in the runtime's start for the initial mark.
  if (executing()) {
    start_tiles();
    run_tiles();
  }
}

void SimulatedDevice::take_initial_mark(std::uint32_t value) {
  auto& mark = registers_[REG_HSP_MARK / 4];
  mark = value;
  // The loader turns a package's mark of 0 into its batch count.
  if (value == 0) {
    violation("initial mark 0");
    return;
  }
  // The executing tiles take the mark when their initial barrier releases.
  if (executing()) {
    run_tiles();
    return;
  }
  // The scripted application reaches its initial synchronisation at once.
  initial_mark_ = value;
  phase_ = Phase::Running;
  mark = 0;
}

std::optional<SimulatedDevice::BatchTile> SimulatedDevice::check_tile(const HostBufferRange& buffer,
                                                                      std::uint32_t slot, std::uint32_t offset,
                                                                      std::uint32_t frames,
                                                                      std::span<const BatchTile> earlier) {
  if (frames == 0 || frames > kMaxFrames || offset < kFramesStart || offset % kFrameBytes != 0 ||
      std::uint64_t{offset} + std::uint64_t{frames} * kFrameBytes > buffer.size) {
    violation(fmt::format("batch slot {} describes {} frames at offset {}", slot, frames, offset));
    return std::nullopt;
  }
  // Room for the largest tile, kept across tiles and batches.
  if (tile_frames_.size() < std::size_t{kMaxFrames} * kFrameBytes) tile_frames_.resize(std::size_t{kMaxFrames} * kFrameBytes);
  auto frames_read = std::span(tile_frames_).first(std::size_t{frames} * kFrameBytes);
  if (copy_from_user(frames_read, buffer.address + offset) != 0) {
    user_fault("transport buffer", buffer.address + offset);
    return std::nullopt;
  }
  std::span<const std::uint8_t> bytes = frames_read;
  std::uint32_t tile = le32(bytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto frame = bytes.subspan(std::size_t{i} * kFrameBytes, kFrameBytes);
    std::uint32_t sequence = le32(frame, 0);
    std::uint32_t frame_tile = le32(frame, 4);
    std::uint32_t flags = le32(frame, 8);
    if (sequence != i) {
      violation(fmt::format("frame {} of tile {} carries sequence number {}", i, tile, sequence));
      return std::nullopt;
    }
    if (frame_tile != tile) {
      violation(fmt::format("frame {} of tile {} names tile {}", i, tile, frame_tile));
      return std::nullopt;
    }
    if (flags != (i + 1 == frames ? kLastFrame : 0)) {
      violation(fmt::format("frame {} of tile {} has flags 0x{:x}", i, tile, flags));
      return std::nullopt;
    }
    bool padded = le32(frame, 12) == 0 &&
                  std::all_of(frame.begin() + kPayloadAt + kPayloadBytes, frame.end(), [](auto b) { return b == 0xFF; });
    if (!padded) {
      violation(fmt::format("frame {} of tile {} has bad padding", i, tile));
      return std::nullopt;
    }
  }
  if (tile >= bootloaded_tiles_) {
    violation(fmt::format("frames for tile {}, which runs no bootloader", tile));
    return std::nullopt;
  }
  const bool earlier_in_batch =
      std::any_of(earlier.begin(), earlier.end(), [&](const BatchTile& t) { return t.tile == tile; });
  if (loaded_tiles_.contains(tile) || earlier_in_batch) {
    violation(fmt::format("tile {} loaded twice", tile));
    return std::nullopt;
  }
  return BatchTile{tile, frames, offset};
}

}  // namespace zur_sim::device
