// A kernel's native entry as tile SRAM holds it: the entry's name and its
// object's build descriptor (the source file name and the compilation's "-D"
// and "-O" arguments in command-line order). The device reads both texts
// itself and parses the define text on its own: the kernel learns its shapes
// only from what the loader wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::natives::kernels {

struct BuildDescriptor {
  std::string source;                  // file name, e.g. "gemm_f16_amp.S"
  std::vector<std::string> arguments;  // "-DNAME", "-DNAME=value", "-O2", in command-line order

  // The value a "-DNAME=value" argument gives (a bare "-DNAME" gives "1"); a
  // later definition replaces an earlier one, as on a compiler command line.
  std::optional<std::string> define(std::string_view name) const;
  bool defines(std::string_view name) const { return define(name).has_value(); }
  // A define holding a decimal number that fits 32 bits.
  std::optional<std::uint32_t> define_u32(std::string_view name) const;
  // The source file name without its extension ("gemm_f16_amp").
  std::string_view source_stem() const;
};

struct NativeEntry {
  std::uint32_t address = 0;
  std::string name;
  BuildDescriptor descriptor;
};

// The entry at `address`: its marker word, its name and its descriptor, or
// nullopt when any of them is missing or leaves tile memory.
std::optional<NativeEntry> read_native_entry(const TileMemory& memory, std::uint32_t address);

// The NUL-terminated text at `address`, of at most `limit` bytes before the NUL.
std::optional<std::string> read_native_text(const TileMemory& memory, std::uint32_t address, std::uint32_t limit);

}  // namespace zur_sim::device::natives::kernels
