/*
 * Executes one tile's supervisor context, one instruction for each step. A step checks the program
 * counter and the runaway limit, decodes the word, and then either applies it to the tile or hands
 * it to the host link or the native routines. Data instructions report an exception as a return
 * value, which the step turns into a fault. Faults, checkpoints, waiting syncs and parking change
 * the tile's run state, and that ends the run loops.
 */
#include "zur-sim/device/tile_execution.hpp"

#include "zur-package/fixed_tile_memory_map.hpp"
#include "zur-sim/device/host_link/host_link.hpp"
#include "zur-sim/device/native_routines.hpp"

namespace zur_sim::device {
namespace {

using zur_driver::TileException;

constexpr std::uint32_t kCsrProgramCounter = 0x00;
constexpr std::uint32_t kCsrStatus = 0x01;
constexpr std::uint32_t kCsrDebugData = 0x70;
constexpr std::uint32_t kCsrExchangeFirst = 0xA0;
constexpr std::uint32_t kCsrExchangeLast = 0xA8;
// The exchange state words 10 and 11 of the debug block show these two.
constexpr std::uint32_t kCsrExchangeState = 0xA2;
constexpr std::uint32_t kCsrReceiveState = 0xA8;

// Replaces bits 4-7 and keeps the rest: an exception numbered 2 turns 0x35 into 0x25. The value is
// not masked, so it has to fit in four bits.
void set_exception(TileContext& context, TileException exception) {
  context.status = (context.status & ~0xF0u) | (static_cast<std::uint32_t>(exception) << 4);
}

// Empty for an unknown register. When a step executes the read, the program counter is the address
// of the reading instruction itself, since the step advances it only afterwards.
std::optional<std::uint32_t> read_csr(const Tile& tile, const TileContext& context, std::uint32_t csr) {
  if (csr == kCsrProgramCounter) return context.program_counter;
  if (csr == kCsrStatus) return context.status;
  if (csr == kCsrDebugData) return tile.debug.data;
  if (csr >= kCsrExchangeFirst && csr <= kCsrExchangeLast) return tile.exchange_csr[csr - kCsrExchangeFirst];
  return std::nullopt;
}

// Returns false, with the tile unchanged, for a register that cannot be written; that includes the
// program counter and the status, which can only be read.
bool write_csr(Tile& tile, std::uint32_t csr, std::uint32_t value) {
  if (csr == kCsrDebugData) {
    tile.debug.data = value;
    return true;
  }
  if (csr < kCsrExchangeFirst || csr > kCsrExchangeLast) return false;
  tile.exchange_csr[csr - kCsrExchangeFirst] = value;
  if (csr == kCsrExchangeState) tile.debug.exchange[0] = value;
  if (csr == kCsrReceiveState) tile.debug.exchange[1] = value;
  return true;
}

// A control transfer to `target`, checked as the call and branch words check it.
bool transfer(Tile& tile, std::uint16_t index, std::uint32_t from, std::uint32_t target) {
  // A target outside executable memory but aligned and under the limit passes here and faults at
  // the next fetch, with the target as the fault's address. A target refused here leaves the
  // program counter at `from`.
  if (target % 4 != 0 || target >= kTargetLimit) {
    raise_tile_fault(tile, index, TileException::InvalidProgramCounter, from,
                     "call or branch target is unaligned or beyond the target range");
    return false;
  }
  tile.supervisor().program_counter = target;
  return true;
}

}  // namespace

bool executable_address(std::uint32_t address) {
  return address >= zur_package::TILE_MEMORY_BASE && address < zur_package::EXECUTABLE_END;
}

// Register 15 reads as zero whatever its slot holds, so an instruction can name it to have no
// index.
std::uint32_t read_register(const TileContext& context, std::uint8_t r) { return r == 15 ? 0 : context.m[r]; }

void write_register(TileContext& context, std::uint8_t r, std::uint32_t value) {
  if (r != 15) context.m[r] = value;
}

// Works on the context it is given and neither moves the program counter nor adds cycles, which is
// left to the caller. When it returns an exception, no register has been written.
std::optional<TileException> execute_data_instruction(Tile& tile, TileContext& context, const Instruction& i) {
  switch (i.family) {
    case Family::Setzi: write_register(context, i.a, i.value); return std::nullopt;
    case Family::AddImmediate: write_register(context, i.a, read_register(context, i.b) + i.value); return std::nullopt;
    case Family::ShiftLeft: write_register(context, i.a, read_register(context, i.b) << i.value); return std::nullopt;
    case Family::Load32:
    case Family::Store32: {
      // `i.value` is in bytes already: base 0x60000, index 0xC and a word offset of 1 give
      // 0x60010.
      std::uint32_t address = read_register(context, i.a) + read_register(context, i.c) + i.value;
      if (i.family == Family::Load32) {
        auto word = tile.memory.load32(address);
        if (!word) return TileException::InvalidMemoryAddress;
        write_register(context, i.b, *word);
        return std::nullopt;
      }
      if (!tile.memory.store32(address, read_register(context, i.b))) return TileException::InvalidMemoryAddress;
      return std::nullopt;
    }
    case Family::GetCsr: {
      auto value = read_csr(tile, context, i.value);
      if (!value) return TileException::InvalidInstruction;
      write_register(context, i.b, *value);
      return std::nullopt;
    }
    case Family::PutCsr:
      if (!write_csr(tile, i.value, read_register(context, i.a))) return TileException::InvalidInstruction;
      return std::nullopt;
    default: return TileException::InvalidInstruction;
  }
}

void raise_tile_fault(Tile& tile, std::uint16_t index, TileException exception, std::uint32_t program_counter,
                      std::string reason) {
  TileContext& context = tile.supervisor();
  context.state = 2;
  context.resume_state = 1;
  context.program_counter = program_counter;
  set_exception(context, exception);
  tile.run = TileRun::Stopped;
  tile.new_faults.push_back(TileFault{index, exception, program_counter, std::move(reason)});
}

// Both are needed: a context whose state has left 1 holds the tile even while its run state is
// still Runnable.
bool tile_can_run(const Tile& tile) { return tile.run == TileRun::Runnable && tile.supervisor().state == 1; }

void step_tile(Tile& tile, std::uint16_t index, const ExecutionSettings& settings) {
  TileContext& context = tile.supervisor();
  const std::uint32_t pc = context.program_counter;
  if (!executable_address(pc) || pc % 4 != 0) {
    raise_tile_fault(tile, index, TileException::InvalidProgramCounter, pc, "program counter outside executable memory");
    return;
  }
  // Tested before executing, so a limit of 1001 lets 1001 instructions run and parks the tile on
  // the next step, its state still 1.
  if (tile.instructions_since_barrier >= settings.runaway_limit) {
    tile.run = TileRun::Parked;
    tile.newly_parked = true;
    return;
  }
  ++tile.instructions_since_barrier;
  // The dereference relies on the address check above, which lets through only aligned words in
  // executable memory.
  const Instruction i = decode(*tile.memory.load32(pc));
  switch (i.family) {
    case Family::Setzi:
    case Family::AddImmediate:
    case Family::ShiftLeft:
    case Family::Load32:
    case Family::Store32:
    case Family::GetCsr:
    case Family::PutCsr:
      if (auto exception = execute_data_instruction(tile, context, i)) {
        raise_tile_fault(tile, index, *exception, pc,
                         *exception == TileException::InvalidMemoryAddress ? "memory access outside tile memory"
                                                                          : "unknown control register");
        return;
      }
      context.program_counter = pc + 4;
      tile.cycles += kInstructionCycles;
      return;
    case Family::Call:
      tile.cycles += kInstructionCycles;
      // The link register is written only when the target was accepted; a refused call leaves it
      // as it was but has cost its cycle.
      if (transfer(tile, index, pc, i.value)) write_register(context, i.a, pc + 4);
      return;
    case Family::BranchZero:
      tile.cycles += kInstructionCycles;
      if (read_register(context, i.a) == 0) {
        transfer(tile, index, pc, i.value);
      } else {
        context.program_counter = pc + 4;
      }
      return;
    case Family::BranchRegister:
      tile.cycles += kInstructionCycles;
      transfer(tile, index, pc, read_register(context, i.a));
      return;
    case Family::Sync:
      tile.cycles += kInstructionCycles;
      // Steps past the sync before waiting, so the tile goes on behind it when it runs again.
      context.program_counter = pc + 4;
      // Code 0 ends a host target program: outside one it synchronises
      // nothing, inside one it waits for the program's host transfers.
      if (i.value == 0) {
        if (tile.host.in_program) host_link::host_sync_zero(tile);
        return;
      }
      // After an idle marker the sync joins the barrier behind the skipped
      // ones: the idle host program (marker 1, sync 1) lets barrier A of a
      // host phase pass without it and waits at barrier B.
      tile.barriers_passed += tile.barriers_to_skip;
      tile.barriers_to_skip = 0;
      tile.run = TileRun::Barrier;
      tile.arrival_cycle = tile.cycles;
      tile.barrier_code = static_cast<std::uint8_t>(i.value);
      return;
    case Family::Checkpoint:
      // Stops before executing; a release fetches the word at the same address again.
      --tile.instructions_since_barrier;
      // Cycles and program counter stay as they were and no fault is queued. With the count taken
      // back above, a checkpoint does not use up the runaway limit.
      context.state = 2;
      context.resume_state = 1;
      set_exception(context, i.value == 0 ? TileException::PatchedBreak0 : TileException::PatchedBreak1);
      tile.run = TileRun::Stopped;
      return;
    // A delay takes the tile the cycles its encoding names.
    case Family::Delay:
      tile.cycles += i.value;
      context.program_counter = pc + 4 * i.words;
      return;
    // Sends and receive controls belong to exchange phases, which the fabric
    // runs from a code-3 barrier, or to a running host program, whose sends
    // go to the host link; met in ordinary code they are a configuration
    // fault.
    case Family::PlanWord:
      if (tile.host.in_program) {
        host_link::host_send(tile, index, *tile.memory.load32(pc), pc, settings);
        return;
      }
      tile.debug.receive_error = static_cast<std::uint32_t>(zur_driver::TileExchangeReceiveError::Configuration);
      raise_tile_fault(tile, index, TileException::InvalidExchangeConfiguration, pc,
                       "exchange control or send outside an exchange phase");
      return;
    case Family::IdleMarker:
      tile.cycles += kInstructionCycles;
      // Assigned, not added: a second marker before the sync replaces the first.
      tile.barriers_to_skip = i.value;
      context.program_counter = pc + 4;
      return;
    case Family::NativeEntry: run_native_entry(tile, index, pc, settings); return;
    case Family::Invalid: break;
  }
  // Only an invalid word gets here, as the other cases return; a family added without a case of
  // its own would end here too.
  raise_tile_fault(tile, index, TileException::InvalidInstruction, pc, "unknown instruction word");
}

// Ends even for an endless loop of plain instructions, because the runaway limit parks the tile.
void run_tile(Tile& tile, std::uint16_t index, const ExecutionSettings& settings) {
  while (tile_can_run(tile)) step_tile(tile, index, settings);
}

// Runs at most `instructions` steps and returns true when the tile can still run and needs another
// slice. A step that faults or parks counts as well, and a budget of 0 runs nothing.
bool run_tile_slice(Tile& tile, std::uint16_t index, const ExecutionSettings& settings, std::uint64_t instructions) {
  for (; instructions > 0 && tile_can_run(tile); --instructions) step_tile(tile, index, settings);
  return tile_can_run(tile);
}

}  // namespace zur_sim::device
