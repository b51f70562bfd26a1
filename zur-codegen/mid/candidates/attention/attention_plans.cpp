/*
 * Builds two base plans for an attention, one flash and one materialized, that share one set of
 * storage requirements and differ in two dispatch fields. Each base goes through
 * `product_variants`, which may hand back several plans or none, and the results are appended
 * flash first. The two filters work later on a finished list and erase from it in place. A true
 * return can therefore still mean that nothing was appended.
 */
#include "zur-codegen/mid/candidates/attention/attention_plans.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/mid/candidates/attention/product_variants.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates::attention {
namespace {

using layout::ElementOrder;
using op::OperandRequirement;
using op::OperatorDispatch;

// Multiplies in 64 bits and saturates, so a value near the 32-bit limit does not wrap to a small
// one. For 100 and 16 the result is 7 * 16 = 112; `multiple` must not be zero.
std::uint32_t round_up(std::uint32_t value, std::uint32_t multiple) {
  return zur_common::saturating_cast<std::uint32_t>(
      std::uint64_t{zur_common::div_ceil(value, multiple)} * multiple);
}

OperandRequirement requirement(layout::Layout l, op::OperandMaterialization materialization) {
  return OperandRequirement{.format = layout::TensorFormat{layout::Precision{layout::Precision::F16{}}, std::move(l)},
                            .alignment = 8,
                            .access_tail_bytes = 0,
                            .local_staging = op::LocalOperandStaging::Direct,
                            .materialization = materialization};
}

const OperatorDispatch::Attention* attention_of(const op::OperatorPlan& plan) {
  return std::get_if<OperatorDispatch::Attention>(&plan.dispatch.value);
}

}  // namespace

bool append_attention_plans(const graph::Operation& operation, std::span<const layout::TensorType> inputs,
                            const PipelineConfig& config, std::vector<op::OperatorPlan>& plans) {
  const auto* options = std::get_if<graph::AttentionOptions>(&operation.kind.value);
  // An operation this code does not handle is no failure: it returns true with `plans` untouched,
  // as do the rank and head checks below.
  if (options == nullptr || options->causal || inputs.size() != 3) return true;
  const auto& q = inputs[0].shape;
  const auto& k = inputs[1].shape;
  const auto& v = inputs[2].shape;
  if (q.rank() != 3 || k.rank() != 3 || v.rank() != 3) return true;
  const std::uint32_t heads = q.dims[0];
  // The lower bound keeps the division by `heads` defined, and the upper one lets `heads` be cast
  // to 16 bits below without loss.
  if (heads != k.dims[0] || heads != v.dims[0] || heads < 1 || heads > 65535) return true;

  const std::uint32_t per_head = config.tile_count / heads;
  const std::uint32_t key_blocks = zur_common::div_ceil(k.dims[1], 64u);
  // The query is cut by single rows and the key by blocks of 64 rows, neither into more parts than
  // a head has tiles. With 1200 tiles and 8 heads a head has 150 tiles; 100 query rows give a grid
  // of 100, and 130 key rows make 3 blocks and a grid of 3.
  const auto query_grid = static_cast<std::uint16_t>(std::min<std::uint32_t>({per_head, q.dims[1], 65535u}));
  const auto key_grid = static_cast<std::uint16_t>(std::min<std::uint32_t>({per_head, key_blocks, 65535u}));
  // Zero here means fewer tiles than heads or a query without rows. Testing it first leaves a key
  // without rows as the one case that returns false.
  if (query_grid == 0) return true;
  if (key_grid == 0) return false;

  const auto b = static_cast<std::uint16_t>(heads);
  auto query = layout::Layout::attention_output(b, query_grid);
  // The query takes the tiling of the result and differs from it in element order alone, so both
  // are cut by the same query grid.
  query.order = ElementOrder{ElementOrder::Amp{layout::AmpOrder::Left}};
  auto values = layout::Layout::attention_key(b, key_grid);
  values.order = ElementOrder{ElementOrder::BlockMajor{
      layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{.row_block = 64, .column_block = 16}}}};

  const auto slices = op::OperandMaterialization::DispatchSlices;
  // The product grids stay empty in the base; `product_variants` fills them in. Query and value
  // widths are padded to multiples of 16, so a width of 70 becomes 80.
  op::OperatorPlan base{
      .op = op::MidOperator{op::MidOperator::FlashAttention{*options, op::AccumulationPrecision::F32}},
      .dispatch = OperatorDispatch{OperatorDispatch::Attention{
          .fp8_scales = config.attention_fp8_scales,
          .query_key = std::nullopt,
          .probability_value = std::nullopt,
          .materialized = false,
          .key_block_rows = 64,
          .padded_query_dimension = round_up(q.dims[2], 16),
          .padded_value_dimension = round_up(v.dims[2], 16)}},
      .requirements = op::StorageRequirements{
          .inputs = {requirement(std::move(query), slices),
                     requirement(layout::Layout::attention_key(b, key_grid), slices),
                     requirement(std::move(values), slices)},
          .output = requirement(layout::Layout::attention_output(b, query_grid), op::OperandMaterialization::Complete),
          .output_aliasing = op::OutputAliasing{op::OutputAliasing::Fresh{}},
          .distinct_elements = {}},
      .deferred_output = std::nullopt};

  // The copy has to be taken before `base` is moved from below.
  op::OperatorPlan materialized = base;
  auto& dispatch = std::get<OperatorDispatch::Attention>(materialized.dispatch.value);
  dispatch.materialized = true;
  // The materialized form treats the whole padded key as one block: 130 key rows give 3 * 64 =
  // 192, where the flash plan keeps 64.
  dispatch.key_block_rows = zur_common::saturating_cast<std::uint32_t>(std::uint64_t{key_blocks} * 64);

  for (auto& p : product_variants(std::move(base), inputs, config)) plans.push_back(std::move(p));
  for (auto& p : product_variants(std::move(materialized), inputs, config)) plans.push_back(std::move(p));
  return true;
}

void retain_attention_strategy(std::vector<op::OperatorPlan>& plans, AttentionStrategy strategy) {
  if (strategy == AttentionStrategy::Automatic) return;
  const bool keep_materialized = strategy == AttentionStrategy::Materialized;
  std::erase_if(plans, [&](const op::OperatorPlan& plan) {
    const auto* attention = attention_of(plan);
    return attention != nullptr && attention->materialized != keep_materialized;
  });
}

void retain_attention_fp8_scales(std::vector<op::OperatorPlan>& plans,
                                 const std::array<std::optional<std::int8_t>, 2>& scales) {
  if (!scales[0] && !scales[1]) return;
  // Stricter than the strategy filter, since plans of other dispatches go too. The pair is
  // compared as a whole: with one scale configured, a plan carrying both is dropped.
  std::erase_if(plans, [&](const op::OperatorPlan& plan) {
    const auto* attention = attention_of(plan);
    return attention == nullptr || attention->fp8_scales != scales;
  });
}

}  // namespace zur_codegen::mid::candidates::attention
