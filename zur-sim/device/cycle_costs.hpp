// Every cycle cost of the simulated tile in one place. A tile's u64 counter
// advances by these amounts; barriers set it (the release cycle). The copy
// costs are the tile-program estimates of on-tile copies, so the simulated
// counters and the compiler's estimates agree on copies.
#pragma once

#include <cstdint>

namespace zur_sim::device {

// Every executed instruction word costs one cycle, a delay its n cycles and a
// plan word the cycles its encoding names (decoded with the instruction).
inline constexpr std::uint64_t kInstructionCycles = 1;

// A barrier releases every waiting tile at the latest arrival plus this.
inline constexpr std::uint64_t kBarrierReleaseCycles = 600;

// A tile that executes this many instructions since its last barrier is parked.
inline constexpr std::uint64_t kRunawayInstructions = std::uint64_t{1} << 32;

// Native routines without a cost of their own (the start and completion
// routines, the worker barrier, the repeat call's loop step) cost one
// instruction.
inline constexpr std::uint64_t kNativeStepCycles = 1;

constexpr std::uint64_t cycles_ceil_div(std::uint64_t n, std::uint64_t d) { return (n + d - 1) / d; }

// A contiguous copy of `bytes` bytes (every contiguous copy routine; the table
// form of the halfword copy costs one such copy of 2 bytes per pair).
constexpr std::uint64_t contiguous_copy_cycles(std::uint64_t bytes) { return cycles_ceil_div(bytes, 8) + 288; }

// A strided copy of `rows` rows of `row_bytes` bytes.
constexpr std::uint64_t strided_copy_cycles(std::uint64_t rows, std::uint64_t row_bytes) {
  return 6 * cycles_ceil_div(rows, 6) * (6 * cycles_ceil_div(row_bytes, 8) + 5) + 288;
}

// The patch routines (row setup, repeat tables and arithmetic): per patched word.
constexpr std::uint64_t patch_cycles(std::uint64_t words) { return 20 + 2 * words; }

inline constexpr std::uint64_t kSampleCycleCycles = 12;

constexpr std::uint64_t fill_zero_cycles(std::uint64_t bytes) { return cycles_ceil_div(bytes, 48) + 11; }

// The word comparison of the stress programs: one cycle per compared word and
// one for the call.
constexpr std::uint64_t compare_words_cycles(std::uint64_t words) { return words + 1; }

// The worker delay loop of the stress programs.
inline constexpr std::uint64_t kWorkerDelayIterationCycles = 6;

// A host-to-tile packet (and the echo of a completion request) arrives this
// long after its header was sent: a fixed link latency plus one cycle per 4
// bytes of payload.
inline constexpr std::uint64_t kHostArrivalLatencyCycles = 1000;
constexpr std::uint64_t host_arrival_cycles(std::uint64_t bytes) { return kHostArrivalLatencyCycles + bytes / 4; }

}  // namespace zur_sim::device
