/*
 * Prints and hashes operator dispatches and the distributions and grids inside them. The functions
 * on a whole dispatch visit the held alternative and hand it to an overload of write_dispatch or
 * hash_dispatch; neither set has a catch-all, so a new alternative does not compile until both
 * handle it. Hashing feeds a variant's index first and then the members in declaration order. A
 * member added to a struct has to be fed too, or dispatches that differ only in it hash alike.
 */
#include "zur-codegen/mid/operator/operator_dispatch.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {
namespace {

using D = OperatorDispatch;

void write_dispatch(zur_common::DebugWriter& w, const D::LayerNorm& d) {
  w.record("LayerNorm").field("parts", d.parts).finish();
}
void write_dispatch(zur_common::DebugWriter& w, const D::Pointwise& d) {
  w.record("Pointwise").field("kernel", d.kernel).finish();
}
void write_dispatch(zur_common::DebugWriter& w, const D::BlockedGemm& d) {
  w.record("BlockedGemm")
      .field("inner_block", d.inner_block)
      .field("output_column_block", d.output_column_block)
      .field("orientation", d.orientation)
      .field("distribution", d.distribution)
      .finish();
}
void write_dispatch(zur_common::DebugWriter& w, const D::Attention& d) {
  w.record("Attention")
      .field("fp8_scales", d.fp8_scales)
      .field("query_key", d.query_key)
      .field("probability_value", d.probability_value)
      .field("materialized", d.materialized)
      .field("key_block_rows", d.key_block_rows)
      .field("padded_query_dimension", d.padded_query_dimension)
      .field("padded_value_dimension", d.padded_value_dimension)
      .finish();
}
void write_dispatch(zur_common::DebugWriter& w, const D::View&) { w.unit("View"); }

// The presence word keeps an absent scale apart from a scale of 0: the first feeds 0, the second 1
// and then 0. The cast goes through the unsigned byte, so -1 is fed as 255.
void hash_optional_scale(layout::Hasher& h, const std::optional<std::int8_t>& scale) {
  h.word(scale.has_value());
  if (scale) h.word(static_cast<std::uint8_t>(*scale));
}
void hash_optional_grid(layout::Hasher& h, const std::optional<ProductGrid>& grid) {
  h.word(grid.has_value());
  if (grid) hash_append(h, *grid);
}

void hash_dispatch(layout::Hasher& h, const D::LayerNorm& d) { h.word(d.parts); }
void hash_dispatch(layout::Hasher& h, const D::Pointwise& d) { hash_append(h, d.kernel); }
void hash_dispatch(layout::Hasher& h, const D::BlockedGemm& d) {
  h.word(d.inner_block);
  h.word(d.output_column_block);
  h.word(static_cast<std::uint8_t>(d.orientation));
  hash_append(h, d.distribution);
}
void hash_dispatch(layout::Hasher& h, const D::Attention& d) {
  h.word(d.fp8_scales.size());
  for (const auto& scale : d.fp8_scales) hash_optional_scale(h, scale);
  // Each grid starts with its presence word, so the two positions cannot be confused: a 1, 2, 4
  // grid held only as query_key feeds 1, 1, 2, 4, 0, and held only as probability_value it feeds
  // 0, 1, 1, 2, 4.
  hash_optional_grid(h, d.query_key);
  hash_optional_grid(h, d.probability_value);
  h.word(d.materialized);
  h.word(d.key_block_rows);
  h.word(d.padded_query_dimension);
  h.word(d.padded_value_dimension);
}
// A view has no members, so the index fed by the caller, 4, is all that it contributes.
void hash_dispatch(layout::Hasher&, const D::View&) {}

}  // namespace

void write_debug(zur_common::DebugWriter& w, GemmOrientation orientation) {
  w.unit(orientation == GemmOrientation::Normal ? "Normal" : "Swapped");
}

void write_debug(zur_common::DebugWriter& w, const GemmDistribution& distribution) {
  const auto* p = std::get_if<GemmDistribution::ParallelReduction>(&distribution.value);
  if (p == nullptr) return w.unit("OutputStationary");
  w.record("ParallelReduction")
      .field("row_partitions", p->row_partitions)
      .field("column_partitions", p->column_partitions)
      .field("inner_partitions", p->inner_partitions)
      .field("result_row_partitions", p->result_row_partitions)
      .field("result_column_partitions", p->result_column_partitions)
      .field("reduction_staging", p->reduction_staging)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const ProductGrid& grid) {
  w.record("ProductGrid").field("rows", grid.rows).field("columns", grid.columns).field("inner", grid.inner).finish();
}

void write_debug(zur_common::DebugWriter& w, const OperatorDispatch& dispatch) {
  std::visit([&](const auto& d) { write_dispatch(w, d); }, dispatch.value);
}

// An output-stationary distribution feeds just its index 0; a parallel reduction feeds 1, its five
// partition counts and its staging. The test needs no else branch because the index already covers
// the case without data.
void hash_append(layout::Hasher& h, const GemmDistribution& distribution) {
  h.word(distribution.value.index());
  if (const auto* p = std::get_if<GemmDistribution::ParallelReduction>(&distribution.value)) {
    h.word(p->row_partitions);
    h.word(p->column_partitions);
    h.word(p->inner_partitions);
    h.word(p->result_row_partitions);
    h.word(p->result_column_partitions);
    hash_append(h, p->reduction_staging);
  }
}

void hash_append(layout::Hasher& h, const ProductGrid& grid) {
  h.word(grid.rows);
  h.word(grid.columns);
  h.word(grid.inner);
}

void hash_append(layout::Hasher& h, const OperatorDispatch& dispatch) {
  // The index separates alternatives whose members could feed the same words; a layer norm in 4
  // parts feeds 0 and then 4.
  h.word(dispatch.value.index());
  std::visit([&](const auto& d) { hash_dispatch(h, d); }, dispatch.value);
}

}  // namespace zur_codegen::mid::op
