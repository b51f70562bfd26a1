/*
 * Appends regions and symbols to the application's debug lists, from the linked image, from a
 * tile's generated program and from its host segments. The functions that can fail collect their
 * regions in a local vector first and touch the application only once every size has been
 * converted. The symbols are filtered against the linked regions, so those are built before the
 * symbol table is read.
 */
#include "zur-codegen/package/debug_maps.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zur-common/checked.hpp"

namespace zur_codegen::package {

namespace {

// Bytes per exchange-row word.
constexpr std::uint32_t kRowWordBytes = 4;

}  // namespace

// The count and the product are checked apart because each can fail alone: 3 words give 12 bytes,
// while 0x40000000 words fit 32 bits but their byte size does not.
std::expected<std::uint32_t, PackageBuildError> exchange_row_debug_size(std::size_t words) {
  auto count = zur_common::checked_cast<std::uint32_t>(words);
  if (!count) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  auto bytes = zur_common::checked_mul(*count, kRowWordBytes);
  if (!bytes) return std::unexpected(PackageBuildError::invalid("exchange debug range overflow"));
  return *bytes;
}

std::expected<void, PackageBuildError> add_linked_debug_map(zur_package::Application& application,
                                                            const zur_elf::LinkedImage& linked) {
  // Kept apart from the application's own list for a second reason too: the symbol filter below
  // must test against these linked regions and not against others already recorded.
  std::vector<zur_package::DebugRegion> regions;
  regions.reserve(linked.segments.size());
  for (const zur_elf::LinkedSegment& segment : linked.segments) {
    auto size = zur_common::checked_cast<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    regions.push_back({std::string(LINKED_EXECUTABLE_REGION), zur_package::ALL_TILES, segment.address, *size});
  }
  // Copied and not moved, because the symbol loop still reads `regions`.
  application.debug_regions.insert(application.debug_regions.end(), regions.begin(), regions.end());

  // The symbol table is ordered by name, so symbols at one address stay in
  // name order through the stable sort below.
  for (const auto& [name, address] : linked.symbols) {
    // The end is exclusive: a region at 0x50000 of size 0x100 holds 0x500FF but not 0x50100. The
    // saturating sum keeps a region near the top of the address range from wrapping to a small
    // end, which would shut out its symbols.
    const bool placed = std::ranges::any_of(regions, [&](const zur_package::DebugRegion& region) {
      return region.start <= address && address < zur_common::saturating_add(region.start, region.size);
    });
    if (placed) application.debug_symbols.push_back({name, address});
  }
  std::ranges::stable_sort(application.debug_symbols, {}, &zur_package::DebugSymbol::address);
  return {};
}

std::expected<void, PackageBuildError> add_generated_debug_map(zur_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const emit::GeneratedProgram& program) {
  std::vector<zur_package::DebugRegion> regions;
  if (!program.code.empty()) {
    auto size = zur_common::checked_cast<std::uint32_t>(program.code.size());
    if (!size) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    regions.push_back({std::string(GENERATED_PROGRAM_REGION), physical_tile, code_address, *size});
  }
  for (const tile::PlacedExchangeRow& row : program.rows) {
    // A row without words would give a region of size zero, which can hold no program counter.
    if (row.words.empty()) continue;
    auto size = exchange_row_debug_size(row.words.size());
    if (!size) return std::unexpected(std::move(size.error()));
    regions.push_back({std::string(EXCHANGE_ROW_REGION), physical_tile, row.address, *size});
  }
  // The strings can be moved out here since `regions` is not read again.
  application.debug_regions.insert(application.debug_regions.end(), std::make_move_iterator(regions.begin()),
                                   std::make_move_iterator(regions.end()));
  return {};
}

void add_host_exchange_program_regions(zur_package::Application& application, std::uint32_t physical_tile,
                                       std::span<const zur_package::Segment> host_segments) {
  constexpr std::uint32_t kExecutableFlag = 4;
  for (const zur_package::Segment& segment : host_segments) {
    // Flags are tested as a mask, so other bits don't matter: 5 & 4 is nonzero and passes, 3 & 4
    // is zero and is skipped.
    if ((segment.flags & kExecutableFlag) == 0 || segment.memory_size == 0) continue;
    application.debug_regions.push_back(
        {std::string(HOST_EXCHANGE_PROGRAM_REGION), physical_tile, segment.address, segment.memory_size});
  }
}

}  // namespace zur_codegen::package
