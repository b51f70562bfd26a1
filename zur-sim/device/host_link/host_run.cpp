// The runtime's host-phase routine, run natively: r2 phases, r3 the control
// block of the first, r4 the host program all of them run, called through
// register field 9. Each phase copies its descriptor words into the host
// aperture, runs the host program with A4 and A7 zeroed (restored after), and
// copies a staged host-to-tile chunk from the runtime's staging buffer to its
// destination. The program returns to the routine's entry, which finishes the
// phase there.
#include <vector>

#include "zur-sim/device/cycle_costs.hpp"
#include "zur-sim/device/host_link/host_link.hpp"

namespace zur_sim::device::host_link {
namespace {

using zur_driver::TileException;

constexpr std::uint8_t kLinkRoutine = 9;
constexpr std::uint8_t kLinkProgram = 10;
constexpr std::size_t kCsrA4 = 4;
constexpr std::size_t kCsrA7 = 7;
// The 12-byte control block of a phase.
constexpr std::uint32_t kControlBytes = 12;
constexpr unsigned kDescriptorCountShift = 24;
constexpr std::uint32_t kNoRequestBit = 1u << 23;
constexpr std::uint32_t kStagedWordsMask = 0x7FFFFF;

struct Phase {
  Tile& tile;
  std::uint16_t index;
  std::uint32_t entry;

  void fault(TileException exception, std::string reason) const {
    raise_tile_fault(tile, index, exception, entry, std::move(reason));
  }

  bool copy(std::uint32_t source, std::uint32_t destination, std::uint64_t bytes) const {
    if (bytes == 0) return true;
    if (bytes > 0xFFFFFFFF || !TileMemory::contains(source, static_cast<std::uint32_t>(bytes)) ||
        !TileMemory::contains(destination, static_cast<std::uint32_t>(bytes))) {
      fault(TileException::InvalidMemoryAddress, "host phase copy outside tile memory");
      return false;
    }
    std::vector<std::uint8_t> buffer(bytes);
    tile.memory.read(source, buffer);
    tile.memory.write(destination, buffer);
    return true;
  }

  std::optional<std::array<std::uint32_t, 3>> control(std::uint32_t address) const {
    std::array<std::uint32_t, 3> words{};
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto word = tile.memory.load32(address + 4 * k);
      if (!word) {
        fault(TileException::InvalidMemoryAddress, "host phase control block outside tile memory");
        return std::nullopt;
      }
      words[k] = *word;
    }
    return words;
  }

  void begin(HostRun& run) const {
    auto block = control(run.control);
    if (!block) return;
    const std::uint32_t descriptors = (*block)[1] >> kDescriptorCountShift;
    const std::uint32_t target = ((*block)[1] & kNoRequestBit) != 0 ? kTargetDescriptors : kRequestDescriptors;
    if (!copy((*block)[2], target, 4 * std::uint64_t{descriptors})) return;
    tile.cycles += contiguous_copy_cycles(4 * std::uint64_t{descriptors});
    run.saved_a4 = tile.exchange_csr[kCsrA4];
    run.saved_a7 = tile.exchange_csr[kCsrA7];
    tile.exchange_csr[kCsrA4] = 0;
    tile.exchange_csr[kCsrA7] = 0;
    TileHostLink& host = tile.host;
    host.in_program = true;
    host.past_barrier_a = false;
    host.request_expected = false;
    host.request_mask.reset();
    host.sent_packets = false;
    host.payload.reset();
    host.last_arrival = 0;
    write_register(tile.supervisor(), kLinkProgram, entry);
    tile.supervisor().program_counter = run.program;
  }

  // The program returned: restore A4 and A7, copy the staged chunk; true when it succeeded.
  bool end(const HostRun& run) const {
    tile.host.in_program = false;
    tile.exchange_csr[kCsrA4] = run.saved_a4;
    tile.exchange_csr[kCsrA7] = run.saved_a7;
    auto staging = tile.memory.load32(entry + kHostRunStagingSetzi);
    if (!staging || decode(*staging).family != Family::Setzi) {
      fault(TileException::InvalidInstruction, "runtime entry lacks its relocated word");
      return false;
    }
    auto block = control(run.control);
    if (!block) return false;
    const std::uint64_t bytes = 4 * std::uint64_t{(*block)[1] & kStagedWordsMask};
    if (!copy(decode(*staging).value, (*block)[0], bytes)) return false;
    tile.cycles += bytes == 0 ? kNativeStepCycles : contiguous_copy_cycles(bytes);
    return true;
  }
};

}  // namespace

void host_run(Tile& tile, std::uint16_t index, std::uint32_t entry, const ExecutionSettings&) {
  if (join_session_barrier(tile)) return;
  const Phase phase{tile, index, entry};
  TileContext& context = tile.supervisor();
  std::optional<HostRun>& run = tile.host.run;
  if (!run) {
    if (read_register(context, 2) == 0) {
      tile.cycles += kNativeStepCycles;
      context.program_counter = read_register(context, kLinkRoutine);
      return;
    }
    run = HostRun{read_register(context, 2), read_register(context, 3), read_register(context, 4),
                  read_register(context, kLinkRoutine), read_register(context, kLinkProgram)};
    phase.begin(*run);
    return;
  }
  if (!phase.end(*run)) return;
  if (--run->remaining == 0) {
    write_register(context, kLinkProgram, run->saved_r10);
    const std::uint32_t target = run->return_address;
    run.reset();
    if (target % 4 != 0 || target >= kTargetLimit) {
      phase.fault(TileException::InvalidProgramCounter, "runtime routine returns to an invalid address");
      return;
    }
    context.program_counter = target;
    return;
  }
  // The routine is handed only the first phase's control block; the builders
  // place a run's blocks 12 bytes apart, so the following ones are read there.
  run->control += kControlBytes;
  tile.host.newly_read_following_blocks = true;
  phase.begin(*run);
}

}  // namespace zur_sim::device::host_link
