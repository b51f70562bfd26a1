// A static link worked out up to the values of the caller's absolute
// symbols: the objects read, the sections kept and placed, their bytes laid
// out, the objects' symbols resolved and every relocation's target found
// except those naming a symbol the objects leave undefined. Every tile links
// the same runtime and kernels with its own absolute symbols, so one
// prepared link serves them all; it is immutable once prepared, and any
// number of threads may link from it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zur-elf/elf_error.hpp"
#include "zur-elf/link_options.hpp"
#include "zur-elf/linked_image.hpp"

namespace zur_elf {

class PreparedLink {
 public:
  // Reads and places `objects` as `link` does with `options`, whose absolute
  // symbols it leaves to `link_with`. Fails with what `link` fails with
  // before it applies a relocation, whatever the absolute symbols.
  static std::expected<PreparedLink, ElfError> prepare(std::span<const std::vector<std::uint8_t>> objects,
                                                       const LinkOptions& options);

  // Exactly what `link` gives for the prepared objects and options with
  // these absolute symbols, its errors included.
  std::expected<LinkedImage, ElfError> link_with(const std::map<std::string, std::uint32_t>& absolute_symbols) const;

  // One relocation of a placed section, with its target as far as the objects
  // alone decide it.
  struct Relocation {
    // Where it patches the image bytes; none when that overflows.
    std::optional<std::size_t> offset;
    std::uint32_t type = 0;
    std::int64_t addend = 0;
    // The target address, unless the target is a name the objects leave
    // undefined, looked up when the absolute symbols are known.
    std::uint64_t target = 0;
    std::optional<std::string> undefined;
  };

 private:
  PreparedLink() = default;

  std::vector<std::uint8_t> bytes_;
  std::vector<LinkedSegment> segments_;
  // The objects' own symbols, before the caller's absolute ones replace any.
  std::map<std::string, std::uint32_t> symbols_;
  // In the order they are applied, up to the first whose target fails,
  // which then fails every link.
  std::vector<Relocation> relocations_;
  std::optional<ElfError> relocation_failure_;
  std::uint32_t relocation_base_ = 0;
  std::string entry_;
};

}  // namespace zur_elf
