/*
 * Expands one attention plan into the cross product of two grid lists, one per matrix product.
 * Early returns settle the cases that need no grids: a plan comes back unchanged, or the list is
 * empty because the settings exclude it. Otherwise both lists are generated from the tiles per
 * head, narrowed by the product setting and then by the FP8 scales. An empty entry in a list
 * stands for a product without a grid of its own.
 */
#include "zur-codegen/mid/candidates/attention/product_variants.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates::attention {
namespace {

using Grids = std::vector<std::optional<op::ProductGrid>>;

bool scale_in_range(const std::optional<std::int8_t>& scale) { return !scale || (*scale >= -16 && *scale <= 15); }

// Grids of `rows` <= 16 row parts for a product with `width` output columns.
Grids product_grids(std::uint32_t tiles, std::uint32_t rows, std::uint32_t inner_extent, std::uint32_t width,
                    std::span<const std::uint16_t> inner_values) {
  // Tries each row count and inner count and gives the columns whatever tiles remain, capped at
  // one column part per 16 output columns. With 150 tiles, 4 rows, an inner count of 2 and width
  // 64, (150 / 4) / 2 = 18 is capped at 4, so the grid uses 4 * 4 * 2 = 32 tiles. Rounding down
  // keeps a grid within `tiles`.
  Grids grids;
  const std::uint32_t inner_blocks = zur_common::div_ceil(inner_extent, 16u);
  const std::uint32_t column_blocks = zur_common::div_ceil(width, 16u);
  for (std::uint32_t c = 1; c <= 16 && c <= rows; ++c) {
    for (const std::uint16_t i : inner_values) {
      // More inner parts than blocks of 16 would leave some without a block; a zero inner extent
      // thus yields no grids.
      if (i > inner_blocks) continue;
      const std::uint32_t columns = std::min((tiles / c) / i, column_blocks);
      if (columns == 0) continue;
      grids.push_back(op::ProductGrid{.rows = static_cast<std::uint16_t>(c),
                                      .columns = static_cast<std::uint16_t>(columns),
                                      .inner = i});
    }
  }
  return grids;
}

}  // namespace

std::vector<op::OperatorPlan> product_variants(op::OperatorPlan plan, std::span<const layout::TensorType> inputs,
                                               const PipelineConfig& config) {
  const auto* dispatch = std::get_if<op::OperatorDispatch::Attention>(&plan.dispatch.value);
  if (dispatch == nullptr) return {std::move(plan)};

  const auto& [qk_scale, pv_scale] = config.attention_fp8_scales;
  const bool any_scale = qk_scale.has_value() || pv_scale.has_value();
  const AttentionProducts products = config.attention_products;
  // Scales require the materialized form, so with a scale configured the flash base yields
  // nothing.
  if (any_scale && !dispatch->materialized) return {};
  if (!scale_in_range(qk_scale) || !scale_in_range(pv_scale)) return {};
  if (any_scale && products == AttentionProducts::SharedRows) return {};

  // A flash plan has no product grids to vary: it passes unchanged, or drops out when the setting
  // asks for separate grids.
  if (!dispatch->materialized) {
    if (products == AttentionProducts::Automatic || products == AttentionProducts::SharedRows) return {std::move(plan)};
    return {};
  }
  if (products == AttentionProducts::SharedRows) return {std::move(plan)};

  // The shapes are read from here on, and a zero head count would divide by zero.
  if (inputs.size() < 3 || inputs[0].shape.rank() < 3 || inputs[1].shape.rank() < 3 || inputs[2].shape.rank() < 3 ||
      inputs[0].shape.dims[0] == 0) {
    return {};
  }
  const std::uint32_t tiles = config.tile_count / inputs[0].shape.dims[0];
  const std::uint32_t query_rows = inputs[0].shape.dims[1];
  const std::uint32_t key_rows = inputs[1].shape.dims[1];
  const std::uint32_t value_width = inputs[2].shape.dims[2];

  static constexpr std::uint16_t kQueryKeyInner[] = {1};
  static constexpr std::uint16_t kProbabilityValueInner[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The scores have one column per key row, so `key_rows` serves as the width as well as the inner
  // extent.
  Grids query_key = product_grids(tiles, query_rows, key_rows, key_rows, kQueryKeyInner);
  Grids probability_value = product_grids(tiles, query_rows, key_rows, value_width, kProbabilityValueInner);
  switch (products) {
    case AttentionProducts::Automatic:
      // Automatic also offers each product without its own grid, so the pair of two empty entries
      // reproduces the incoming plan.
      query_key.push_back(std::nullopt);
      probability_value.push_back(std::nullopt);
      break;
    case AttentionProducts::QkOnly:
      probability_value = {std::nullopt};
      break;
    case AttentionProducts::PvOnly:
      query_key = {std::nullopt};
      break;
    case AttentionProducts::Independent:
    case AttentionProducts::SharedRows:
      break;
  }
  // An FP8 product needs a grid of its own.
  if (qk_scale) std::erase(query_key, std::nullopt);
  // Under `QkOnly` this list holds just the empty entry, so a probability-value scale empties it
  // and no variant results.
  if (pv_scale) std::erase(probability_value, std::nullopt);

  std::vector<op::OperatorPlan> variants;
  // At most (16 + 1) * (16 * 8 + 1) = 2193 plans under Automatic, and zero if either list is
  // empty.
  variants.reserve(query_key.size() * probability_value.size());
  for (const auto& qk : query_key) {
    for (const auto& pv : probability_value) {
      op::OperatorPlan variant = plan;
      auto& d = std::get<op::OperatorDispatch::Attention>(variant.dispatch.value);
      d.query_key = qk;
      d.probability_value = pv;
      variants.push_back(std::move(variant));
    }
  }
  return variants;
}

}  // namespace zur_codegen::mid::candidates::attention
