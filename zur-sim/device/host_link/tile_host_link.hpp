// One tile's side of the host link: the host phases its native routines run
// and the packets its host programs send. While a host program runs, the
// tile's sends go to this per-tile packet parser instead of the exchange
// fabric; the parser copies host-to-tile packets from the attached host pages
// into the host aperture and tile-to-host packets from SRAM into the pages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zur_sim::device::host_link {

// A call of the runtime's host-phase routine in progress: the host program
// returns to the routine's entry, which then finishes the phase.
struct HostRun {
  std::uint32_t remaining = 0;  // phases left, the current one included
  std::uint32_t control = 0;    // control block of the current phase
  std::uint32_t program = 0;
  std::uint32_t return_address = 0;  // r9 at the call
  std::uint32_t saved_r10 = 0;
  std::uint32_t saved_a4 = 0;
  std::uint32_t saved_a7 = 0;
};

// A tile-to-host header whose payload send comes next.
struct PendingPayload {
  std::uint32_t host_address = 0;
  std::uint32_t length = 0;
};

struct TileHostLink {
  // The tile passed the session barrier before its first host phase.
  bool session_joined = false;
  std::optional<HostRun> run;
  // A host program runs: sends go to the parser, sync 0 waits for arrivals.
  bool in_program = false;
  // Barrier A of the current phase is behind the tile.
  bool past_barrier_a = false;
  // Barrier A had code 15: the first send after it is the two request mask words.
  bool request_expected = false;
  std::optional<std::array<std::uint32_t, 2>> request_mask;
  // The tile sent at least one packet header in the current phase.
  bool sent_packets = false;
  std::optional<PendingPayload> payload;
  // Where a send with an implicit address (SENDOFF) continues.
  std::uint32_t next_send_address = 0;
  // The cycle at which the last host-to-tile word of the program arrives.
  std::uint64_t last_arrival = 0;
  // Set when a host run read the control blocks after its first; logged by the device.
  bool newly_read_following_blocks = false;
};

}  // namespace zur_sim::device::host_link
