// The host-session side of the simulated device: the tiles take the session
// start (its mark, then its acknowledgement once the pages are attached) and
// then one scripted step per acknowledgement, putting output bytes into the
// attached pages, holding an acknowledgement for some reads, stopping a
// context at a checkpoint until the host releases it, or stopping a list of
// tiles at a sequence of checkpoints, one stop after the other. Only the
// tiles clear the acknowledgement register, and only one acknowledgement is
// pending.
#include <cstring>

#include <fmt/format.h>

#include "zur-driver/device.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/user_memory.hpp"

namespace zur_sim::device {

using zur_driver::REG_HSP_ACK;

void SimulatedDevice::write_acknowledgement(std::uint32_t value) {
  auto& ack = registers_[REG_HSP_ACK / 4];
  if (executing() && phase_ == Phase::Running) {
    take_host_acknowledgement(value);
    return;
  }
  if (phase_ != Phase::Running) {
    ack = value;
    if (value != 0) violation(fmt::format("acknowledgement nobody waits for: {} before the application runs", value));
    return;
  }
  // Only the tiles clear an acknowledgement.
  if (value == 0) {
    violation("host cleared the acknowledgement register");
    return;
  }
  if (value != 1) {
    violation(fmt::format("acknowledgement register written {}", value));
    ack = value;
    return;
  }
  if (ack != 0) {
    violation("acknowledgement written while one is pending");
    return;
  }
  if (start_pending_) {
    take_session_start();
    return;
  }
  if (!session_started_) {
    // No session listens yet: the acknowledgement stays set.
    violation("acknowledgement before the session start");
    ack = 1;
    return;
  }
  take_scripted_acknowledgement();
}

void SimulatedDevice::take_session_start() {
  auto& ack = registers_[REG_HSP_ACK / 4];
  if (!start_pages_attached_) {
    violation("session start acknowledged before its pages were attached");
    ack = 1;
    return;
  }
  start_pending_ = false;
  session_started_ = true;
  ack = 0;
}

void SimulatedDevice::take_scripted_acknowledgement() {
  auto& ack = registers_[REG_HSP_ACK / 4];
  ack = 1;
  if (next_step_ >= script_.size()) {
    violation(fmt::format("acknowledgement nobody waits for: step {} is not scripted", next_step_));
    return;
  }
  const MarkStep& step = script_[next_step_++];

  Acknowledgement seen;
  for (const auto& [id, range] : buffers_) {
    std::vector<std::uint8_t> bytes(range.size);
    if (copy_from_user(bytes, range.address) != 0) {
      user_fault(fmt::format("host page {}", id), range.address);
      continue;
    }
    seen.pages[id] = std::move(bytes);
  }
  if (command_location_) {
    auto page = seen.pages.find(command_location_->first);
    if (page != seen.pages.end() && command_location_->second + 4 <= page->second.size()) {
      std::uint32_t command;
      std::memcpy(&command, page->second.data() + command_location_->second, 4);
      seen.command = command;
    }
  }
  acknowledgements_.push_back(std::move(seen));

  for (const auto& write : step.writes) {
    auto page = buffers_.find(write.page);
    if (page == buffers_.end() || write.offset + write.bytes.size() > page->second.size) {
      violation(fmt::format("scripted output to page {} at {} misses the attached pages", write.page, write.offset));
      continue;
    }
    if (copy_to_user(page->second.address + write.offset, write.bytes) != 0) {
      user_fault(fmt::format("host page {}", write.page), page->second.address);
    }
  }

  if (step.never_answer) return;
  if (step.checkpoints && !step.checkpoints->stops.empty() && !step.checkpoints->tiles.empty()) {
    checkpoint_sequence_ = step.checkpoints;
    checkpoint_stop_ = 0;
    arm_checkpoint_stop();
    return;
  }
  if (step.checkpoint) {
    auto [tile, context] = *step.checkpoint;
    debug_block(tile).contexts.at(context).state = 2;
    checkpoint_ = step.checkpoint;
    return;
  }
  if (step.held_reads > 0) {
    held_reads_ = step.held_reads;
    return;
  }
  ack = 0;
}

std::uint32_t SimulatedDevice::read_acknowledgement() {
  auto& ack = registers_[REG_HSP_ACK / 4];
  std::uint32_t value = ack;
  if (value != 0 && held_reads_ > 0 && --held_reads_ == 0) ack = 0;
  return value;
}

void SimulatedDevice::arm_checkpoint_stop() {
  const CheckpointStop& stop = checkpoint_sequence_->stops.at(checkpoint_stop_);
  unreleased_tiles_.clear();
  for (std::uint16_t tile : checkpoint_sequence_->tiles) {
    TileContext& supervisor = debug_block(tile).contexts[0];
    supervisor.state = 2;
    supervisor.resume_state = 1;
    supervisor.program_counter = stop.program_counter;
    supervisor.status = (supervisor.status & ~0xF0u) | ((stop.code & 0xF) << 4);
    unreleased_tiles_.insert(tile);
  }
}

void SimulatedDevice::release_checkpoint(std::uint16_t tile, std::uint32_t released) {
  if (checkpoint_sequence_) {
    if ((released & 1u) == 0 || unreleased_tiles_.erase(tile) == 0 || !unreleased_tiles_.empty()) return;
    if (++checkpoint_stop_ < checkpoint_sequence_->stops.size()) {
      arm_checkpoint_stop();
      return;
    }
    checkpoint_sequence_.reset();
    registers_[REG_HSP_ACK / 4] = 0;
    return;
  }
  if (!checkpoint_ || checkpoint_->first != tile || (released & (1u << checkpoint_->second)) == 0) return;
  checkpoint_.reset();
  registers_[REG_HSP_ACK / 4] = 0;
}

}  // namespace zur_sim::device
