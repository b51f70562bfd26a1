// The whole-program analysis of placement: alias roots by union order,
// requirements, conflicts, lifetimes by work step, iterated groups, and the
// error that ends each malformed program.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/place/allocation_bytes.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/disjoint_sets.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/shards_by_tile.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_analysis_test {

namespace {

using namespace place_test;
using zur_codegen::place::AllocationAnalysis;
using zur_codegen::place::analyze_allocations;
using zur_codegen::place::END_STEP;
using zur_codegen::place::Lifetime;
using zur_codegen::place::PlacementError;
using zur_codegen::place::Requirement;
using zur_codegen::place::ShardIndex;

// Lowers and analyses a program that is expected to be well formed. A failure is recorded with its
// error text and an empty analysis is returned, so the calling test keeps running, and its lookups
// with at() then throw.
AllocationAnalysis analyzed(const GraphBuilder& builder) {
  auto analysis = analyze_allocations(builder.lower());
  EXPECT_TRUE(analysis.has_value()) << zur_common::debug_string(analysis.error());
  return analysis.value_or(AllocationAnalysis{});
}

lg::ShardDefinition alias_of(std::uint32_t target) { return {lg::ShardDefinition::Alias{id(target)}}; }

// Each alias unites the shard with its target, in shard order, and the root of the shard's side
// survives. With aliases (1,3) and (2,3), shard 3 first goes under 1, then the second union finds
// root 1 for shard 3 and puts it under 2, so 1, 2 and 3 all end at root 2.
TEST(PlaceAnalysis, RootsFollowTheOrderOfTheUnions) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> aliases;  // (shard, target)
    std::vector<ShardIndex> roots;
  };
  const std::vector<Case> cases = {
      {"forward chain", {{0, 1}, {1, 2}}, {0, 0, 0, 3}},
      {"backward chain", {{1, 0}, {2, 1}}, {2, 2, 2, 3}},
      {"two aliases of one target", {{1, 3}, {2, 3}}, {0, 2, 2, 2}},
      {"no aliases", {}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    GraphBuilder b(1);
    for (int i = 0; i < 4; ++i) b.shard(0, 16);
    for (const auto& [shard, target] : c.aliases) b.define(shard, alias_of(target));
    const AllocationAnalysis analysis = analyzed(b);
    EXPECT_EQ(analysis.roots, c.roots) << c.name;
    // The expected groups follow from the expected roots: members are in ascending order, and a
    // shard without aliases still forms a group of one.
    std::map<ShardIndex, std::vector<ShardIndex>> groups;
    for (ShardIndex i = 0; i < c.roots.size(); ++i) groups[c.roots[i]].push_back(i);
    EXPECT_EQ(analysis.aliases, groups) << c.name;
  }
}

// unite(a, b) hangs the root of b under the root of a. The three calls therefore build the chain 4
// to 3 to 2 to 1 without flattening it. find(4) then walks the chain and points 2, 3 and 4
// straight at 1, so a lookup changes parent but not the sets.
TEST(PlaceAnalysis, DisjointSetsKeepTheFirstRootAndCompressPaths) {
  zur_codegen::place::DisjointSets sets(5);
  sets.unite(3, 4);
  sets.unite(2, 3);
  sets.unite(1, 2);
  EXPECT_EQ(sets.parent, (std::vector<ShardIndex>{0, 1, 1, 2, 3}));
  EXPECT_EQ(sets.find(4), 1u);
  EXPECT_EQ(sets.parent, (std::vector<ShardIndex>{0, 1, 1, 1, 1}));
}

// Every malformed program and the error that ends its analysis.
TEST(PlaceAnalysis, MalformedProgramsFailWithTheirFirstError) {
  struct Case {
    const char* name;
    std::function<void(GraphBuilder&)> build;
    // Several programs hold two faults, so the expected error also fixes the order of the checks.
    PlacementError error;
  };
  const std::vector<Case> cases = {
      {"writable alias across tiles, before an empty iterated input",
       [](GraphBuilder& b) {
         // Both the cross-tile alias and the iterated input without blocks are errors. The alias
         // must be reported, which shows that definitions are checked before repeat bindings.
         const std::uint32_t a = b.shard(0, 16);
         b.shard(1, 16, STANDARD, {lg::ShardDefinition::WritableAlias{id(a)}});
         const std::uint32_t arg = b.shard(0, 16);
         lg::BlockRepeatBinding binding;
         binding.tile = 0;
         binding.iterated = {lg::RepeatIterated{{}, id(arg), 16, 0}};
         b.add(b.repeat({binding}, {}));
       },
       PlacementError::incompatible_alias()},
      {"alias target equal to the shard count",
       [](GraphBuilder& b) {
         // Three shards have ids 0 to 2, so 3 is the smallest target out of range and tests the
         // exact bound.
         b.shard(0, 16);
         b.shard(0, 16, STANDARD, alias_of(3));
         b.shard(0, 16);
       },
       PlacementError::invalid_alias(3)},
      {"the first bad alias in shard order",
       [](GraphBuilder& b) {
         // Both targets are out of range. Shard 0 is visited first, so its target 9 is named
         // although 7 is the smaller number.
         b.shard(0, 16, STANDARD, alias_of(9));
         b.shard(0, 16, STANDARD, alias_of(7));
       },
       PlacementError::invalid_alias(9)},
      {"carried binding outside the graph, first operand first",
       [](GraphBuilder& b) {
         // Ids 5 and 4 are both outside a graph of one shard, and the first operand of the binding
         // decides which one is named.
         b.shard(0, 16);
         lg::BlockRepeatBinding binding;
         binding.carried = {lg::RepeatCarried{id(5), id(4), id(0), id(0)}};
         b.add(b.repeat({binding}, {}));
       },
       PlacementError::invalid_alias(5)},
      {"invariant binding across tiles",
       [](GraphBuilder& b) {
         // A binding makes both shards share storage, which is impossible when one is on tile 0
         // and the other on tile 1.
         const std::uint32_t in = b.shard(0, 16);
         const std::uint32_t arg = b.shard(1, 16);
         lg::BlockRepeatBinding binding;
         binding.invariant = {lg::RepeatInvariant{id(in), id(arg)}};
         b.add(b.repeat({binding}, {}));
       },
       PlacementError::incompatible_alias()},
      {"alias group across memory classes",
       [](GraphBuilder& b) {
         const std::uint32_t a = b.shard(0, 16);
         b.shard(0, 16, INTERLEAVED, alias_of(a));
       },
       PlacementError::incompatible_alias()},
      {"distinct-elements group naming one shard twice",
       [](GraphBuilder& b) {
         // The group demands different memory elements for inputs 0 and 1, but both are shard a,
         // which can't be kept apart from itself.
         const std::uint32_t a = b.shard(0, 16);
         const std::uint32_t out = b.shard(0, 16);
         b.add(b.kernel(0, {a, a}, out, {}, {{input_operand(0), input_operand(1)}}));
       },
       PlacementError::incompatible_alias()},
      {"distinct-elements group naming one storage through an alias",
       [](GraphBuilder& b) {
         // The two operands have different ids but one alias root, so the check has to compare
         // roots and not ids.
         const std::uint32_t a = b.shard(0, 16);
         const std::uint32_t out = b.alias(a, true);
         b.add(b.kernel(0, {a}, out, {}, {{input_operand(0), OUTPUT}}));
       },
       PlacementError::incompatible_alias()},
      {"same-tile exchange into an alias of its source",
       [](GraphBuilder& b) {
         // Source and destination of a same-tile exchange must not share storage, and here both
         // resolve to the same root.
         const std::uint32_t a = b.shard(0, 16);
         const std::uint32_t alias = b.alias(a, true);
         b.add(b.exchange({{a, {alias}}}));
       },
       PlacementError::incompatible_alias()},
      {"iterated input without blocks",
       [](GraphBuilder& b) {
         const std::uint32_t arg = b.shard(0, 16);
         lg::BlockRepeatBinding binding;
         binding.iterated = {lg::RepeatIterated{{}, id(arg), 16, 0}};
         b.add(b.repeat({binding}, {}));
       },
       PlacementError::iterated_stride()},
  };
  // A fresh two-tile builder per case keeps shard ids starting at 0, which the expected ids rely
  // on.
  for (const Case& c : cases) {
    GraphBuilder b(2);
    c.build(b);
    const auto analysis = analyze_allocations(b.lower());
    ASSERT_FALSE(analysis.has_value()) << c.name;
    EXPECT_EQ(zur_common::debug_string(analysis.error()), zur_common::debug_string(c.error)) << c.name;
  }
}

// One tile with a kernel whose distinct-elements group separates its two
// inputs and its output, a copy, a same-tile exchange, a transfer to tile 1
// and a repeat with every kind of binding.
TEST(PlaceAnalysis, GroupsRequirementsConflictsAndIteratedInputs) {
  // The numbers beside the shards are their ids, given in order of creation. The expectations
  // below use them directly, so a shard inserted in the middle shifts the ids after it.
  GraphBuilder b(2);
  const std::uint32_t x = b.shard(0, 64);           // 0
  const std::uint32_t w = b.shard(0, 64);           // 1
  const std::uint32_t y = b.shard(0, 64);           // 2
  const std::uint32_t y_alias = b.alias(y, true);   // 3
  const std::uint32_t z = b.shard(0, 64);           // 4
  const std::uint32_t remote = b.shard(1, 64);      // 5
  const std::uint32_t block0 = b.shard(0, 32);      // 6
  const std::uint32_t block1 = b.shard(0, 32);      // 7
  const std::uint32_t argument = b.shard(0, 32);    // 8
  const std::uint32_t carried_in = b.shard(0, 16);  // 9
  const std::uint32_t carried_arg = b.shard(0, 16); // 10
  // Two separate groups pair each input with the output. The inputs x and w are not in a group
  // together, so no conflict between 0 and 1 is expected.
  b.add(b.kernel(0, {x, w}, y, {32, 64}, {{input_operand(0), OUTPUT}, {input_operand(1), OUTPUT}}));
  b.add(b.copy(y_alias, z));
  // One source with two destinations: x is on the same tile as z and gives a conflict, while
  // remote is on tile 1 and gives none.
  b.add(b.exchange({{z, {x, remote}}}));
  lg::BlockRepeatBinding binding;
  binding.carried = {lg::RepeatCarried{id(carried_in), id(carried_arg), id(carried_arg), id(carried_in)}};
  // The argument joins the group of the first block only, so shard 8 gets root 6 and block1 keeps
  // its own root 7.
  binding.iterated = {lg::RepeatIterated{{id(block0), id(block1)}, id(argument), 48, 16}};
  b.add(b.repeat({binding}, {b.kernel(0, {argument}, carried_arg, {16, 0})}));
  const AllocationAnalysis a = analyzed(b);

  // The alias was united as (3, 2), so y hangs under shard 3 and the group is looked up by 3 from
  // here on.
  EXPECT_EQ(a.roots, (std::vector<ShardIndex>{0, 1, 3, 3, 4, 5, 6, 7, 6, 9, 9})) << "the alias's own root stays";
  EXPECT_EQ(a.requirements.at(0), (Requirement{32, 64}));
  EXPECT_EQ(a.requirements.at(3), (Requirement{32, 64})) << "the kernel's output access merged with the copy's 8";
  EXPECT_EQ(a.requirements.at(9), (Requirement{16, 0}));
  EXPECT_EQ(a.requirements.at(4), (Requirement{8, 0}));
  // The body kernel names only the argument, yet its alignment of 16 reaches block0 through their
  // shared root.
  EXPECT_EQ(a.requirements.at(6), (Requirement{16, 0}));
  EXPECT_EQ(a.requirements.at(5), (Requirement{0, 0}));
  // Conflicts are kept between roots and in both directions. Pairs 0-3 and 1-3 come from the
  // kernel's groups and 0-4 from the same-tile exchange. The copy from 3 to 4 adds none.
  const std::map<ShardIndex, std::set<ShardIndex>> conflicts = {{0, {3, 4}}, {1, {3}}, {3, {0, 1}}, {4, {0}}};
  EXPECT_EQ(a.conflicts, conflicts);
  ASSERT_EQ(a.iterated.size(), 1u);
  EXPECT_EQ(a.iterated[0], (zur_codegen::place::IteratedGroup{{id(block0), id(block1)}, 48, 16, 0}));
  // On tile 0 the kernel, copy and exchange are steps 1 to 3. The repeat is entered at 4, its body
  // kernel is 5 and it is left at 6.
  EXPECT_EQ(a.lifetimes.at(6), (Lifetime{4, 6, true})) << "the bindings are live across the repeat";
  EXPECT_EQ(a.lifetimes.at(7), (Lifetime{4, 6, true}));
  EXPECT_EQ(a.lifetimes.at(5), (Lifetime{1, 1, true})) << "tile 1 counts its own steps";
  // Eleven shards lose three to other roots (2, 8 and 10), which leaves eight groups.
  EXPECT_EQ(a.aliases.size(), 8u);
}

// Requirements on one storage merge by taking the larger alignment. A copy asks for 8 of both its
// source and its destination, so a kernel's 4 becomes 8 and its 16 stays 16. The kernel input is
// not copied and keeps what the kernel asked for.
TEST(PlaceAnalysis, CopiesRaiseAlignmentToEight) {
  struct Case {
    std::uint32_t kernel_alignment;
    std::uint32_t expected;
  };
  for (const Case c : {Case{4, 8}, Case{8, 8}, Case{16, 16}}) {
    GraphBuilder b(1);
    const std::uint32_t in = b.shard(0, 16);
    const std::uint32_t out = b.shard(0, 16);
    const std::uint32_t copy = b.shard(0, 16);
    b.add(b.kernel(0, {in}, out, {c.kernel_alignment, 0}));
    b.add(b.copy(out, copy));
    const AllocationAnalysis a = analyzed(b);
    EXPECT_EQ(a.requirements.at(out).alignment, c.expected) << c.kernel_alignment;
    EXPECT_EQ(a.requirements.at(copy).alignment, 8u);
    EXPECT_EQ(a.requirements.at(in).alignment, c.kernel_alignment);
  }
}

// Steps count from 1 within a tile. Step 0 stands for the time before the first step and END_STEP
// for the time after the last one. Inputs are live from 0 and outputs until END_STEP. The last
// field is false only for the unmaterialized shard here.
TEST(PlaceAnalysis, LifetimesByWorkStep) {
  GraphBuilder b(2);
  const std::uint32_t parameter = b.shard(0, 16);
  const std::uint32_t host = b.shard(0, 16);
  const std::uint32_t unwritten = b.shard(0, 16);
  const std::uint32_t unused = b.shard(0, 16);
  const std::uint32_t ghost = b.shard(0, 16, STANDARD, {lg::ShardDefinition::Unmaterialized{}});
  const std::uint32_t scratch = b.shard(0, 16);
  const std::uint32_t written = b.shard(0, 16);
  const std::uint32_t other_tile = b.shard(1, 16);
  b.input({parameter}, GraphInputKind::Parameter);
  b.input({host});
  b.output({unwritten, written, other_tile});
  b.add(b.kernel(0, {scratch}, scratch));  // 1
  b.add(b.kernel(0, {scratch}, scratch));  // 2
  b.add(b.kernel(0, {host}, scratch));     // 3
  b.add(b.kernel(0, {scratch}, scratch));  // 4
  // This kernel runs on tile 1, where it is step 1. It does not advance the count of tile 0, whose
  // next kernel is step 5.
  b.add(b.kernel(1, {other_tile}, other_tile));
  b.add(b.kernel(0, {scratch}, written));  // 5
  b.add(b.kernel(0, {scratch}, scratch));  // 6
  b.add(b.kernel(0, {host}, scratch));     // 7
  const AllocationAnalysis a = analyzed(b);
  // A parameter stays live to the end without being used, while the plain input below ends at its
  // last read, step 7.
  EXPECT_EQ(a.lifetimes.at(parameter), (Lifetime{0, END_STEP, true}));
  EXPECT_EQ(a.lifetimes.at(host), (Lifetime{0, 7, true}));
  // An output that no step writes is live only at the end, and a shard with no use at all is live
  // only at step 0.
  EXPECT_EQ(a.lifetimes.at(unwritten), (Lifetime{END_STEP, END_STEP, true}));
  EXPECT_EQ(a.lifetimes.at(unused), (Lifetime{0, 0, true}));
  EXPECT_EQ(a.lifetimes.at(ghost), (Lifetime{0, 0, false}));
  EXPECT_EQ(a.lifetimes.at(scratch), (Lifetime{1, 7, true}));
  EXPECT_EQ(a.lifetimes.at(written), (Lifetime{5, END_STEP, true}));
  EXPECT_EQ(a.lifetimes.at(other_tile), (Lifetime{1, END_STEP, true})) << "steps count per tile";
}

// Only the alias is touched, at step 3. If the default lifetime 0 to 0 of the untouched member
// were merged in, the group would start at 0 and block storage for steps that don't need it.
TEST(PlaceAnalysis, AnUntouchedMemberKeepsItsGroupsLifetime) {
  GraphBuilder b(1);
  const std::uint32_t used = b.shard(0, 16);
  const std::uint32_t ghost = b.shard(0, 16, STANDARD, {lg::ShardDefinition::Unmaterialized{}});
  const std::uint32_t alias = b.shard(0, 16, STANDARD, {lg::ShardDefinition::Alias{id(ghost)}});
  const std::uint32_t out = b.shard(0, 16);
  b.add(b.kernel(0, {used}, out));
  b.add(b.kernel(0, {used}, out));
  b.add(b.kernel(0, {alias}, out));
  const AllocationAnalysis a = analyzed(b);
  EXPECT_EQ(a.roots[ghost], alias);
  EXPECT_EQ(a.lifetimes.at(alias), (Lifetime{3, 3, true}));
}

// Kernels 1 to 3 come first, the repeat is entered at 4, its body runs at 5 to 7, it is left at 8,
// and the next kernel is 9. The body is counted once, so the trailing 5 passed to repeat adds no
// steps.
TEST(PlaceAnalysis, ARepeatSpansItsBodyAndOneStepEitherSide) {
  GraphBuilder b(1);
  const std::uint32_t s = b.shard(0, 16);
  const std::uint32_t initial = b.shard(0, 16);
  const std::uint32_t argument = b.shard(0, 16);
  const std::uint32_t body = b.shard(0, 16);
  const std::uint32_t after = b.shard(0, 16);
  for (int i = 0; i < 3; ++i) b.add(b.kernel(0, {s}, s));
  lg::BlockRepeatBinding binding;
  binding.carried = {lg::RepeatCarried{id(initial), id(argument), id(argument), id(initial)}};
  b.add(b.repeat({binding}, {b.kernel(0, {body}, body), b.kernel(0, {body}, body), b.kernel(0, {argument}, body)},
                 5));
  b.add(b.kernel(0, {after}, after));
  const AllocationAnalysis a = analyzed(b);
  // The argument is read only at step 7, but a carried binding holds its group live from entry to
  // exit.
  EXPECT_EQ(a.lifetimes.at(initial), (Lifetime{4, 8, true}));
  EXPECT_EQ(a.lifetimes.at(body), (Lifetime{5, 7, true}));
  EXPECT_EQ(a.lifetimes.at(after), (Lifetime{9, 9, true}));
}

// The input is unsorted and names 3 and 0 twice. Each list comes out ascending and without
// repeats, and tile 1 keeps an empty list so that the index is still the tile number.
TEST(PlaceAnalysis, ShardsByTileSortsAndDropsRepeats) {
  GraphBuilder b(3);
  b.shard(2, 4);
  b.shard(0, 4);
  b.shard(2, 4);
  b.shard(0, 4);
  const auto lists = zur_codegen::place::shards_by_tile(b.graph(), GraphBuilder::ids({3, 0, 2, 1, 3, 0}));
  EXPECT_EQ(lists, (zur_codegen::place::ShardsByTile{{id(1), id(3)}, {}, {id(0), id(2)}}));
}

// The tail is added once to the largest member: max(100, 300) + 12 = 312. A group without members
// has no largest one and gives the overflow error.
TEST(PlaceAnalysis, AllocationBytesIsTheLargestMemberWithItsTail) {
  GraphBuilder b(1);
  b.shard(0, 100);
  b.shard(0, 300);
  b.shard(0, 0xFFFFFF00);
  const auto program = b.lower();
  const std::vector<ShardIndex> both = {0, 1};
  EXPECT_EQ(zur_codegen::place::allocation_bytes(program, both, 12), 312u);
  EXPECT_EQ(zur_codegen::place::allocation_bytes(program, {}, 0), std::unexpected(PlacementError::overflow()));
  const std::vector<ShardIndex> large = {2};
  // 0xFFFFFF00 + 0xFF is exactly the largest 32-bit value and still fits. One byte more would wrap
  // to 0, so it must be an error.
  EXPECT_EQ(zur_codegen::place::allocation_bytes(program, large, 0xFF), 0xFFFFFFFFu);
  EXPECT_EQ(zur_codegen::place::allocation_bytes(program, large, 0x100), std::unexpected(PlacementError::overflow()));
}

TEST(PlaceAnalysis, AnUncomputableSizeIsAStorageError) {
  GraphBuilder b(1);
  const std::uint32_t s = b.shard(0, 16);
  // The last numbers of the two extents multiply to 0x10000 * 0x10000 = 2^32, one more than 32
  // bits can hold. The failure is expected wrapped as a storage error, distinct from placement's
  // own overflow.
  b.graph().values[s].extents = {layout::ShardExtent{0, 0, 0x10000, 0x10000}, layout::ShardExtent{1, 0, 1, 0x10000}};
  const std::vector<ShardIndex> shards = {s};
  EXPECT_EQ(zur_codegen::place::allocation_bytes(b.lower(), shards, 0),
            std::unexpected(PlacementError::storage(zur_codegen::storage::StorageError::overflow())));
}

// Fixes both texts of each error: the sentence shown to a user and the debug form. A storage error
// passes on the message of the error inside it.
TEST(PlaceAnalysis, ErrorTextsAndDebugForms) {
  struct Case {
    PlacementError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {PlacementError::storage(zur_codegen::storage::StorageError::overflow()), "tensor storage size overflowed",
       "Storage(Overflow)"},
      {PlacementError::invalid_alias(7), "shard 7 refers to an invalid alias", "InvalidAlias(7)"},
      {PlacementError::incompatible_alias(), "alias group crosses tile or memory-class boundaries",
       "IncompatibleAlias"},
      {PlacementError::iterated_overlap(), "repeat iterated placement constraints overlap incompatibly",
       "IteratedOverlap"},
      {PlacementError::iterated_stride(), "repeat iterated block is smaller than its required allocation",
       "IteratedStride"},
      {PlacementError::out_of_memory(3, INTERLEAVED, 4096), "tile 3 has insufficient Zur21Interleaved SRAM for 4096 bytes",
       "OutOfMemory { tile: 3, class: Zur21Interleaved, bytes: 4096 }"},
      {PlacementError::out_of_memory(0, STANDARD, 0), "tile 0 has insufficient Zur21Standard SRAM for 0 bytes",
       "OutOfMemory { tile: 0, class: Zur21Standard, bytes: 0 }"},
      {PlacementError::overflow(), "placement arithmetic overflowed", "Overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(zur_common::debug_string(c.error), c.debug);
    // The message of a storage error already holds the inner text, so a separate cause would print
    // it twice in a chain.
    const zur_common::Error chain = zur_common::chain_of(c.error);
    EXPECT_EQ(chain.message, c.message);
    EXPECT_EQ(chain.source, nullptr) << "no cause, not even for a storage error";
  }
}

}  // namespace

}  // namespace place_analysis_test
