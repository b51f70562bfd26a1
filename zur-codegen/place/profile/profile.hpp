// The placement profile as a document: for every tile of a built package, each
// SRAM range the build occupies (placed shards, repeat stride padding, layout
// reservations, image data, the unloaded tail) with what it holds and the
// allocator steps during which it is live. Labels are shared by index across
// tiles. Written as compact JSON with a fixed key order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"

namespace zur_common::json {
class Writer;
}

namespace zur_codegen::place::profile {

inline constexpr std::uint32_t SCHEMA_VERSION = 1;
// Lifetime step of the host output exchange at the end of the program.
inline constexpr std::uint32_t HOST_OUTPUT_STEP = 0xFFFFFFFF;

enum class Kind : std::uint8_t { Activation, Parameter, Scratch, Padding, Support };

// One occupied range of one tile; [payload_end, end) is tail or padding.
struct Allocation {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t label = 0;
  Kind kind = Kind::Support;
  // Allocator steps, both inclusive; 0 is before the first work item.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // The shards held here, several for an alias group; none for padding and support.
  std::vector<low::graph::BlockValueId> shards;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Tile {
  std::uint16_t logical = 0;
  std::uint16_t physical = 0;
  // Sorted by (first, start, last).
  std::vector<Allocation> allocations;

  friend bool operator==(const Tile&, const Tile&) = default;
};

struct Profile {
  std::uint32_t schema_version = SCHEMA_VERSION;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::vector<std::string> labels;
  // In logical order.
  std::vector<Tile> tiles;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// "activation", "parameter", "scratch", "padding", "support".
const char* kind_name(Kind kind);

void write_json(zur_common::json::Writer& w, const Allocation& allocation);
void write_json(zur_common::json::Writer& w, const Tile& tile);
void write_json(zur_common::json::Writer& w, const Profile& profile);

}  // namespace zur_codegen::place::profile
