// The 12-byte block in tile SRAM that a tile's host program reads for one
// active host phase: where a staged host-to-tile chunk finally goes and how
// many words it holds, how many descriptor words the phase sends and where
// they lie, and whether the tile issues exchange requests in the phase.
// Made only through `make_host_phase_control`, so every field fits its bits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "zur-codegen/host/host_plan_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::host {

struct HostPhaseControl {
  // Word 0: the final tile address of a staged chunk; 0 otherwise.
  std::uint32_t destination = 0;
  // Word 1, bits 24-31: the number of descriptor words.
  std::uint32_t descriptor_count = 0;
  // Word 1, bit 23: the tile issues no exchange request in the phase.
  bool no_requests = false;
  // Word 1, bits 0-22: a staged chunk's length in 4-byte words; 0 otherwise.
  std::uint32_t staged_words = 0;
  // Word 2: address of the phase's descriptor table.
  std::uint32_t descriptor_table = 0;

  friend bool operator==(const HostPhaseControl&, const HostPhaseControl&) = default;
};

inline constexpr std::uint32_t HOST_PHASE_CONTROL_BYTES = 12;

// `staged_length` is the byte length of the tile's staged host-to-tile chunk,
// 0 for none; `destination` is its final address. Fails with "host descriptor
// is not encodable" for 256 or more descriptor words or a staged chunk above
// 0x1FFFFFF bytes.
std::expected<HostPhaseControl, HostPlanError> make_host_phase_control(std::uint32_t destination,
                                                                                  std::uint32_t descriptor_count,
                                                                                  bool issues_requests,
                                                                                  std::uint32_t staged_length,
                                                                                  std::uint32_t descriptor_table);

// The three little-endian words as stored.
std::array<std::uint32_t, 3> control_words(const HostPhaseControl& control);

void write_debug(zur_common::DebugWriter& w, const HostPhaseControl& control);

}  // namespace zur_codegen::host
