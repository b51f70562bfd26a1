// Invariants of the kernel build plan over random inventories: unique
// compilation names, every symbol exported once, every parameter set mapped
// to an exported symbol, and plans that depend only on the inventory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_test_support.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-common/debug.hpp"

namespace kernel_plan_property_test {

namespace {

using namespace kernel_test;
using zur_codegen::kernel::build::KernelBuildPlan;
using zur_codegen::kernel::specialization::Fp8Cast;
using zur_codegen::kernel::specialization::GemmEntry;
using zur_codegen::kernel::specialization::GemmKey;
using zur_codegen::kernel::specialization::KernelInventory;
using zur_codegen::kernel::specialization::KernelSpecialization;
using zur_codegen::kernel::specialization::RearrangeTarget;
using zur_codegen::kernel::specialization::UnpackSource;
using K = KernelSpecialization;

// Every fixed symbol the call contract names for a kernel with a device
// form, but the FP8 casts, which come with their pairs of element sizes.
const std::string_view kFixedSymbols[] = {
    "fill_zero_u64",      "gelu_f8",        "gelu_tanh_approx_f16", "bias_gelu_f16",         "add_layer_norm_f16",
    "layer_norm_f8",      "layer_norm_f16", "layer_norm_moments",   "add_layer_norm_moments", "layer_norm_apply",
    "reduce_sum_f16",     "add_f16",        "cast_f32_f16"};

// Small value ranges, so that random entries collide as real programs' do.
class RandomInventory {
 public:
  // One generator feeds all the draws, so the inventory of a round depends on the draws of the
  // rounds before it. To replay round 120, the earlier rounds must be drawn too.
  explicit RandomInventory(std::uint32_t seed) : random_(seed) {}

  // The loop counts below are upper bounds on what ends up in the inventory, since a repeated draw
  // falls together with its equal in the set or map. Adding or moving a draw changes all the
  // inventories that come after it.
  KernelInventory next() {
    KernelInventory inventory;
    for (const std::string_view symbol : kFixedSymbols) {
      if (chance(3)) inventory.symbols.insert(symbol);
    }
    for (int i = pick(0, 4); i > 0; --i) {
      // A key drawn twice finds the family already there, and the new entries join the old ones.
      auto& entries = inventory.gemms[gemm_key()];
      // Starting at one keeps families from being empty, so a GEMM key here brings at least one
      // parameter set to look up.
      for (int j = pick(1, 5); j > 0; --j) {
        // Row counts are the multiples of 16 from 16 to 96. The braces also fix the order of the
        // two draws, left to right, which the arguments of an ordinary function call would not.
        entries.insert(GemmEntry{16u * pick(1, 6), chance(2) ? op::GemmKernelMode::Initialize : op::GemmKernelMode::Accumulate});
      }
    }
    // The five casts with an FP8 side, as (input bytes, output bytes, symbol).
    const std::tuple<std::uint64_t, std::uint64_t, std::string_view> casts[] = {
        {1, 1, "cast_f8_f8"}, {1, 2, "cast_f8_f16"}, {1, 4, "cast_f8_f32"}, {2, 1, "cast_f16_f8"}, {4, 1, "cast_f32_f8"}};
    for (int i = pick(0, 3); i > 0; --i) {
      const auto& [input, output, symbol] = casts[pick(0, 4)];
      // The pair and its symbol go in together. needs() does not list casts, so the symbol is what
      // makes the test look for the cast among the exports.
      inventory.fp8_casts.insert(Fp8Cast{input, output});
      inventory.symbols.insert(symbol);
    }
    for (int i = pick(0, 4); i > 0; --i) inventory.rearranges.insert(rearrange());
    for (int i = pick(0, 4); i > 0; --i) inventory.unpacks.insert(unpack());
    for (int i = pick(0, 2); i > 0; --i) {
      // The cast is there because braces reject narrowing from int, while 16u * pick(2, 5) is
      // unsigned already. The scale is drawn apart from the head dimension, so the two need not
      // match.
      inventory.attention.insert({static_cast<std::uint32_t>(pick(1, 3)), 64, 64, 16u * pick(2, 5), 64,
                                  std::bit_cast<float>(chance(2) ? 0x3E000000u : 0x3DF15BF0u)});
    }
    for (int i = pick(0, 4); i > 0; --i) {
      const std::uint32_t padded = 64u * pick(1, 2);
      if (chance(2)) {
        // The columns are the padded width less 0, 4 or 8. With 128 padded, 128 is a full block,
        // while 124 and 120 are both tails that must share one compilation instead of repeating
        // its name.
        inventory.attention_kernels.insert(K{K::AttentionSoftmax{16u * pick(3, 4), padded - 4u * pick(0, 2), padded}});
      } else {
        // F8 is left out of the merge outputs because it makes the whole plan fail, and the test
        // asserts that a plan exists.
        inventory.attention_kernels.insert(K{K::AttentionMerge{64, 64, padded, chance(2) ? f16() : f32()}});
      }
    }
    return inventory;
  }

 private:
  // Both ends are included, and low must not exceed high. The distribution is built anew for the
  // call, so the generator is the sole state carried between draws.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // one_in must be at least 1: chance(1) is always true, and chance(0) would ask for the empty
  // range from 1 to 0.
  bool chance(int one_in) { return pick(1, one_in) == 1; }

  GemmKey gemm_key() {
    const layout::Precision precisions[] = {f8(0), f16(), f32()};
    const layout::Precision multiply = precisions[pick(0, 2)];
    const bool f32_multiply = std::holds_alternative<layout::Precision::F32>(multiply.value);
    // F32 keeps the standard weight load. The short circuit also skips the draw for F32, so the
    // number of draws varies with the precision.
    const auto weights = !f32_multiply && chance(2) ? op::GemmWeightLoad::Interleaved : op::GemmWeightLoad::Standard;
    const std::uint32_t groups[] = {0, 16, 32, 64};
    // Five pairs of precision and weights, two inner blocks, two column counts and four groups
    // make 80 possible keys, few enough for repeats over many rounds.
    return GemmKey{multiply, weights, 32u * pick(1, 2), 64u * pick(1, 2), groups[pick(0, 3)]};
  }

  K::Rearrange rearrange() {
    const RearrangeTarget targets[] = {RearrangeTarget{RearrangeTarget::AmpLeft{}},
                                       RearrangeTarget{RearrangeTarget::AmpTransposedRight{}},
                                       RearrangeTarget{RearrangeTarget::BlockMajor{32, 16}},
                                       RearrangeTarget{RearrangeTarget::BlockMajor{64, 16}}};
    const std::uint32_t physical_rows = 32u * pick(1, 2);
    const std::uint32_t physical_columns = 16u * pick(1, 2);
    // Physical rows of 32 give 16 or 32 logical rows, and 64 give 48 or 64, so the subtraction
    // cannot reach zero or wrap. Columns lose at most 2 of 16 or 32.
    return {targets[pick(0, 3)], physical_rows - 16u * pick(0, 1), physical_rows,
            physical_columns - static_cast<std::uint32_t>(pick(0, 2)), physical_columns};
  }

  K::Unpack unpack() {
    const UnpackSource sources[] = {UnpackSource{UnpackSource::AmpOutput{}},
                                    UnpackSource{UnpackSource::AmpTransposedLeft{}},
                                    UnpackSource{UnpackSource::BlockMajor{matrix(32, 16)}},
                                    UnpackSource{UnpackSource::BlockMajor{transposed(32, 16)}}};
    const std::uint32_t physical_rows = 32u * pick(1, 2);
    return {sources[pick(0, 3)], physical_rows - 16u * pick(0, 1), physical_rows, 16, 16};
  }

  std::mt19937 random_;
};

// The parameter sets the inventory holds, each of which the plan must map.
std::vector<K> needs(const KernelInventory& inventory) {
  std::vector<K> out;
  for (const auto& [key, entries] : inventory.gemms) {
    for (const GemmEntry& e : entries) {
      // The fields are positional: mode comes before rows here, though GemmEntry holds rows first,
      // and the group moves to the end. Swapping two of the integers would still compile.
      out.push_back(K{K::Gemm{key.multiply, key.weights, key.inner_block, key.output_columns, e.mode, e.rows,
                              key.output_group}});
    }
  }
  for (const auto& r : inventory.rearranges) out.push_back(K{r});
  for (const auto& u : inventory.unpacks) out.push_back(K{u});
  for (const auto& a : inventory.attention) out.push_back(K{K::FlashAttention{a}});
  out.insert(out.end(), inventory.attention_kernels.begin(), inventory.attention_kernels.end());
  return out;
}

TEST(KernelBuildPlanProperties, HoldForRandomInventories) {
  // The constant seed makes a failing round come back on the next run.
  RandomInventory random(20240611);
  for (int round = 0; round < 300; ++round) {
    const KernelInventory inventory = random.next();
    // The trace lasts for one round and puts the whole inventory into the message of any check
    // that fails in it.
    SCOPED_TRACE(zur_common::debug_string(inventory));
    const auto plan = KernelBuildPlan::from_inventory(inventory);
    // The assertion leaves the test on failure, so the code below may dereference the plan.
    ASSERT_TRUE(plan) << plan.error().message();

    std::set<std::string> names;
    std::map<std::string, int> exported;
    for (const auto& c : plan->compilations) {
      EXPECT_TRUE(names.insert(c.name).second) << "repeated compilation " << c.name;
      // Counting instead of collecting into a set catches a symbol exported by two compilations as
      // well as one listed twice in the same compilation.
      for (const auto& symbol : c.symbols) ++exported[symbol];
    }
    for (const auto& [symbol, count] : exported) EXPECT_EQ(count, 1) << symbol;
    // Several parameter sets may share a symbol, as softmax tails do, so the check asks that the
    // target is exported and not that the map is one to one.
    for (const auto& [specialization, symbol] : plan->symbols) {
      EXPECT_TRUE(exported.contains(symbol)) << symbol << " is not exported";
    }
    for (const K& need : needs(inventory)) {
      EXPECT_TRUE(plan->symbols.contains(need)) << zur_common::debug_string(need);
    }
    // Every fixed symbol but the runtime's zero fill is exported.
    for (const std::string_view symbol : inventory.symbols) {
      if (symbol != "fill_zero_u64") {
        EXPECT_TRUE(exported.contains(std::string(symbol))) << symbol;
      }
    }

    // The same needs, inserted in another order, give the same plan.
    KernelInventory rebuilt;
    // Walking the containers backwards changes the insertion order but not the contents, so a
    // difference between the plans would come from the order of insertion.
    rebuilt.symbols.insert(inventory.symbols.rbegin(), inventory.symbols.rend());
    for (auto it = inventory.gemms.rbegin(); it != inventory.gemms.rend(); ++it) {
      // Families are refilled key by key so that the entries inside them are reversed too.
      rebuilt.gemms[it->first].insert(it->second.rbegin(), it->second.rend());
    }
    rebuilt.fp8_casts.insert(inventory.fp8_casts.rbegin(), inventory.fp8_casts.rend());
    rebuilt.rearranges.insert(inventory.rearranges.rbegin(), inventory.rearranges.rend());
    rebuilt.unpacks.insert(inventory.unpacks.rbegin(), inventory.unpacks.rend());
    rebuilt.attention.insert(inventory.attention.rbegin(), inventory.attention.rend());
    rebuilt.attention_kernels.insert(inventory.attention_kernels.rbegin(), inventory.attention_kernels.rend());
    const auto again = KernelBuildPlan::from_inventory(rebuilt);
    ASSERT_TRUE(again);
    // Equality covers the order of the compilations, not just which ones there are.
    EXPECT_EQ(*again, *plan);
  }
}

}  // namespace

}  // namespace kernel_plan_property_test
