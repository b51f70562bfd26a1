#include "zur-codegen/mid/operator/operator_json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zur-codegen/graph/graph_json.hpp"
#include "zur-codegen/mid/layout/format_json.hpp"

namespace zur_codegen::mid::op {

namespace json = zur_common::json;

namespace {

constexpr std::string_view kAccumulationNames[] = {"F16", "F32"};
constexpr std::string_view kModeNames[] = {"Initialize", "Accumulate"};
constexpr std::string_view kWeightNames[] = {"Standard", "Interleaved"};
constexpr std::string_view kOrientationNames[] = {"Normal", "Swapped"};

// Tags in declaration order; the position is the variant's index.
constexpr json::VariantName kOperatorTags[] = {{"Gemm", true}, {"Gelu"},        {"LayerNorm"},
                                               {"Add"},        {"View", true}, {"Slice", true},
                                               {"FlashAttention", true}};
constexpr json::VariantName kDispatchTags[] = {
    {"LayerNorm", true}, {"Pointwise", true}, {"BlockedGemm", true}, {"Attention", true}, {"View"}};
constexpr json::VariantName kDistributionTags[] = {{"OutputStationary"}, {"ParallelReduction", true}};
constexpr json::VariantName kStagingTags[] = {{"Complete"}, {"Streamed"}, {"Batched", true}};
constexpr json::VariantName kKernelTags[] = {{"FillZero", true},
                                             {"Gemm", true},
                                             {"Gelu"},
                                             {"BiasGelu"},
                                             {"AddLayerNorm"},
                                             {"LayerNorm"},
                                             {"LayerNormMoments"},
                                             {"AddLayerNormMoments"},
                                             {"LayerNormApply", true},
                                             {"ReductionSum", true},
                                             {"Add"},
                                             {"FlashAttention", true},
                                             {"AttentionSoftmax", true},
                                             {"AttentionMerge", true},
                                             {"Cast", true},
                                             {"Rearrange", true}};

static_assert(std::size(kOperatorTags) == std::variant_size_v<decltype(MidOperator::value)>);
static_assert(std::size(kDispatchTags) == std::variant_size_v<decltype(OperatorDispatch::value)>);
static_assert(std::size(kDistributionTags) == std::variant_size_v<decltype(GemmDistribution::value)>);
static_assert(std::size(kStagingTags) == std::variant_size_v<decltype(ReductionStaging::value)>);
static_assert(std::size(kKernelTags) == std::variant_size_v<decltype(TileKernelSpec::value)>);

// ---------------------------------------------------------------------------
// Payloads: what stands after a variant's tag. Variants without data are the
// empty alternatives, and have none.

template <class Alternative>
  requires std::is_empty_v<Alternative>
void write_payload(json::Writer&, const Alternative&) {}

template <class Alternative>
  requires std::is_empty_v<Alternative>
json::Status read_payload(json::Reader&, Alternative&) {
  return {};
}

// The first and the second product's F8F143 operand scale: always an array
// of two elements, each null or a signed byte.
constexpr std::string_view kScalePair = "a pair of scale exponents";

void write_scale_pair(json::Writer& w, const std::array<std::optional<std::int8_t>, 2>& scales) {
  w.begin_array();
  for (const auto& scale : scales) w.write(scale);
  w.end_array();
}

json::Status read_scale_pair(json::Reader& r, std::array<std::optional<std::int8_t>, 2>& scales) {
  if (r.peek() != json::ValueKind::Array) {
    // Refuses the value, naming its kind: the pair has no object form.
    return r.read_sequence(kScalePair, [] { return json::Status{}; });
  }
  // The array form of a two-field record gives exactly the length checks the pair needs.
  static constexpr json::Field kElements[] = {{"first"}, {"second"}};
  return r.read_record(kScalePair, kElements, [&](std::size_t i) { return r.read(scales[i]); });
}

void write_payload(json::Writer& w, const MidOperator::Gemm& gemm) {
  w.begin_object();
  w.field("options", gemm.options);
  w.field("multiply", gemm.multiply);
  w.field("accumulate", gemm.accumulate);
  w.end_object();
}

json::Status read_payload(json::Reader& r, MidOperator::Gemm& gemm) {
  static constexpr json::Field kFields[] = {{"options"}, {"multiply"}, {"accumulate"}};
  return r.read_fields("struct variant MidOperator::Gemm", kFields, gemm.options, gemm.multiply, gemm.accumulate);
}

void write_payload(json::Writer& w, const MidOperator::View& view) { w.write(view.view); }
json::Status read_payload(json::Reader& r, MidOperator::View& view) { return r.read(view.view); }

void write_payload(json::Writer& w, const MidOperator::Slice& slice) { w.write(slice.slice); }
json::Status read_payload(json::Reader& r, MidOperator::Slice& slice) { return r.read(slice.slice); }

void write_payload(json::Writer& w, const MidOperator::FlashAttention& attention) {
  w.begin_object();
  w.field("options", attention.options);
  w.field("accumulate", attention.accumulate);
  w.end_object();
}

json::Status read_payload(json::Reader& r, MidOperator::FlashAttention& attention) {
  static constexpr json::Field kFields[] = {{"options"}, {"accumulate"}};
  return r.read_fields("struct variant MidOperator::FlashAttention", kFields, attention.options,
                       attention.accumulate);
}

void write_payload(json::Writer& w, const OperatorDispatch::LayerNorm& norm) {
  w.begin_object();
  w.field("parts", norm.parts);
  w.end_object();
}

json::Status read_payload(json::Reader& r, OperatorDispatch::LayerNorm& norm) {
  static constexpr json::Field kFields[] = {{"parts"}};
  return r.read_fields("struct variant OperatorDispatch::LayerNorm", kFields, norm.parts);
}

void write_payload(json::Writer& w, const OperatorDispatch::Pointwise& pointwise) {
  w.begin_object();
  w.field("kernel", pointwise.kernel);
  w.end_object();
}

json::Status read_payload(json::Reader& r, OperatorDispatch::Pointwise& pointwise) {
  static constexpr json::Field kFields[] = {{"kernel"}};
  return r.read_fields("struct variant OperatorDispatch::Pointwise", kFields, pointwise.kernel);
}

void write_payload(json::Writer& w, const OperatorDispatch::BlockedGemm& gemm) {
  w.begin_object();
  w.field("inner_block", gemm.inner_block);
  w.field("output_column_block", gemm.output_column_block);
  w.field("orientation", gemm.orientation);
  w.field("distribution", gemm.distribution);
  w.end_object();
}

json::Status read_payload(json::Reader& r, OperatorDispatch::BlockedGemm& gemm) {
  static constexpr json::Field kFields[] = {
      {"inner_block"}, {"output_column_block"}, {"orientation"}, {"distribution"}};
  return r.read_fields("struct variant OperatorDispatch::BlockedGemm", kFields, gemm.inner_block,
                       gemm.output_column_block, gemm.orientation, gemm.distribution);
}

void write_payload(json::Writer& w, const OperatorDispatch::Attention& attention) {
  w.begin_object();
  w.key("fp8_scales");
  write_scale_pair(w, attention.fp8_scales);
  w.field("query_key", attention.query_key);
  w.field("probability_value", attention.probability_value);
  w.field("materialized", attention.materialized);
  w.field("key_block_rows", attention.key_block_rows);
  w.field("padded_query_dimension", attention.padded_query_dimension);
  w.field("padded_value_dimension", attention.padded_value_dimension);
  w.end_object();
}

json::Status read_payload(json::Reader& r, OperatorDispatch::Attention& attention) {
  // The two grids may be left out of the object form and then read as absent.
  static constexpr json::Field kFields[] = {{"fp8_scales"},
                                            {"query_key", json::Presence::MayOmitKey},
                                            {"probability_value", json::Presence::MayOmitKey},
                                            {"materialized"},
                                            {"key_block_rows"},
                                            {"padded_query_dimension"},
                                            {"padded_value_dimension"}};
  OperatorDispatch::Attention fresh{};
  auto s = r.read_record("struct variant OperatorDispatch::Attention", kFields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0: return read_scale_pair(r, fresh.fp8_scales);
      case 1: return r.read(fresh.query_key);
      case 2: return r.read(fresh.probability_value);
      case 3: return r.read(fresh.materialized);
      case 4: return r.read(fresh.key_block_rows);
      case 5: return r.read(fresh.padded_query_dimension);
      default: return r.read(fresh.padded_value_dimension);
    }
  });
  if (!s) return s;
  attention = fresh;
  return {};
}

void write_payload(json::Writer& w, const GemmDistribution::ParallelReduction& reduction) {
  w.begin_object();
  w.field("row_partitions", reduction.row_partitions);
  w.field("column_partitions", reduction.column_partitions);
  w.field("inner_partitions", reduction.inner_partitions);
  w.field("result_row_partitions", reduction.result_row_partitions);
  w.field("result_column_partitions", reduction.result_column_partitions);
  w.field("reduction_staging", reduction.reduction_staging);
  w.end_object();
}

json::Status read_payload(json::Reader& r, GemmDistribution::ParallelReduction& reduction) {
  static constexpr json::Field kFields[] = {{"row_partitions"},        {"column_partitions"},
                                            {"inner_partitions"},      {"result_row_partitions"},
                                            {"result_column_partitions"}, {"reduction_staging"}};
  return r.read_fields("struct variant GemmDistribution::ParallelReduction", kFields, reduction.row_partitions,
                       reduction.column_partitions, reduction.inner_partitions, reduction.result_row_partitions,
                       reduction.result_column_partitions, reduction.reduction_staging);
}

void write_payload(json::Writer& w, const TileKernelSpec::FillZero& fill) {
  w.begin_object();
  w.field("offset", fill.offset);
  w.field("bytes", fill.bytes);
  w.field("padding_only", fill.padding_only);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::FillZero& fill) {
  static constexpr json::Field kFields[] = {{"offset"}, {"bytes"}, {"padding_only"}};
  return r.read_fields("struct variant TileKernelSpec::FillZero", kFields, fill.offset, fill.bytes,
                       fill.padding_only);
}

void write_payload(json::Writer& w, const TileKernelSpec::Gemm& gemm) {
  w.begin_object();
  w.field("multiply", gemm.multiply);
  w.field("accumulate", gemm.accumulate);
  w.field("mode", gemm.mode);
  w.field("weights", gemm.weights);
  w.field("inner_block", gemm.inner_block);
  w.field("output_columns", gemm.output_columns);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::Gemm& gemm) {
  static constexpr json::Field kFields[] = {{"multiply"}, {"accumulate"},  {"mode"},
                                            {"weights"},  {"inner_block"}, {"output_columns"}};
  return r.read_fields("struct variant TileKernelSpec::Gemm", kFields, gemm.multiply, gemm.accumulate, gemm.mode,
                       gemm.weights, gemm.inner_block, gemm.output_columns);
}

void write_payload(json::Writer& w, const TileKernelSpec::LayerNormApply& apply) {
  w.begin_object();
  w.field("parts", apply.parts);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::LayerNormApply& apply) {
  static constexpr json::Field kFields[] = {{"parts"}};
  return r.read_fields("struct variant TileKernelSpec::LayerNormApply", kFields, apply.parts);
}

void write_payload(json::Writer& w, const TileKernelSpec::ReductionSum& sum) {
  w.begin_object();
  w.field("partials", sum.partials);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::ReductionSum& sum) {
  static constexpr json::Field kFields[] = {{"partials"}};
  return r.read_fields("struct variant TileKernelSpec::ReductionSum", kFields, sum.partials);
}

void write_payload(json::Writer& w, const TileKernelSpec::FlashAttention& attention) {
  w.begin_object();
  w.field("options", attention.options);
  w.field("accumulate", attention.accumulate);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::FlashAttention& attention) {
  static constexpr json::Field kFields[] = {{"options"}, {"accumulate"}};
  return r.read_fields("struct variant TileKernelSpec::FlashAttention", kFields, attention.options,
                       attention.accumulate);
}

void write_payload(json::Writer& w, const TileKernelSpec::AttentionSoftmax& softmax) {
  w.begin_object();
  w.field("head_dimension", softmax.head_dimension);
  w.field("key_columns", softmax.key_columns);
  w.field("padded_key_columns", softmax.padded_key_columns);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::AttentionSoftmax& softmax) {
  static constexpr json::Field kFields[] = {{"head_dimension"}, {"key_columns"}, {"padded_key_columns"}};
  return r.read_fields("struct variant TileKernelSpec::AttentionSoftmax", kFields, softmax.head_dimension,
                       softmax.key_columns, softmax.padded_key_columns);
}

void write_payload(json::Writer& w, const TileKernelSpec::AttentionMerge& merge) {
  w.begin_object();
  w.field("value_dimension", merge.value_dimension);
  w.field("padded_value_dimension", merge.padded_value_dimension);
  w.field("key_block_columns", merge.key_block_columns);
  w.field("initial", merge.initial);
  w.field("final_block", merge.final_block);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::AttentionMerge& merge) {
  static constexpr json::Field kFields[] = {
      {"value_dimension"}, {"padded_value_dimension"}, {"key_block_columns"}, {"initial"}, {"final_block"}};
  return r.read_fields("struct variant TileKernelSpec::AttentionMerge", kFields, merge.value_dimension,
                       merge.padded_value_dimension, merge.key_block_columns, merge.initial, merge.final_block);
}

void write_payload(json::Writer& w, const TileKernelSpec::Cast& cast) {
  w.begin_object();
  w.field("from", cast.from);
  w.field("to", cast.to);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::Cast& cast) {
  static constexpr json::Field kFields[] = {{"from"}, {"to"}};
  return r.read_fields("struct variant TileKernelSpec::Cast", kFields, cast.from, cast.to);
}

void write_payload(json::Writer& w, const TileKernelSpec::Rearrange& rearrange) {
  w.begin_object();
  w.field("from", rearrange.from);
  w.field("to", rearrange.to);
  w.end_object();
}

json::Status read_payload(json::Reader& r, TileKernelSpec::Rearrange& rearrange) {
  static constexpr json::Field kFields[] = {{"from"}, {"to"}};
  return r.read_fields("struct variant TileKernelSpec::Rearrange", kFields, rearrange.from, rearrange.to);
}

// ---------------------------------------------------------------------------
// Tagged values: the tag of the variant held, then its payload.

template <class Variant, std::size_t N>
void write_tagged(json::Writer& w, const json::VariantName (&tags)[N], const Variant& value) {
  const json::VariantName& tag = tags[value.index()];
  if (!tag.has_data) {
    w.unit_variant(tag.name);
    return;
  }
  w.begin_variant(tag.name);
  std::visit([&](const auto& alternative) { write_payload(w, alternative); }, value);
  w.end_variant();
}

template <class Variant, std::size_t... I>
Variant default_alternative(std::size_t index, std::index_sequence<I...>) {
  Variant value;
  ((index == I ? (void)value.template emplace<I>() : (void)0), ...);
  return value;
}

// The variant is built whole before it replaces `out`, so a failed read
// leaves nothing partly read behind.
template <class Variant, std::size_t N>
json::Status read_tagged(json::Reader& r, std::string_view expected, const json::VariantName (&tags)[N],
                         Variant& out) {
  return r.read_variant(expected, tags, [&](std::size_t index) -> json::Status {
    auto value = default_alternative<Variant>(index, std::make_index_sequence<std::variant_size_v<Variant>>{});
    auto s = std::visit([&](auto& alternative) { return read_payload(r, alternative); }, value);
    if (!s) return s;
    out = std::move(value);
    return {};
  });
}

}  // namespace

void write_json(json::Writer& w, AccumulationPrecision precision) {
  w.unit_variant(kAccumulationNames[static_cast<std::size_t>(precision)]);
}

void write_json(json::Writer& w, GemmKernelMode mode) { w.unit_variant(kModeNames[static_cast<std::size_t>(mode)]); }

void write_json(json::Writer& w, GemmWeightLoad weights) {
  w.unit_variant(kWeightNames[static_cast<std::size_t>(weights)]);
}

void write_json(json::Writer& w, GemmOrientation orientation) {
  w.unit_variant(kOrientationNames[static_cast<std::size_t>(orientation)]);
}

json::Status read_json(json::Reader& r, AccumulationPrecision& precision) {
  return r.read_enum("enum AccumulationPrecision", kAccumulationNames, precision);
}

json::Status read_json(json::Reader& r, GemmKernelMode& mode) {
  return r.read_enum("enum GemmKernelMode", kModeNames, mode);
}

json::Status read_json(json::Reader& r, GemmWeightLoad& weights) {
  return r.read_enum("enum GemmWeightLoad", kWeightNames, weights);
}

json::Status read_json(json::Reader& r, GemmOrientation& orientation) {
  return r.read_enum("enum GemmOrientation", kOrientationNames, orientation);
}

void write_json(json::Writer& w, const ReductionStaging& staging) {
  if (const auto* batched = std::get_if<ReductionStaging::Batched>(&staging.value)) {
    w.begin_variant("Batched");
    w.unsigned_integer(batched->count());
    w.end_variant();
    return;
  }
  w.unit_variant(kStagingTags[staging.value.index()].name);
}

json::Status read_json(json::Reader& r, ReductionStaging& staging) {
  return r.read_variant("enum ReductionStaging", kStagingTags, [&](std::size_t index) -> json::Status {
    switch (index) {
      case 0: staging.value = ReductionStaging::Complete{}; return {};
      case 1: staging.value = ReductionStaging::Streamed{}; return {};
      default: {
        // A batch of 0 partial sums cannot be built, so it cannot be read either.
        auto count = r.read_signed(1, 65535, "a nonzero u16");
        if (!count) return std::unexpected(std::move(count.error()));
        staging.value = *ReductionStaging::Batched::create(static_cast<std::uint16_t>(*count));
        return {};
      }
    }
  });
}

void write_json(json::Writer& w, const GemmDistribution& distribution) {
  write_tagged(w, kDistributionTags, distribution.value);
}

json::Status read_json(json::Reader& r, GemmDistribution& distribution) {
  return read_tagged(r, "enum GemmDistribution", kDistributionTags, distribution.value);
}

void write_json(json::Writer& w, const ProductGrid& grid) {
  w.begin_object();
  w.field("rows", grid.rows);
  w.field("columns", grid.columns);
  w.field("inner", grid.inner);
  w.end_object();
}

json::Status read_json(json::Reader& r, ProductGrid& grid) {
  static constexpr json::Field kFields[] = {{"rows"}, {"columns"}, {"inner"}};
  return r.read_fields("struct ProductGrid", kFields, grid.rows, grid.columns, grid.inner);
}

void write_json(json::Writer& w, const TileKernelSpec& kernel) { write_tagged(w, kKernelTags, kernel.value); }

json::Status read_json(json::Reader& r, TileKernelSpec& kernel) {
  return read_tagged(r, "enum TileKernelSpec", kKernelTags, kernel.value);
}

void write_json(json::Writer& w, const MidOperator& op) { write_tagged(w, kOperatorTags, op.value); }

json::Status read_json(json::Reader& r, MidOperator& op) {
  return read_tagged(r, "enum MidOperator", kOperatorTags, op.value);
}

void write_json(json::Writer& w, const OperatorDispatch& dispatch) { write_tagged(w, kDispatchTags, dispatch.value); }

json::Status read_json(json::Reader& r, OperatorDispatch& dispatch) {
  return read_tagged(r, "enum OperatorDispatch", kDispatchTags, dispatch.value);
}

}  // namespace zur_codegen::mid::op
