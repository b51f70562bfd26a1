/*
 * Rebuilds where every storage request landed and collects whatever disagrees as text. The
 * union-find groups shards that must agree on an address; the analysis then yields requests per
 * tile, and the address of a request's first member fixes where its other members must lie. The
 * ranges rebuilt this way feed the later passes over overlapping lifetimes, shared memory elements
 * and free ranges, so the request loop has to run before them. A failed analysis or request
 * derivation returns at once with that single message; other problems accumulate.
 */
#include "zur-codegen/tests/place_checker.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/allocation_requests.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/place/tile_share.hpp"
#include "zur-common/debug.hpp"

namespace place_test {

namespace checker_detail {

using zur_codegen::memory::AddressRange;
using zur_codegen::place::AllocationRequest;
using zur_codegen::place::ShardIndex;
namespace lg = zur_codegen::low::graph;

// Memory elements are 0x4000 bytes long below this address and 0x8000 bytes from it upwards, and
// interleaved storage has to start at or above it.
constexpr std::uint32_t HIGH = 0x80000;
// Kept out of the free ranges, closed to storage whose lifetime reaches either end, and dropped
// from the usable ranges for programs with load-time initialization.
constexpr AddressRange APERTURE{0x50000, 0x58000};

// Plain union-find without any ordering rule: only the partition matters here.
struct Groups {
  std::vector<std::size_t> parent;
  explicit Groups(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

// The storage-sharing partition, read straight from the graph and the runs.
Groups storage_groups(const zur_codegen::low::LowProgram& program) {
  const lg::TileGraph& graph = *program.graph;
  Groups groups(graph.values.size());
  for (const lg::BlockValue& value : graph.values) {
    if (const auto* a = std::get_if<lg::ShardDefinition::Alias>(&value.definition.value)) {
      groups.join(value.id.index, a->target.index);
    }
    if (const auto* a = std::get_if<lg::ShardDefinition::WritableAlias>(&value.definition.value)) {
      groups.join(value.id.index, a->target.index);
    }
  }
  for (const zur_codegen::low::RepeatRun& run : program.repeat_runs) {
    for (const lg::RepeatCarried& c : run.carried) {
      // What one round yields becomes the next round's argument and finally the result, so all
      // four values have to be one buffer.
      groups.join(c.initial.index, c.argument.index);
      groups.join(c.initial.index, c.yield.index);
      groups.join(c.initial.index, c.result.index);
    }
    for (const lg::RepeatInvariant& i : run.invariant) groups.join(i.input.index, i.argument.index);
    // Only the first block is tied to the argument; this run does not join the remaining blocks.
    // The list must not be empty.
    for (const lg::RepeatIterated& i : run.iterated) groups.join(i.blocks.front().index, i.argument.index);
  }
  return groups;
}

// Where one request was placed, read back from the addresses.
struct Placed {
  const AllocationRequest* request;
  std::uint32_t start;
  std::uint32_t size;
  std::uint16_t tile;
};

// Ranges are half open, so {0x50000, 0x58000} and {0x58000, 0x59000} do not intersect, and neither
// does an empty range with anything.
bool intersect(AddressRange a, AddressRange b) {
  return std::max(a.first, b.first) < std::min(a.second, b.second);
}

// Touching neighbours of an ascending list joined.
std::vector<AddressRange> joined(std::vector<AddressRange> ranges) {
  std::vector<AddressRange> out;
  // Each range is compared only with the last one kept, so the input has to be sorted; overlapping
  // ranges stay separate.
  for (const AddressRange& r : ranges) {
    if (!out.empty() && out.back().second == r.first) {
      out.back().second = r.second;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// `ranges` minus `taken`, piece by piece, touching pieces joined.
std::vector<AddressRange> subtract(const std::vector<AddressRange>& ranges, std::vector<AddressRange> taken) {
  std::sort(taken.begin(), taken.end());
  std::vector<AddressRange> out;
  for (AddressRange range : ranges) {
    std::vector<AddressRange> pieces = {range};
    // Cutting {0x81000, 0x81200} out of {0x586E0, 0xE7BB0} leaves {0x586E0, 0x81000} and {0x81200,
    // 0xE7BB0}. Taken ranges may overlap one another, as they do when storage is reused over time.
    for (const AddressRange& t : taken) {
      std::vector<AddressRange> next;
      for (const AddressRange& p : pieces) {
        if (!intersect(p, t)) {
          next.push_back(p);
          continue;
        }
        if (p.first < t.first) next.emplace_back(p.first, t.first);
        if (t.second < p.second) next.emplace_back(t.second, p.second);
      }
      pieces = std::move(next);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return joined(std::move(out));
}

}  // namespace checker_detail

// Every violation found, as text; empty for a sound placement.
std::vector<std::string> check_placement(const zur_codegen::low::LowProgram& program,
                                         std::span<const zur_codegen::memory::AddressRange> usable,
                                         std::uint32_t offset, const zur_codegen::place::Placement& placement) {
  using namespace checker_detail;
  std::vector<std::string> problems;
  const lg::TileGraph& graph = *program.graph;
  const auto address_of = [&](ShardIndex shard) -> std::optional<std::uint32_t> {
    const auto found = placement.addresses.find(lg::BlockValueId{static_cast<std::uint32_t>(shard)});
    if (found == placement.addresses.end()) return std::nullopt;
    return found->second;
  };

  // Alias members share one address (or all have none).
  Groups groups = storage_groups(program);
  std::map<std::size_t, std::optional<std::uint32_t>> group_address;
  for (ShardIndex i = 0; i < graph.values.size(); ++i) {
    const std::size_t g = groups.find(i);
    // The first member seen fixes the group's address, since emplace leaves an existing entry
    // alone. Comparing optionals also catches a group in which one member has an address and
    // another has none.
    const auto [it, fresh] = group_address.emplace(g, address_of(i));
    if (!fresh && it->second != address_of(i)) problems.push_back(fmt::format("shard {} leaves its alias group", i));
  }

  const auto analysis = zur_codegen::place::analyze_allocations(program);
  if (!analysis) return {"analysis failed: " + analysis.error().message()};
  const auto shares = zur_codegen::place::split_by_tile(graph, *analysis);
  if (placement.free_ranges.size() != graph.tile_count) problems.push_back("free ranges not one per tile");

  std::vector<AddressRange> ranges(usable.begin(), usable.end());
  if (program.load_time_initialization) std::erase(ranges, APERTURE);
  // Storage may span touching usable ranges: their memory is contiguous.
  const std::vector<AddressRange> contiguous = joined(ranges);

  std::size_t addressed = 0;
  std::map<ShardIndex, AddressRange> root_ranges;
  // Filled completely before the placement loop, because each Placed keeps a pointer to a request
  // in here; growing an inner vector afterwards could leave those pointers dangling.
  std::vector<std::vector<AllocationRequest>> all_requests(graph.tile_count);
  std::vector<Placed> placed;
  for (std::uint16_t tile = 0; tile < graph.tile_count; ++tile) {
    std::set<ShardIndex> iterated_roots;
    for (const auto* g : shares[tile].iterated) {
      for (const lg::BlockValueId block : g->blocks) iterated_roots.insert(analysis->roots[block.index]);
    }
    auto requests = zur_codegen::place::allocation_requests(program, shares[tile].iterated, iterated_roots,
                                                            shares[tile].alias_groups, *analysis);
    if (!requests) return {"requests failed: " + requests.error().message()};
    all_requests[tile] = std::move(*requests);
  }
  for (std::uint16_t tile = 0; tile < graph.tile_count; ++tile) {
    for (const AllocationRequest& request : all_requests[tile]) {
      const auto base = address_of(request.members.front().first);
      if (!base) {
        problems.push_back(fmt::format("root {} has no address", request.members.front().first));
        continue;
      }
      // A bank stride takes effect only from HIGH upwards. There, four members with a stride of
      // 0x8000 start 0x8000 apart and claim 0x20000 bytes together; below HIGH the same members
      // sit at their own offsets within request.bytes.
      const bool striped = *base >= HIGH && request.bank_stride.has_value();
      const std::uint32_t size =
          striped ? *request.bank_stride * static_cast<std::uint32_t>(request.members.size()) : request.bytes;
      const std::uint32_t stride = request.bytes / static_cast<std::uint32_t>(request.members.size());
      placed.push_back(Placed{&request, *base, size, tile});
      for (std::size_t k = 0; k < request.members.size(); ++k) {
        const auto [root, member_offset] = request.members[k];
        const std::uint32_t expected =
            *base + (striped ? static_cast<std::uint32_t>(k) * *request.bank_stride : member_offset);
        // Every alias of the root has to sit at the same address. Each is counted, present or not,
        // so that the total can be compared with the size of the address map later.
        for (const ShardIndex member : analysis->aliases.at(root)) {
          ++addressed;
          if (address_of(member) != expected) problems.push_back(fmt::format("shard {} misplaced", member));
        }
        // Holds the member's own bytes, without the gap up to the next stripe, so the element
        // check sees only memory the member uses.
        root_ranges[root] = {expected, expected + (request.members.size() == 1 ? request.bytes : stride)};
      }
      const AddressRange range{*base, *base + size};
      const std::uint32_t element = *base >= HIGH ? 0x8000 : 0x4000;
      // A request with a bank stride must also begin on an element boundary: 0x84000 fails because
      // elements there are 0x8000 long, while 0x54000 passes with the 0x4000 used below HIGH.
      if (*base % request.alignment != 0 || (request.bank_stride && *base % element != 0)) {
        problems.push_back(fmt::format("tile {} range {:#x} misaligned", tile, *base));
      }
      if (!std::ranges::any_of(contiguous, [&](AddressRange u) { return u.first <= range.first && range.second <= u.second; })) {
        problems.push_back(fmt::format("tile {} range {:#x}..{:#x} outside the usable ranges", tile, range.first,
                                       range.second));
      }
      if (size > 0 && range.first < HIGH && range.second > HIGH) {
        problems.push_back(fmt::format("tile {} range {:#x} crosses 0x80000", tile, range.first));
      }
      if (request.memory_class == zur_codegen::mid::layout::MemoryClass::Zur21Interleaved && *base < HIGH + offset) {
        problems.push_back(fmt::format("tile {} interleaved range {:#x} below the base", tile, *base));
      }
      if ((request.first == 0 || request.last == 0xFFFFFFFF) && intersect(range, APERTURE)) {
        problems.push_back(fmt::format("tile {} storage live at an edge in the aperture", tile));
      }
    }
  }
  // Every counted member was already compared with its expected address, so a larger map points to
  // addresses for shards that no request covers.
  if (addressed != placement.addresses.size()) problems.push_back("addresses outside every request");

  // Storage live at one step never overlaps.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (std::size_t j = i + 1; j < placed.size(); ++j) {
      const Placed& a = placed[i];
      const Placed& b = placed[j];
      if (a.tile != b.tile) continue;
      // Lifetimes include both ends: 2 to 4 and 5 to 7 may share memory, 2 to 5 and 5 to 7 may
      // not.
      if (a.request->last < b.request->first || b.request->last < a.request->first) continue;
      if (intersect({a.start, a.start + a.size}, {b.start, b.start + b.size})) {
        problems.push_back(fmt::format("tile {}: {:#x} and {:#x} overlap while both live", a.tile, a.start, b.start));
      }
    }
  }

  // Conflicting roots share no memory element.
  for (const auto& [root, others] : analysis->conflicts) {
    if (!root_ranges.contains(root)) continue;
    const auto [s, e] = root_ranges[root];
    const auto mine = zur_codegen::exchange::range_elements(s, e);
    for (const ShardIndex other : others) {
      if (!root_ranges.contains(other)) continue;
      const auto [os, oe] = root_ranges[other];
      for (const auto& element : zur_codegen::exchange::range_elements(os, oe)) {
        // Disjoint bytes can still collide here: 0x4000 and 0x7000 both lie in the element from
        // 0x4000 to 0x8000. The break limits the report to one shared element per pair.
        if (std::ranges::find(mine, element) != mine.end()) {
          problems.push_back(fmt::format("roots {} and {} share {}", root, other, zur_common::debug_string(element)));
          break;
        }
      }
    }
  }

  // Free: the usable ranges minus the aperture minus everything placed.
  for (std::uint16_t tile = 0; tile < graph.tile_count && tile < placement.free_ranges.size(); ++tile) {
    std::vector<AddressRange> usable_here;
    for (const AddressRange& r : ranges) {
      if (r != APERTURE) usable_here.push_back(r);
    }
    std::vector<AddressRange> taken;
    for (const Placed& p : placed) {
      // Lifetimes play no part here: memory used by any request at any step is not free.
      if (p.tile == tile && p.size > 0) taken.emplace_back(p.start, p.start + p.size);
    }
    // Both sides are joined first, so a free range cut at the border between touching usable
    // ranges compares equal to an uncut one.
    if (joined(placement.free_ranges[tile]) != subtract(usable_here, taken)) {
      problems.push_back(fmt::format("tile {} free ranges {} are not the unused ranges", tile,
                                     zur_common::debug_string(placement.free_ranges[tile])));
    }
  }
  return problems;
}

}  // namespace place_test
