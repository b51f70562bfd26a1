// How one tile's code is emitted: where it lies, how often its body runs,
// and where the start and end of every run are sampled for cycle profiles.
#pragma once

#include <cstdint>
#include <optional>

namespace zur_codegen::emit {

struct EmitOptions {
  // Cycle counter stored here at the start of every invocation, after its
  // input phases (0x58004 when profiling is on).
  std::optional<std::uint32_t> start_cycle;
  // Cycle counter stored here at the end of every invocation, before its
  // output phases (0x58008 when profiling is on).
  std::optional<std::uint32_t> end_cycle;
  // SRAM address of the first code word.
  std::uint32_t code_base = 0;
  // How often the body runs; emission refuses 0.
  std::uint32_t invocations = 1;
};

}  // namespace zur_codegen::emit
