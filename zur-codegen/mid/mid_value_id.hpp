// The id of a value of a mid-level program: its index in the program's
// `values`. Totally ordered by the number, so it keys ordered maps.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

struct MidValueId {
  std::uint32_t index = 0;
  friend auto operator<=>(const MidValueId&, const MidValueId&) = default;
};

// `MidValueId(7)`.
void write_debug(zur_common::DebugWriter& w, const MidValueId& id);

}  // namespace zur_codegen::mid

template <>
struct std::hash<zur_codegen::mid::MidValueId> {
  std::size_t operator()(const zur_codegen::mid::MidValueId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
