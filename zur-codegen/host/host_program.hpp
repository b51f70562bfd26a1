// What one physical tile runs in the package's host phases: per phase either
// the shared idle host program or its own program with a control block, as
// the host transfer plan made them and tile code emission calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zur_codegen::host {

struct HostPhaseCall {
  // Address of the tile's control block for the phase; absent when idle.
  std::optional<std::uint32_t> control;
  // Code address of the host program the phase runs.
  std::uint32_t program = 0;
  // The tile moves data or issues exchange requests in the phase.
  bool active = false;

  friend bool operator==(const HostPhaseCall&, const HostPhaseCall&) = default;
};

// One call per phase of each list, in phase order.
struct HostProgram {
  std::vector<HostPhaseCall> weights;
  std::vector<HostPhaseCall> inputs;
  std::vector<HostPhaseCall> outputs;

  friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

}  // namespace zur_codegen::host
