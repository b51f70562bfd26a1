// Where a tile step's operand lies: a fixed SRAM address, or an offset from
// the current value of one of the enclosing repeat's pointers, which advance
// by their strides from one iteration to the next.
#pragma once

#include <cstdint>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile::inline program {

struct TileAddress {
  struct Absolute {
    std::uint32_t address = 0;
    friend bool operator==(const Absolute&, const Absolute&) = default;
  };
  // Meaningful only inside a repeat body with more than `pointer` pointers.
  struct Relative {
    std::uint16_t pointer = 0;
    std::uint32_t offset = 0;
    friend bool operator==(const Relative&, const Relative&) = default;
  };

  std::variant<Absolute, Relative> value;

  static TileAddress absolute(std::uint32_t address) { return {Absolute{address}}; }
  static TileAddress relative(std::uint16_t pointer, std::uint32_t offset) { return {Relative{pointer, offset}}; }

  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// `Absolute(376832)`, `Relative { pointer: 1, offset: 8 }`.
void write_debug(zur_common::DebugWriter& w, const TileAddress& address);

}  // namespace zur_codegen::tile::program
