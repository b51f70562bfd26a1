// Placement of small generated programs (1 to 4 tiles with aliases, copies,
// kernel runs with distinct-elements groups, same-tile and cross-tile
// exchanges, and a repeat with carried, invariant and iterated inputs) over
// several usable-range sets and offsets: every successful placement passes
// the independent checker and can be scored, and 1 and 8 threads give the
// same result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zur-codegen/place/exchange/exchange_conflicts.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/place_checker.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_random_test {

namespace {

using namespace place_test;
using zur_codegen::memory::AddressRange;
using zur_codegen::place::place_with_offset;
using zur_codegen::place::Placement;

using Ranges = std::vector<AddressRange>;

// Draws a program, its usable ranges and its offset from one random stream, so a seed names the
// whole case. Adding, removing or reordering a draw changes what the later draws give. The
// standard does not fix the algorithms of its distributions, so a seed may mean another program
// with another standard library. While building, root_ records which shards share storage, so that
// no kernel asks for distinct elements within one storage root.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Shards come first, then graph inputs and outputs, then repeat bindings, then operations.
  // Bindings must precede the calls to operation() because they join storage roots, and
  // operation() compares roots when it chooses its constraints.
  GraphBuilder program() {
    const auto tiles = static_cast<std::uint16_t>(pick(1, 4));
    GraphBuilder b(tiles);
    builder_ = &b;
    on_tile_.assign(tiles, {});
    root_.clear();
    for (std::uint16_t t = 0; t < tiles; ++t) {
      // At least three shards per tile are guaranteed here, and any() depends on that because it
      // cannot pick from an empty list. The count is drawn once, in the loop's initializer.
      for (int i = pick(3, 8); i > 0; --i) fresh(t, size(), chance(0.25) ? INTERLEAVED : STANDARD);
      // This shard is not entered in on_tile_, so any() never returns it and no alias or operation
      // refers to it.
      if (chance(0.3)) track(b.shard(t, 64, STANDARD, {lg::ShardDefinition::Unmaterialized{}}));
      for (int i = pick(0, 2); i > 0; --i) alias_of(any(t), chance(0.5));
    }
    for (std::uint16_t t = 0; t < tiles; ++t) {
      if (chance(0.3)) b.input({any(t)}, chance(0.5) ? GraphInputKind::Parameter : GraphInputKind::Host);
      if (chance(0.4)) b.output({any(t)});
    }
    std::vector<lg::BlockOperation> top;
    const bool with_repeat = chance(0.7);
    std::vector<lg::BlockRepeatBinding> bindings;
    if (with_repeat) {
      for (std::uint16_t t = 0; t < tiles; ++t) {
        // A binding may append a kernel to top, so such kernels stand ahead of the ordinary
        // operations.
        if (chance(0.7)) bindings.push_back(binding(t, top));
      }
    }
    for (int i = pick(4, 14); i > 0; --i) top.push_back(operation());
    if (with_repeat) {
      std::vector<lg::BlockOperation> body;
      for (int i = pick(1, 3); i > 0; --i) body.push_back(operation());
      // The upper bound is the size itself, so the repeat can land before the first operation,
      // between two, or after the last.
      const auto at = static_cast<std::ptrdiff_t>(pick(0, static_cast<int>(top.size())));
      top.insert(top.begin() + at, b.repeat(std::move(bindings), std::move(body), 3));
    }
    for (lg::BlockOperation& operation : top) b.add(std::move(operation));
    // The builder is a local about to be returned, so the pointer must not outlive this call.
    builder_ = nullptr;
    return b;
  }

  Ranges usable() {
    // The build's ranges most often; tight ones to make tiles fail or retry.
    const std::vector<Ranges> sets = {
        {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}},
        {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}},
        {{0x50000, 0x58000}, {0x586E0, 0x6A000}, {0x80000, 0x98000}},
        {{0x586E0, 0x78000}, {0x78000, 0x90000}},
        {{0x586E0, 0x5C000}, {0x80000, 0x84000}},
        {{0x586E0, 0x60000}, {0x80000, 0x88000}},
        {{0x586E0, 0x64000}, {0x80000, 0x90000}},
        {{0x50000, 0x58000}, {0x60000, 0x61000}, {0x84000, 0x86000}},
    };
    // The first set is listed twice, which gives it odds of 2 in 8 against 1 in 8 for each of the
    // others.
    return sets[static_cast<std::size_t>(pick(0, static_cast<int>(sets.size()) - 1))];
  }
  std::uint32_t offset() {
    // Half of the offsets are multiples of 0x1000 up to 0x7000. The rest are any byte count up to
    // 0x7FFF, so unaligned offsets are tried too.
    return chance(0.5) ? 0x1000 * static_cast<std::uint32_t>(pick(0, 7)) : static_cast<std::uint32_t>(pick(0, 0x7FFF));
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

 private:
  // Both ends are included, so callers that index a list pass its size minus one.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  template <class T>
  T one_of(std::initializer_list<T> values) {
    // Repeating a value raises its odds: from {0, 0, 0, 8, 64}, zero comes up three times in five.
    return *(values.begin() + pick(0, static_cast<int>(values.size()) - 1));
  }
  // The sizes include 100, which is no multiple of 8, and 0x9000, which is larger than the 0x8000
  // bytes between 0x50000 and 0x58000 and so cannot fit there.
  std::uint32_t size() { return one_of<std::uint32_t>({4, 16, 64, 100, 256, 0x400, 0x1000, 0x3000, 0x9000}); }

  // Every shard starts as its own storage root.
  void track(std::uint32_t s) {
    while (root_.size() <= s) root_.push_back(static_cast<std::uint32_t>(root_.size()));
  }
  std::uint32_t fresh(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class) {
    const std::uint32_t s = builder_->shard(tile, bytes, memory_class);
    track(s);
    on_tile_[tile].push_back(s);
    return s;
  }
  std::uint32_t alias_of(std::uint32_t target, bool writable) {
    const std::uint32_t s = builder_->alias(target, writable);
    track(s);
    // Joining keeps the alias and its target under one root. The target may itself be an alias, so
    // chains form.
    join(s, target);
    on_tile_[builder_->graph().values[s].tile].push_back(s);
    return s;
  }
  // A fresh shard sharing storage with `other` through a repeat binding.
  std::uint32_t bound_to(std::uint32_t other) {
    // The reference is read only to form the arguments. Adding a shard may move the stored values,
    // so it must not be used after the call to fresh.
    const lg::BlockValue& value = builder_->graph().values[other];
    const std::uint32_t s =
        fresh(value.tile, value.tensor_type.shape.dims.back(), value.tensor_type.format.layout.memory_class);
    join(s, other);
    return s;
  }
  // Follows parents until a shard is its own parent. Two shards share storage, as far as the
  // generator knows, exactly when their roots are equal.
  std::uint32_t root(std::uint32_t s) {
    while (root_[s] != s) s = root_[s];
    return s;
  }
  // Links root to root, not shard to shard, so whole groups merge. Joining two members of one
  // group changes nothing.
  void join(std::uint32_t a, std::uint32_t b) { root_[root(a)] = root(b); }
  std::uint32_t any(std::uint16_t tile) {
    const auto& shards = on_tile_[tile];
    return shards[static_cast<std::size_t>(pick(0, static_cast<int>(shards.size()) - 1))];
  }
  std::uint16_t tile() { return static_cast<std::uint16_t>(pick(0, builder_->graph().tile_count - 1)); }

  lg::BlockRepeatBinding binding(std::uint16_t t, std::vector<lg::BlockOperation>& top) {
    lg::BlockRepeatBinding binding;
    binding.tile = t;
    if (chance(0.5)) {
      const std::uint32_t initial = any(t);
      const std::uint32_t argument = alias_of(initial, false);
      const std::uint32_t yield = alias_of(argument, true);
      // All four ids end up under one root: the argument and the last id alias the initial shard,
      // and the yield aliases the argument.
      binding.carried.push_back(lg::RepeatCarried{id(initial), id(argument), id(yield), id(alias_of(initial, false))});
    }
    if (chance(0.5)) {
      const std::uint32_t input = any(t);
      binding.invariant.push_back(lg::RepeatInvariant{id(input), id(bound_to(input))});
    }
    if (chance(0.8)) {
      const std::uint32_t bytes = one_of<std::uint32_t>({16, 100, 0x1000, 0x9000});
      const MemoryClass memory_class = chance(0.3) ? INTERLEAVED : STANDARD;
      std::vector<lg::BlockValueId> blocks;
      // The blocks are fresh and alike in size and memory class, and each is its own root. That is
      // what allows the kernel below to demand distinct elements for all of them.
      for (int k = pick(1, 4); k > 0; --k) blocks.push_back(id(fresh(t, bytes, memory_class)));
      // Only the first block is joined with the argument; the others keep their own roots.
      const std::uint32_t argument = bound_to(blocks.front().index);
      // For 100-byte blocks the stride is 0, 100 or 124.
      const std::uint32_t stride = one_of<std::uint32_t>({0, bytes, bytes + 24});
      binding.iterated.push_back(lg::RepeatIterated{blocks, id(argument), stride, one_of<std::uint32_t>({0, 8, 64})});
      if (blocks.size() > 1 && chance(0.5)) {
        std::vector<mid::op::MemoryOperand> group;
        std::vector<std::uint32_t> inputs;
        for (std::size_t k = 0; k < blocks.size(); ++k) {
          group.push_back(input_operand(static_cast<std::uint16_t>(k)));
          inputs.push_back(blocks[k].index);
        }
        // This kernel goes into the top-level list and not the repeat body. Its group pairs
        // operand k with block k, so inputs must stay in the same order as the operands. The
        // output may be any shard of the tile, even a block, since the group does not mention it.
        top.push_back(builder_->kernel(t, inputs, any(t), {0, 0}, {group}));
      }
    }
    return binding;
  }

  lg::BlockOperation operation() {
    // Ten equally likely values give kernels half of the time, copies a fifth and exchanges three
    // tenths.
    const int kind = pick(0, 9);
    const std::uint16_t t = tile();
    if (kind < 5) {
      std::vector<std::uint32_t> inputs;
      for (int i = pick(1, 3); i > 0; --i) inputs.push_back(any(t));
      const std::uint32_t output = any(t);
      std::vector<std::vector<mid::op::MemoryOperand>> distinct;
      // Shards under one root share storage and can never lie in different elements. Without the
      // root test the constraint could not be met, and the program would fail for a reason that
      // says nothing about the placer.
      if (chance(0.5) && root(inputs[0]) != root(output)) distinct.push_back({input_operand(0), OUTPUT});
      if (inputs.size() > 1 && chance(0.4) && root(inputs[0]) != root(inputs[1])) {
        distinct.push_back({input_operand(0), input_operand(1)});
      }
      const Access access{one_of<std::uint32_t>({0, 4, 8, 16, 32, 64}), one_of<std::uint32_t>({0, 0, 0, 8, 64})};
      return builder_->kernel(t, inputs, output, access, distinct);
    }
    if (kind < 7) return builder_->copy(any(t), any(t));
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> transfers;
    for (int i = pick(1, 2); i > 0; --i) {
      // Source and destination tiles are drawn independently, which yields both same-tile and
      // cross-tile transfers.
      const std::uint32_t source = any(tile());
      std::vector<std::uint32_t> destinations;
      for (int j = pick(1, 2); j > 0; --j) {
        const std::uint32_t destination = any(tile());
        // A destination that shares storage with its source is dropped, so a transfer can end up
        // with one destination or none.
        if (root(destination) != root(source)) destinations.push_back(destination);
      }
      transfers.emplace_back(source, destinations);
    }
    return builder_->exchange(transfers);
  }

  std::mt19937 rng_;
  // Set only while program() runs; the helpers that add shards or operations need it.
  GraphBuilder* builder_ = nullptr;
  // Shards that any() may pick, by tile.
  std::vector<std::vector<std::uint32_t>> on_tile_;
  // Parent links, indexed by shard number; a root is its own parent.
  std::vector<std::uint32_t> root_;
};

TEST(PlaceRandom, GeneratedProgramsPlaceSoundlyAndIndependentlyOfThreads) {
  int placed = 0;
  int failed = 0;
  const auto place_seed = [&](std::uint32_t seed) {
    Generator generator(seed);
    const GraphBuilder builder = generator.program();
    auto program = builder.lower();
    // This draw and the two after it continue the generator's stream, so they must stay behind
    // program() and in this order for a seed to keep its meaning.
    program.load_time_initialization = generator.chance(0.2);
    const Ranges usable = generator.usable();
    const std::uint32_t offset = generator.offset();
    const auto one = in_arena(1, [&] { return place_with_offset(program, usable, offset); });
    const auto eight = in_arena(8, [&] { return place_with_offset(program, usable, offset); });
    // Compares whole results, so a failure has to be the same error with 1 and 8 threads too.
    ASSERT_EQ(one, eight) << "seed " << seed;
    // A failed placement is an accepted outcome, since some range sets are tight. It is counted so
    // that the totals below can show both outcomes occurred.
    if (!one) {
      ++failed;
      return;
    }
    ++placed;
    const std::vector<std::string> problems = check_placement(program, usable, offset, *one);
    ASSERT_TRUE(problems.empty()) << "seed " << seed << ": " << zur_common::debug_string(problems) << "\n"
                                  << zur_common::debug_string(*program.graph) << "\n"
                                  << zur_common::debug_string(*one);
    // Every exchanged shard has an address, so any placement can be scored.
    const auto conflicts = zur_codegen::place::exchange::ExchangeConflicts::create(program);
    ASSERT_TRUE(conflicts.has_value()) << "seed " << seed;
    EXPECT_EQ(conflicts->score(*one), conflicts->score(*eight)) << "seed " << seed;
  };
  const auto events = events_of("off,zur_codegen::place=debug", [&] {
    // A fatal assertion in place_seed leaves only that lambda, so the loop asks for it and stops
    // at the first bad seed instead of printing up to 1000 dumps.
    for (std::uint32_t seed = 0; seed < 1000 && !HasFatalFailure(); ++seed) place_seed(seed);
  });
  // The generator is only useful when most programs place, some do not, and
  // some tiles need the size-ordered retry.
  EXPECT_GT(placed, 400);
  EXPECT_GT(failed, 0);
  // The retry shows only in the debug log, which is why events are captured above. Rewording that
  // log message breaks this check.
  EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& event) {
    return event.find("recovered fragmented tile") != std::string::npos;
  }));
}

// The checker itself: each kind of damage to a sound placement is reported.
TEST(PlaceRandom, TheCheckerSeesDamagedPlacements) {
  GraphBuilder b(2);
  const std::uint32_t x = b.shard(0, 0x100);
  const std::uint32_t y = b.shard(0, 0x100);
  const std::uint32_t y_alias = b.alias(y, true);
  const std::uint32_t z = b.shard(0, 0x100, INTERLEAVED);
  const std::uint32_t w = b.shard(0, 0x100);
  const std::uint32_t later = b.shard(0, 0x100);
  const std::uint32_t remote = b.shard(1, 0x200);
  // Each operation sets up a rule that is broken later. This one requires x and y to lie in
  // different elements.
  b.add(b.kernel(0, {x}, y, {8, 0}, {{input_operand(0), OUTPUT}}));
  // Reading y_alias and w together keeps y's storage and w live at the same time, so placing w
  // 0x80 bytes into the 0x100 bytes of y is a real overlap.
  b.add(b.kernel(0, {y_alias, w}, z));
  b.add(b.exchange({{z, {remote}}}));
  b.add(b.kernel(0, {later}, later));
  // As a graph input x is live from the start, which the aperture case needs.
  b.input({x});
  const auto program = b.lower();
  const Ranges usable = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
  const auto sound = place_with_offset(program, usable, 0x100);
  ASSERT_TRUE(sound.has_value());
  // The undamaged placement must pass first; otherwise a report below could come from the
  // placement and not from the damage.
  ASSERT_EQ(check_placement(program, usable, 0x100, *sound), std::vector<std::string>{});

  struct Damage {
    const char* name;
    std::function<void(Placement&)> apply;
    const char* reported;
  };
  const std::vector<Damage> damages = {
      {"an alias moved", [&](Placement& p) { p.addresses[id(y_alias)] += 8; }, "leaves its alias group"},
      {"overlapping live storage", [&](Placement& p) { p.addresses[id(w)] = p.addresses[id(y)] + 0x80; },
       "overlap while both live"},
      {"conflicting storage in one element",
       [&](Placement& p) {
         // The alias moves along with y, so the alias group stays intact. At 0x63F00, x ends at
         // 0x64000 and does not overlap y at 0x60000, which leaves the shared element as the
         // conflict between them.
         p.addresses[id(y)] = 0x60000;
         p.addresses[id(y_alias)] = 0x60000;
         p.addresses[id(x)] = 0x63F00;
       },
       "share ExchangeMemoryElement"},
      {"misaligned", [&](Placement& p) { p.addresses[id(later)] += 4; }, "misaligned"},
      {"interleaved below the base", [&](Placement& p) { p.addresses[id(z)] = 0x80000; }, "below the base"},
      {"outside the usable ranges", [&](Placement& p) { p.addresses[id(remote)] = 0x40000; },
       "outside the usable ranges"},
      {"in the aperture while live at the start", [&](Placement& p) { p.addresses[id(x)] = 0x50000; },
       "in the aperture"},
      {"a free range lost", [&](Placement& p) { p.free_ranges[1].pop_back(); }, "not the unused ranges"},
      {"occupied memory listed free", [&](Placement& p) { p.free_ranges[0] = {{0x586E0, 0xE7BB0}}; },
       "not the unused ranges"},
      {"an address too many", [&](Placement& p) { p.addresses[id(99)] = 0x60000; }, "outside every request"},
  };
  for (const Damage& damage : damages) {
    // Each case starts again from the sound placement, so damage does not add up.
    Placement damaged = *sound;
    damage.apply(damaged);
    const std::vector<std::string> problems = check_placement(program, usable, 0x100, damaged);
    // One damage can break several rules, as a moved address also makes the free ranges wrong. The
    // test therefore looks for the expected text among all reports.
    EXPECT_TRUE(std::ranges::any_of(problems, [&](const std::string& p) { return p.find(damage.reported) != std::string::npos; }))
        << damage.name << ": " << zur_common::debug_string(problems);
  }
}

}  // namespace

}  // namespace place_random_test
