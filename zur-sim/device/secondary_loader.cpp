// The secondary loader's side of a package load: each batch handed over on
// the host mark register is copied in from host buffer 0 (descriptor table
// and 1,024-byte frames), checked, and stored into the tiles' SRAM from
// 0x4C010; a batch must cover all 64 of its tiles. The execute sentinel is
// taken once every bootloaded tile has its image, then the initial mark.
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zur-common/parallel.hpp"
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
  // batch leaves no tile behind and its retry is taken as a first load. The
  // slots are read, checked and then stored side by side; the batch is
  // refused for its first slot that fails, as taking one slot after another
  // would refuse it.
  std::array<std::uint32_t, kBatchTiles> offsets{};
  std::array<std::uint32_t, kBatchTiles> frame_counts{};
  std::array<std::size_t, kBatchTiles> read_at{};
  std::size_t read_bytes = 0;
  for (std::uint32_t slot = 0; slot < kBatchTiles; ++slot) {
    offsets[slot] = le32(descriptors, 8 * slot);
    frame_counts[slot] = le32(descriptors, 8 * slot + 4);
    read_at[slot] = read_bytes;
    if (frame_counts[slot] <= kMaxFrames) read_bytes += std::size_t{frame_counts[slot]} * kFrameBytes;
  }
  // The batch's frames as read, kept by the thread that hands batches over
  // across batches and devices.
  thread_local std::vector<std::uint8_t> kept_frames;
  if (kept_frames.size() < read_bytes) kept_frames.resize(read_bytes);
  const std::span<std::uint8_t> batch_frames(kept_frames);
  std::vector<SlotCheck> checks(kBatchTiles);
  for_each_on_device_threads(kBatchTiles, [&](std::size_t slot) {
    checks[slot] = check_slot(buffer, static_cast<std::uint32_t>(slot), offsets[slot], frame_counts[slot],
                              batch_frames.subspan(read_at[slot]));
  });
  std::array<Tile*, kBatchTiles> targets{};
  for (std::uint32_t slot = 0; slot < kBatchTiles; ++slot) {
    if (!checks[slot].refusal.empty()) {
      violation(std::move(checks[slot].refusal));
      return;
    }
    const std::uint32_t tile = checks[slot].tile.tile;
    const auto earlier = std::span(checks).first(slot);
    if (loaded_tiles_.contains(tile) ||
        std::any_of(earlier.begin(), earlier.end(), [&](const SlotCheck& c) { return c.tile.tile == tile; })) {
      violation(fmt::format("tile {} loaded twice", tile));
      return;
    }
  }
  // The images fill their tiles' SRAM from the start up to where they end.
  std::uint64_t filled = 0;
  for (const SlotCheck& check : checks) {
    filled += sram_pages_bytes(kImageBase - TileMemory::kBase + std::uint64_t{check.tile.frames} * kPayloadBytes);
  }
  check_sram_room(kBatchTiles, filled, false);
  for (std::uint32_t slot = 0; slot < kBatchTiles; ++slot) {
    const std::uint32_t tile = checks[slot].tile.tile;
    loaded_tiles_.insert(tile);
    targets[slot] = &tile_state(static_cast<std::uint16_t>(tile));
  }
  // Each tile's payloads go into its SRAM from 0x4C010 on, one after the other.
  for_each_on_device_threads(kBatchTiles, [&](std::size_t slot) {
    const auto frames = batch_frames.subspan(read_at[slot], std::size_t{checks[slot].tile.frames} * kFrameBytes);
    targets[slot]->memory.prepare_write(kImageBase, checks[slot].tile.frames * kPayloadBytes);
    for (std::uint32_t i = 0; i < checks[slot].tile.frames; ++i) {
      targets[slot]->memory.write(kImageBase + i * kPayloadBytes,
                                  frames.subspan(std::size_t{i} * kFrameBytes + kPayloadAt, kPayloadBytes));
    }
  });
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

SimulatedDevice::SlotCheck SimulatedDevice::check_slot(const HostBufferRange& buffer, std::uint32_t slot,
                                                        std::uint32_t offset, std::uint32_t frames,
                                                        std::span<std::uint8_t> read) const {
  auto refused = [](std::string text) { return SlotCheck{.refusal = std::move(text)}; };
  if (frames == 0 || frames > kMaxFrames || offset < kFramesStart || offset % kFrameBytes != 0 ||
      std::uint64_t{offset} + std::uint64_t{frames} * kFrameBytes > buffer.size) {
    return refused(fmt::format("batch slot {} describes {} frames at offset {}", slot, frames, offset));
  }
  auto frames_read = read.first(std::size_t{frames} * kFrameBytes);
  if (copy_from_user(frames_read, buffer.address + offset) != 0) {
    return refused(unmapped_text("transport buffer", buffer.address + offset));
  }
  std::span<const std::uint8_t> bytes = frames_read;
  std::uint32_t tile = le32(bytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto frame = bytes.subspan(std::size_t{i} * kFrameBytes, kFrameBytes);
    std::uint32_t sequence = le32(frame, 0);
    std::uint32_t frame_tile = le32(frame, 4);
    std::uint32_t flags = le32(frame, 8);
    if (sequence != i) return refused(fmt::format("frame {} of tile {} carries sequence number {}", i, tile, sequence));
    if (frame_tile != tile) return refused(fmt::format("frame {} of tile {} names tile {}", i, tile, frame_tile));
    if (flags != (i + 1 == frames ? kLastFrame : 0)) {
      return refused(fmt::format("frame {} of tile {} has flags 0x{:x}", i, tile, flags));
    }
    bool padded = le32(frame, 12) == 0 &&
                  std::all_of(frame.begin() + kPayloadAt + kPayloadBytes, frame.end(), [](auto b) { return b == 0xFF; });
    if (!padded) return refused(fmt::format("frame {} of tile {} has bad padding", i, tile));
  }
  if (tile >= bootloaded_tiles_) return refused(fmt::format("frames for tile {}, which runs no bootloader", tile));
  return SlotCheck{.tile = BatchTile{tile, frames, offset}};
}

void SimulatedDevice::for_each_on_device_threads(std::size_t n, const std::function<void(std::size_t)>& f) const {
  // The caller holds the device lock: the work is kept apart from any other
  // of the pool, so that this thread never takes up a task that needs the lock.
  auto run = [&] { zur_common::parallel_map(n, [&](std::size_t i) { f(i); }); };
  if (options_.threads) {
    tbb::task_arena arena(static_cast<int>(*options_.threads));
    arena.execute(run);
  } else {
    tbb::this_task_arena::isolate(run);
  }
}

}  // namespace zur_sim::device
