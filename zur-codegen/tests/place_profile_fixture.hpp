// A two-tile program for the placement profile tests, with hand-chosen
// addresses, layout and images, so that every record of its profile can be
// worked out by hand: a parameter, a host input named "x<y", a mid-level value
// that is a program output, a local copy, an alias pair, a shard with access
// tail bytes, an iterated input of three blocks smaller than their stride
// (tile 0) and a striped iterated input above 0x80000 (tile 1).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-package/application.hpp"

namespace place_profile_test {

using namespace place_test;

struct Fixture {
  zur_codegen::low::LowProgram program;
  std::map<lg::BlockValueId, std::uint32_t> addresses;
  std::vector<zur_codegen::memory::MemoryAllocation> layout;
  std::vector<zur_package::TileImage> images;
};

inline mid::MidValue mid_value(std::uint32_t id, std::uint32_t origin) {
  mid::MidValue value;
  value.id = mid::MidValueId{id};
  value.origin = zur_codegen::graph::ValueId{origin};
  value.storage_group = mid::MidValueId{id};
  return value;
}

// `host_input_name` names input shard 1.
inline Fixture profile_fixture(const std::string& host_input_name = "x<y") {
  GraphBuilder b(2);
  const std::uint32_t param = b.shard(0, 64);                                                          // 0
  const std::uint32_t host = b.shard(0, 32);                                                           // 1
  const std::uint32_t value = b.shard(0, 48, STANDARD, {lg::ShardDefinition::Value{mid::MidValueId{1}}});  // 2
  const std::uint32_t copied = b.shard(0, 16, STANDARD, {lg::ShardDefinition::LocalCopy{id(host)}});  // 3
  const std::uint32_t target = b.shard(0, 24);                                                         // 4
  const std::uint32_t alias = b.alias(target);                                                         // 5
  const std::uint32_t tailed = b.shard(0, 20);                                                         // 6
  std::vector<lg::BlockValueId> blocks0;
  for (int k = 0; k < 3; ++k) blocks0.push_back(id(b.shard(0, 40)));                                   // 7, 8, 9
  const std::uint32_t argument0 = b.shard(0, 40);                                                      // 10
  std::vector<lg::BlockValueId> blocks1;
  for (int k = 0; k < 3; ++k) blocks1.push_back(id(b.shard(1, 0x100)));                                // 11, 12, 13
  const std::uint32_t argument1 = b.shard(1, 0x100);                                                   // 14
  const std::uint32_t out1 = b.shard(1, 20);                                                           // 15

  b.input({param}, GraphInputKind::Parameter);
  b.input({host}, GraphInputKind::Host);
  b.graph().inputs[0].name = "weights";
  b.graph().inputs[1].name = host_input_name;
  b.output({value});
  b.graph().mid_values = {mid_value(0, 3), mid_value(1, 5)};

  b.add(b.kernel(0, {param, host}, value));                       // tile 0 step 1
  b.add(b.copy(host, copied));                                    // tile 0 step 2
  b.add(b.kernel(0, {copied}, alias));                            // tile 0 step 3
  b.add(b.kernel(0, {tailed}, tailed, {8, 12}));                  // tile 0 step 4
  b.add(b.kernel(1, {blocks1[0].index, blocks1[1].index, blocks1[2].index}, out1, {0, 0},
                 {{input_operand(0), input_operand(1), input_operand(2)}}));  // tile 1 step 1
  lg::BlockRepeatBinding binding0;
  binding0.tile = 0;
  binding0.iterated = {lg::RepeatIterated{blocks0, id(argument0), 64, 0}};
  lg::BlockRepeatBinding binding1;
  binding1.tile = 1;
  binding1.iterated = {lg::RepeatIterated{blocks1, id(argument1), 0x100, 0}};
  // Tile 0 steps 5 to 7, tile 1 steps 2 to 4.
  b.add(b.repeat({binding0, binding1}, {b.kernel(0, {argument0}, tailed), b.kernel(1, {argument1}, out1)}));

  Fixture f{b.lower(), {}, {}, {}};
  const std::pair<std::uint32_t, std::uint32_t> placed[] = {
      {param, 0x60000},  {host, 0x60040},      {value, 0x60060},     {copied, 0x60090},    {target, 0x600A0},
      {alias, 0x600A0},  {tailed, 0x600C0},    {blocks0[0].index, 0x60100}, {argument0, 0x60100},
      {blocks0[1].index, 0x60140}, {blocks0[2].index, 0x60180},
      {blocks1[0].index, 0x90000}, {argument1, 0x90000}, {blocks1[1].index, 0x98000},
      {blocks1[2].index, 0xA0000}, {out1, 0x60100}};
  for (const auto& [shard, address] : placed) f.addresses.emplace(id(shard), address);

  zur_codegen::memory::TileMemoryMap memory;
  (void)memory.reserve("host exchange aperture", 0x50000, 0x58000);
  (void)memory.reserve("runtime state", 0x58000, 0x586E0);
  const auto code = memory.allocate({"runtime code", 0x5C000, 0x80000, 0x1234, 16, 0x100, 0});
  if (!code) ADD_FAILURE() << "cannot allocate the runtime code";
  f.layout = memory.allocations();

  const auto segment = [](std::uint32_t address, std::uint32_t size) {
    return zur_package::Segment{address, size, 0, {}};
  };
  // Tile 0: the boot segment, one inside the runtime state, one straddling its
  // end and one repeating the part of that which nothing covered.
  f.images.push_back(zur_package::TileImage{
      0, 0x4C010, 0, 0x58000,
      {segment(0x4C010, 8), segment(0x58010, 0x20), segment(0x586C0, 0x40), segment(0x586F0, 0x10)}});
  f.images.push_back(zur_package::TileImage{2, 0x4C010, 0, 0x58000, {segment(0x4C010, 8)}});
  return f;
}

}  // namespace place_profile_test
