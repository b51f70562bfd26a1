// The debug block of every simulated tile: context states, stop requests,
// release, and the debug instructions, decoded and executed like tile code on
// a context's registers and the tile's SRAM.
#include <fmt/format.h>

#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device {
namespace {

// Kept apart from the failure codes 1 to 4 because a read ORs it into the last status: status 2
// while busy reads as 0xA.
constexpr std::uint32_t kBusy = 0x8;
constexpr std::uint32_t kFailedContext = 1;
constexpr std::uint32_t kFailedRunning = 2;
constexpr std::uint32_t kFailedAddress = 3;
constexpr std::uint32_t kFailedInstruction = 4;

}  // namespace

TileDebug& SimulatedDevice::debug_block(std::uint16_t tile) { return tile_state(tile).debug; }

std::uint32_t SimulatedDevice::read_debug(std::uint16_t tile, std::uint32_t word) {
  TileDebug& d = debug_block(tile);
  switch (word) {
    // Two state bits per context from bit 0 up, and the receive error in bits 27 to 29. Context 0
    // in state 1 and context 2 in state 2 give 0x1 | 0x20 = 0x21; receive error 1 adds 0x08000000.
    case 0: {
      std::uint32_t states = (d.receive_error & 7) << 27;
      for (std::uint32_t c = 0; c < 7; ++c) states |= (d.contexts[c].state & 3) << (2 * c);
      return states;
    }
    case 1: return d.stop_requests;
    case 3: return d.instruction;
    case 4: return d.instruction_context;
    case 7: return d.data;
    case 8: return d.instruction_status | (instructions_busy_ ? kBusy : 0);
    case 10: return d.exchange[0];
    case 11: return d.exchange[1];
    default: violation(fmt::format("read of unused debug word {} of tile {}", word, tile)); return 0;
  }
}

// A debug instruction takes three writes in order: the command (word 9) sets `armed` to 1, the
// context (word 4) sets it to 2, and the instruction (word 3) executes and clears it. The next
// instruction therefore needs all three writes again.
void SimulatedDevice::write_debug_word(std::uint16_t tile, std::uint32_t word, std::uint32_t value) {
  TileDebug& d = debug_block(tile);
  switch (word) {
    case 1:
      // A running, waiting or inactive context stops; a release returns it to that state.
      for (std::uint32_t c = 0; c < 7; ++c) {
        TileContext& context = d.contexts[c];
        // A context already in state 2 or above is skipped, as saving its state again would
        // overwrite the state it has to resume in.
        if ((value >> c & 1) == 0 || context.state >= 2 || context.unstoppable) continue;
        context.resume_state = context.state;
        context.state = 2;
      }
      // The mask replaces the previous one and is kept whole, including the bits of contexts that
      // were skipped above.
      d.stop_requests = value;
      return;
    case 6: {
      bool resumed = false;
      for (std::uint32_t c = 0; c < 7; ++c) {
        if ((value >> c & 1) == 0) continue;
        TileContext& context = d.contexts[c];
        // Cleared before the state check, so a context that is not stopped loses these status bits
        // too.
        context.status &= ~0xF0u;
        if (context.state < 2) continue;
        context.state = context.resume_state;
        context.resume_state = 1;
        // A supervisor stopped by an exception or a checkpoint fetches at its PC again.
        Tile& t = tile_state(tile);
        if (c == 0 && context.state == 1 && t.run == TileRun::Stopped) t.run = TileRun::Runnable;
        // Only the supervisor, context 0, returning to state 1 calls for running the tiles; the
        // run waits until every selected context and the checkpoint have been released.
        resumed = resumed || (c == 0 && context.state == 1);
      }
      release_checkpoint(tile, value);
      if (resumed && executing()) run_tiles();
      return;
    }
    case 7: d.data = value; return;
    case 9:
      if (value != 6) violation(fmt::format("debug command {} on tile {}", value, tile));
      d.armed = 1;
      return;
    case 4:
      if (d.armed != 1) violation(fmt::format("debug context written before the command on tile {}", tile));
      d.instruction_context = value;
      d.armed = 2;
      return;
    case 3:
      if (d.armed != 2) {
        violation(fmt::format("debug instruction 0x{:x} written out of order on tile {}", value, tile));
        d.armed = 0;
        return;
      }
      d.instruction = value;
      d.armed = 0;
      execute(tile, d);
      return;
    default: violation(fmt::format("write of unused debug word {} of tile {}", word, tile)); return;
  }
}

void SimulatedDevice::execute(std::uint16_t tile, TileDebug& d) {
  // Recorded before any check, so the list also holds instructions that are refused below.
  executed_.push_back(ExecutedInstruction{tile, d.instruction_context, d.instruction});
  // The previous status stays as it was; the host sees the busy bit that read_debug adds.
  if (instructions_busy_) return;
  if (d.instruction_context > 6) {
    d.instruction_status = kFailedContext;
    return;
  }
  TileContext& c = d.contexts[d.instruction_context];
  // Only state 1 is refused; a context in any other state lends its registers to the instruction.
  if (c.state == 1) {
    d.instruction_status = kFailedRunning;
    return;
  }
  // Clears the code of an earlier failure, so a status of 0 after this call means the instruction
  // completed.
  d.instruction_status = 0;
  const Instruction instruction = decode(d.instruction);
  auto exception = execute_data_instruction(tile_state(tile), c, instruction);
  if (!exception) return;
  d.instruction_status =
      *exception == zur_driver::TileException::InvalidMemoryAddress ? kFailedAddress : kFailedInstruction;
}

// The accessors from here on take the device mutex first and the tile's lock second; keep that
// order in new ones, since mixing orders can deadlock.
void SimulatedDevice::set_context(std::uint16_t tile, std::uint32_t context, const TileContext& value) {
  std::lock_guard lock(mutex_);
  std::lock_guard tile_guard(tile_lock(tile));
  debug_block(tile).contexts.at(context) = value;
}

TileContext SimulatedDevice::context(std::uint16_t tile, std::uint32_t context) const {
  std::lock_guard lock(mutex_);
  std::lock_guard tile_guard(tile_lock(tile));
  // A tile that has no state yet reads as a default context.
  const Tile* t = find_tile(tile);
  return t == nullptr ? TileContext{} : t->debug.contexts.at(context);
}

void SimulatedDevice::set_exchange_state(std::uint16_t tile, std::uint32_t word10, std::uint32_t word11) {
  std::lock_guard lock(mutex_);
  std::lock_guard tile_guard(tile_lock(tile));
  debug_block(tile).exchange[0] = word10;
  debug_block(tile).exchange[1] = word11;
}

void SimulatedDevice::set_receive_error(std::uint16_t tile, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  std::lock_guard tile_guard(tile_lock(tile));
  debug_block(tile).receive_error = code;
}

void SimulatedDevice::set_stop_requests(std::uint16_t tile, std::uint32_t requests) {
  std::lock_guard lock(mutex_);
  std::lock_guard tile_guard(tile_lock(tile));
  debug_block(tile).stop_requests = requests;
}

}  // namespace zur_sim::device
