/*
 * Draws random operator plans and recipes, building each value from smaller draws that all end in
 * `pick` and so in the shared generator `rng_`. The order of the draws therefore matters: an
 * added, removed or reordered draw changes the values that follow it for the same generator state.
 * Fields are drawn independently, so a plan has valid types but its parts need not fit together; a
 * layer norm operator can come with an attention dispatch. Integer helpers favour the ends of
 * their range, and lists are kept to a few elements.
 */
#include "zur-codegen/tests/plan_generator.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/recipe.hpp"

namespace plan_generator {

// Both ends are included, so `pick(2)` has three outcomes. A switch over `pick(n)` thus covers n +
// 1 alternatives, with the last one under `default`; a new alternative needs a larger bound as
// well as a case.
std::uint64_t PlanGenerator::pick(std::uint64_t max) {
  return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_);
}

bool PlanGenerator::coin() { return pick(1) == 1; }

std::uint16_t PlanGenerator::u16() {
  // One draw in four is forced to an end of the range, 0 or 65535 with equal chance; the others
  // are uniform. `u32` and `u64` follow the same pattern.
  return static_cast<std::uint16_t>(pick(3) == 0 ? pick(1) * 65535 : pick(65535));
}

std::uint32_t PlanGenerator::u32() {
  // `pick` returns 64 bits, so the product is formed without overflow and the cast loses nothing.
  return static_cast<std::uint32_t>(pick(3) == 0 ? pick(1) * 4294967295u : pick(4294967295u));
}

std::uint64_t PlanGenerator::u64() { return pick(3) == 0 ? pick(1) * UINT64_MAX : pick(UINT64_MAX); }

// The draw is converted to int before the subtraction, because an unsigned 64-bit value would wrap
// below zero. 0 becomes -128 and 255 becomes 127.
std::int8_t PlanGenerator::i8() { return static_cast<std::int8_t>(static_cast<int>(pick(255)) - 128); }

Precision PlanGenerator::precision() {
  switch (pick(2)) {
    case 0: return Precision{Precision::F8F143{i8()}};
    case 1: return Precision{Precision::F16{}};
    default: return Precision{Precision::F32{}};
  }
}

Layout PlanGenerator::layout() {
  ElementOrder order;
  switch (pick(2)) {
    case 0: order = ElementOrder{ElementOrder::RowMajor{}}; break;
    case 1:
      order = ElementOrder{ElementOrder::BlockMajor{coin() ? BlockMajorOrder{BlockMajorOrder::Matrix{u16(), u16()}}
                                                           : BlockMajorOrder{
                                                                 BlockMajorOrder::TransposedMatrix{u16(), u16()}}}};
      break;
    // The bound 4 stands for the AmpOrder values 0 to 4; a higher value is not drawn until it is
    // raised.
    default: order = ElementOrder{ElementOrder::Amp{static_cast<AmpOrder>(pick(4))}};
  }
  // The tile count is drawn apart from the partitions of the axes, so it need not equal their
  // product, and both can be 0.
  TensorTiling tiling{.tile_count = u16(), .replicas = u16(), .axes = {}};
  for (std::uint64_t n = pick(2); n > 0; --n) {
    // The three axis kinds are equally likely: 1/3 for Linear, then half of the remaining 2/3 for
    // each of the other two. The same axis can come up twice.
    TensorAxis axis = pick(2) == 0 ? TensorAxis{TensorAxis::Linear{}}
                                   : (coin() ? TensorAxis{TensorAxis::FromStart{u16()}}
                                             : TensorAxis{TensorAxis::FromEnd{u16()}});
    std::optional<std::uint16_t> stride;
    if (coin()) stride = u16();
    tiling.axes.push_back(AxisTiling{.axis = axis,
                                     .partitions = u16(),
                                     .padding_groups = u16(),
                                     .block_size = u32(),
                                     .padding_multiple = u32(),
                                     .shard_padding_multiple = u32(),
                                     .padding = coin() ? Padding::Zero : Padding::Reject,
                                     .tile_stride = stride});
  }
  return Layout{order, std::move(tiling), coin() ? MemoryClass::Zur21Interleaved : MemoryClass::Zur21Standard};
}

AccumulationPrecision PlanGenerator::accumulation() {
  return coin() ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

AttentionOptions PlanGenerator::attention_options() {
  return AttentionOptions{coin(), coin() ? AttentionScale{AttentionScale::ValueBits{u32()}}
                                         : AttentionScale{AttentionScale::InverseSqrtQueryWidth{}}};
}

AxisFactorView PlanGenerator::factor_view() { return AxisFactorView{u64(), u64(), u32(), coin()}; }

MidOperator PlanGenerator::op() {
  switch (pick(6)) {
    case 0: return {MidOperator::Gemm{GemmOptions{coin(), coin()}, precision(), accumulation()}};
    case 1: return {MidOperator::Gelu{}};
    case 2: return {MidOperator::LayerNorm{}};
    case 3: return {MidOperator::Add{}};
    case 4: return {MidOperator::View{factor_view()}};
    case 5: return {MidOperator::Slice{AxisSlice{u64(), u32(), u32()}}};
    default: return {MidOperator::FlashAttention{attention_options(), accumulation()}};
  }
}

TileKernelSpec PlanGenerator::kernel() {
  using K = TileKernelSpec;
  // Sixteen kernels: 0 to 14 have a case, and 15 falls to `default`.
  switch (pick(15)) {
    case 0: return {K::FillZero{u32(), u32(), coin()}};
    case 1:
      return {K::Gemm{precision(), accumulation(), coin() ? GemmKernelMode::Accumulate : GemmKernelMode::Initialize,
                      coin() ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard, u32(), u32()}};
    case 2: return {K::Gelu{}};
    case 3: return {K::BiasGelu{}};
    case 4: return {K::AddLayerNorm{}};
    case 5: return {K::LayerNorm{}};
    case 6: return {K::LayerNormMoments{}};
    case 7: return {K::AddLayerNormMoments{}};
    case 8: return {K::LayerNormApply{u16()}};
    case 9: return {K::ReductionSum{u16()}};
    case 10: return {K::Add{}};
    case 11: return {K::FlashAttention{attention_options(), accumulation()}};
    case 12: return {K::AttentionSoftmax{u32(), u32(), u32()}};
    case 13: return {K::AttentionMerge{u32(), u32(), u32(), coin(), coin()}};
    case 14: return {K::Cast{precision(), precision()}};
    default: return {K::Rearrange{layout(), layout()}};
  }
}

ReductionStaging PlanGenerator::staging() {
  switch (pick(2)) {
    case 0: return {ReductionStaging::Complete{}};
    case 1: return {ReductionStaging::Streamed{}};
    default: {
      // The result of `create` is dereferenced unchecked, so the count is kept in 1 to 65535.
      // `u16` would not do, as it yields 0 in more than one draw in eight. The edge branch gives 1
      // + 0 = 1 or 1 + 65534 = 65535.
      auto count = static_cast<std::uint16_t>(pick(3) == 0 ? 1 + pick(1) * 65534 : 1 + pick(65534));
      return {*ReductionStaging::Batched::create(count)};
    }
  }
}

std::optional<ProductGrid> PlanGenerator::grid() {
  if (coin()) return std::nullopt;
  return ProductGrid{u16(), u16(), u16()};
}

OperatorDispatch PlanGenerator::dispatch() {
  using D = OperatorDispatch;
  switch (pick(4)) {
    case 0: return {D::LayerNorm{u16()}};
    case 1: return {D::Pointwise{kernel()}};
    case 2: {
      GemmDistribution distribution{GemmDistribution::OutputStationary{}};
      // Half of the distributions stay output-stationary; the others are replaced by a parallel
      // reduction with its own staging.
      if (coin()) {
        distribution.value = GemmDistribution::ParallelReduction{u16(), u16(), u16(), u16(), u16(), staging()};
      }
      return {D::BlockedGemm{u32(), u32(), coin() ? GemmOrientation::Swapped : GemmOrientation::Normal,
                             distribution}};
    }
    case 3: {
      D::Attention attention;
      for (auto& scale : attention.fp8_scales) {
        // A scale that is not drawn keeps the default it has in a new Attention.
        if (coin()) scale = i8();
      }
      // The grids are drawn separately, so one can be present without the other.
      attention.query_key = grid();
      attention.probability_value = grid();
      attention.materialized = coin();
      attention.key_block_rows = u32();
      attention.padded_query_dimension = u32();
      attention.padded_value_dimension = u32();
      return {attention};
    }
    default: return {D::View{}};
  }
}

OperandRequirement PlanGenerator::requirement() {
  return OperandRequirement{TensorFormat{precision(), layout()}, u32(), u32(),
                            coin() ? LocalOperandStaging::MatchRemote : LocalOperandStaging::Direct,
                            coin() ? OperandMaterialization::DispatchSlices : OperandMaterialization::Complete};
}

MemoryOperand PlanGenerator::operand() {
  if (coin()) return {MemoryOperand::Output{}};
  // The index is not limited to the plan's inputs, of which there are at most three.
  return {MemoryOperand::Input{u16()}};
}

OperatorPlan PlanGenerator::plan() {
  OperatorPlan plan{.op = op(), .dispatch = dispatch(), .requirements = {}, .deferred_output = std::nullopt};
  for (std::uint64_t n = pick(3); n > 0; --n) plan.requirements.inputs.push_back(requirement());
  plan.requirements.output = requirement();
  if (coin()) {
    // The alias list can be empty or hold repeats, so "may alias" with no inputs is one of the
    // results.
    OutputAliasing::MayAliasInputs aliasing;
    for (std::uint64_t n = pick(2); n > 0; --n) aliasing.inputs.push_back(u16());
    plan.requirements.output_aliasing.value = std::move(aliasing);
  }
  for (std::uint64_t n = pick(2); n > 0; --n) {
    // The group is filled in place through the reference, which holds until the next
    // `emplace_back`. Groups without operands occur too.
    auto& group = plan.requirements.distinct_elements.emplace_back();
    for (std::uint64_t k = pick(3); k > 0; --k) group.push_back(operand());
  }
  if (coin()) plan.deferred_output = DeferredOutputPlan{u64(), factor_view(), u64(), u64()};
  return plan;
}

Recipe PlanGenerator::recipe() {
  Recipe recipe;
  // The right side of an assignment is evaluated first, so the plan is drawn before its key. A
  // repeated key overwrites the earlier plan, which is quite possible as `u32` favours 0 and
  // 4294967295.
  for (std::uint64_t n = pick(3); n > 0; --n) recipe.plans[OperationId{u32()}] = plan();
  // These ids are drawn afresh and not taken from the plans, so they can name operations without a
  // plan.
  for (std::uint64_t n = pick(3); n > 0; --n) recipe.open_boundaries.insert(OperationId{u32()});
  for (std::uint64_t n = pick(3); n > 0; --n) recipe.early_casts.insert(OperationId{u32()});
  if (coin()) recipe.packing_rows = u16();
  recipe.parallel_reductions = u64();
  recipe.disjoint_copy_sources = coin();
  return recipe;
}

}  // namespace plan_generator
