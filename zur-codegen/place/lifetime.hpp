// The work steps of its tile during which a storage must hold its contents,
// both inclusive. Steps count a tile's work items from 1; step 0 is the time
// before the program, when inputs arrive, and END_STEP its end, when outputs
// are read. `first` and `last` mean something only once `touched` is set.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

inline constexpr std::uint32_t END_STEP = 0xFFFFFFFF;

struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool touched = false;

  // Widens the lifetime to cover `step`.
  void touch(std::uint32_t step);

  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

void write_debug(zur_common::DebugWriter& w, const Lifetime& lifetime);

}  // namespace zur_codegen::place
