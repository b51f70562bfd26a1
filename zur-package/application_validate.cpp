// Structural rules of a package, checked in a fixed order; the first failure
// is reported. Every sum of two addresses or sizes is checked for overflow so
// no wrapped value can pass a bounds rule.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "zur-common/checked.hpp"
#include "zur-package/application.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_package {
namespace {

using zur_common::checked_add;

// Wraps a rule's message as the error side of the result, so a caller can write `return fail(...)`
// from a function that returns an empty success. The string is taken by value and moved on.
std::expected<void, PackageError> fail(std::string rule) {
  return std::unexpected(PackageError::invalid(std::move(rule)));
}

// Offsets must be multiples of 4 and distinct: 0, 4, 8 passes, while 0, 4, 4 fails on the second
// 4. The written values are not looked at.
std::expected<void, PackageError> validate_config_writes(const Application& app) {
  std::unordered_set<std::uint32_t> offsets;
  for (const auto& write : app.device_config_writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return fail("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// Checks one tile in two passes. The first bounds each segment on its own; the second looks for
// overlaps and relies on the first having ruled out wrapped ends.
std::expected<void, PackageError> validate_tile(const TileImage& tile) {
  for (const auto& segment : tile.segments) {
    auto end = checked_add(segment.address, segment.memory_size);
    if (!end) return fail("segment address overflow");
    // The end is exclusive, so a segment may finish exactly at TILE_MEMORY_END. The data may be
    // shorter than the memory it is given, but never longer.
    if (segment.address < TILE_MEMORY_BASE || *end > TILE_MEMORY_END || segment.data.size() > segment.memory_size) {
      return fail(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                              tile.physical_tile, segment.address, *end, segment.memory_size,
                              segment.data.size()));
    }
  }
  // Half-open [start, end) ranges. Zero-size segments occupy nothing and are left out, so they
  // cannot clash with a neighbour, though their address was still bounded above.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
  for (const auto& segment : tile.segments) {
    // Ends cannot overflow: every segment passed the check above.
    if (segment.memory_size != 0) intervals.emplace_back(segment.address, segment.address + segment.memory_size);
  }
  // Once sorted by start, comparing neighbours is enough: if two ranges overlap, some adjacent
  // pair does too.
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const auto& before = intervals[i - 1];
    const auto& after = intervals[i];
    // Touching ranges are allowed: 0x100..0x200 followed by 0x200..0x300 passes, but a second
    // start of 0x1ff fails.
    if (after.first < before.second) {
      return fail(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                              tile.physical_tile, before.first, before.second, after.first, after.second));
    }
  }
  return {};
}

// A plan must name a tile of the package, and a tile may have at most one plan. A tile without a
// plan is accepted.
std::expected<void, PackageError> validate_profile_plans(const Application& app,
                                                         const std::unordered_set<std::uint32_t>& package_tiles) {
  std::unordered_set<std::uint32_t> planned;
  for (const auto& plan : app.profile_tiles) {
    bool ok = package_tiles.contains(plan.tile) && planned.insert(plan.tile).second;
    // Step k must carry index k, so the list position and the stored index are interchangeable.
    // Indices 0, 2 fail at k = 1. The loop stops at the first mismatch and does not run if the
    // tile test already failed.
    for (std::size_t k = 0; ok && k < plan.steps.size(); ++k) ok = plan.steps[k].index == k;
    if (!ok) return fail("invalid tile profile plan");
  }
  return {};
}

// Symbols need only a name. Regions also need a non-zero size, an end that does not overflow, and
// a tile that is in the package or the ALL_TILES marker.
std::expected<void, PackageError> validate_debug_map(const Application& app,
                                                     const std::unordered_set<std::uint32_t>& package_tiles) {
  for (const auto& symbol : app.debug_symbols) {
    if (symbol.name.empty()) return fail("invalid package debug map");
  }
  for (const auto& region : app.debug_regions) {
    bool ok = !region.name.empty() && region.size != 0 && checked_add(region.start, region.size) &&
              (region.tile == ALL_TILES || package_tiles.contains(region.tile));
    if (!ok) return fail("invalid package debug map");
  }
  return {};
}

std::expected<void, PackageError> validate_bindings(const Application& app,
                                                    const std::unordered_set<std::uint32_t>& package_tiles) {
  // One set serves all three lists, so an input and a weight cannot share a name either. The views
  // point into the application's own strings, which outlive this call.
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return fail(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const auto& slice : binding.slices) {
        // This must come before the narrowing cast below: a length of 0x100000000 would become 0
        // there and pass the bounds rule as an empty slice.
        if (slice.length > 0xFFFFFFFFu) return fail(fmt::format("binding {} slice is too large", binding.name));
        auto end = checked_add(slice.address, static_cast<std::uint32_t>(slice.length));
        if (!end) return fail("binding address overflow");
        if (slice.address < TILE_MEMORY_BASE || *end > TILE_MEMORY_END || !package_tiles.contains(slice.tile)) {
          return fail(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

// Here `pages` maps a page id to that page's size. A slice may end exactly at the page's size.
std::expected<void, PackageError> validate_call_slices(const HostCall& call,
                                                       const std::unordered_map<std::uint32_t, std::uint64_t>& pages) {
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const auto& slice : *list) {
      auto page = pages.find(slice.page);
      if (page == pages.end()) return fail(fmt::format("host call {} references missing page", call.name));
      auto end = checked_add(slice.page_offset, slice.length);
      if (!end || *end > page->second) return fail(fmt::format("host call {} exceeds page bounds", call.name));
    }
  }
  return {};
}

// Builds the page table first, because the attached pages, the command page and the call slices
// are all looked up in it.
std::expected<void, PackageError> validate_host_exchange(const HostExchange& exchange) {
  std::unordered_map<std::uint32_t, std::uint64_t> pages;
  for (const auto& page : exchange.pages) {
    if (!pages.emplace(page.id, page.size).second) return fail("invalid host page table");
  }
  for (auto id : exchange.attached_pages) {
    if (!pages.contains(id)) return fail("invalid host page table");
  }
  // Without calls the command page and offset are not examined, so an exchange that has none may
  // leave them at any value.
  if (exchange.calls.empty()) return {};

  auto command_page = pages.find(exchange.command_page);
  // The four bytes at the command offset must lie inside the command page: on a 4096-byte page the
  // last accepted offset is 4092.
  auto command_end = checked_add(exchange.command_offset, std::uint64_t{4});
  if (command_page == pages.end() || !command_end || *command_end > command_page->second) {
    return fail("invalid host startup protocol");
  }

  for (const auto& call : exchange.calls) {
    if (call.invocations == 0) return fail(fmt::format("host call {} has no invocations", call.name));
    // Batch ends are tested against the number of slices, and the slices against the pages, as two
    // independent checks.
    if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !r) return r;
    if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !r) return r;
    if (auto r = validate_call_slices(call, pages); !r) return r;
  }
  return {};
}

}  // namespace

// Each end is the exclusive index of a batch's last slice. With 5 slices, ends 2 and 5 describe
// slices 0-1 and 2-4. Ends 2 and 4 leave slice 4 uncovered and fail the final test.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count) {
  // Starting from 0 with a strict comparison rejects an end of 0 or a repeated end, so no batch is
  // empty.
  std::uint32_t previous = 0;
  for (auto end : ends) {
    if (end <= previous || end > slice_count) {
      return fail(fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = end;
  }
  // An empty list of ends passes only when there are no slices, since `previous` is then still 0.
  if (previous != slice_count) {
    return fail(fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind, previous, slice_count));
  }
  return {};
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return fail("application has no tiles");
  if (auto r = validate_config_writes(*this); !r) return r;

  // Filled completely before the later validators run, because plans, debug regions and bindings
  // may refer to any tile in the list.
  std::unordered_set<std::uint32_t> package_tiles;
  package_tiles.reserve(tiles.size());
  for (const auto& tile : tiles) {
    if (!package_tiles.insert(tile.physical_tile).second) {
      return fail(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto r = validate_tile(tile); !r) return r;
  }

  if (auto r = validate_profile_plans(*this, package_tiles); !r) return r;
  if (auto r = validate_debug_map(*this, package_tiles); !r) return r;
  if (auto r = validate_bindings(*this, package_tiles); !r) return r;
  return validate_host_exchange(host_exchange);
}

}  // namespace zur_package
