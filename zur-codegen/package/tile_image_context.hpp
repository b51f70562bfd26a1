// What every tile image of one package is built from besides the tile's own
// pieces: the objects and retained names of the runtime link, and the two
// addresses that are the same on every tile. It only refers to the caller's
// data, which must outlive every `build_tile` call that uses it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/kernel_compilation.hpp"

namespace zur_elf {
class PreparedLink;
}  // namespace zur_elf

namespace zur_codegen::package {

struct TileImageContext {
  // The compiled runtime object, then the kernel objects, in link order.
  std::span<const std::vector<std::uint8_t>> objects;
  // The kernel build plan's compilations; their exported symbols are retained.
  std::span<const kernel::build::KernelCompilation> compilations;
  // The program's retained runtime routine names.
  std::span<const std::string> retained;
  // Where the generated tile program starts, the same on every tile.
  std::uint32_t code_address = 0;
  // The host transfer plan's staging address.
  std::uint32_t host_staging = 0;
  // The link of `objects` prepared once for every tile (`prepare_runtime_link`),
  // or none to link them whole for each tile.
  const zur_elf::PreparedLink* prepared_link = nullptr;
};

}  // namespace zur_codegen::package
