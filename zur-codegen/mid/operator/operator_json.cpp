/*
 * Converts operators, dispatches, distributions, product grids and kernel specs to and from JSON.
 * Constant tables describe the structs field by field and the variants tag by tag, and the
 * write_json and read_json pairs at the end hand their value to one of them, so both directions
 * share one set of names. Records are defined before the tagged tables that point at them. Small
 * enumerations use name arrays indexed by enumerator value. Two shapes are coded by hand: the pair
 * of FP8 scales, and the reduction staging, whose batch count has to be checked before it can be
 * built.
 */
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
#include "zur-common/json/record.hpp"
#include "zur-common/json/tagged.hpp"

namespace zur_codegen::mid::op {

namespace json = zur_common::json;

namespace {

// The position of a name is the enumerator's value, F16 at 0 and F32 at 1. Writers index these
// arrays directly and readers pass the same array to read_enum, so a new enumerator's name goes in
// at the matching position.
constexpr std::string_view kAccumulationNames[] = {"F16", "F32"};
constexpr std::string_view kModeNames[] = {"Initialize", "Accumulate"};
constexpr std::string_view kWeightNames[] = {"Standard", "Interleaved"};
constexpr std::string_view kOrientationNames[] = {"Normal", "Swapped"};

// The first and the second product's F8F143 operand scale: always an array
// of two elements, each null or a signed byte.
constexpr std::string_view kScalePair = "a pair of scale exponents";
using ScalePair = std::array<std::optional<std::int8_t>, 2>;

// An absent scale is written in its place, not dropped, so the position still tells which product
// a scale belongs to: no scale followed by 3 gives [null,3].
void write_scale_pair(json::Writer& w, const ScalePair& scales) {
  w.begin_array();
  for (const auto& scale : scales) w.write(scale);
  w.end_array();
}

// Accepts the array form alone. The kind is tested first because read_record, used below for its
// length checks, would also take an object with the keys `first` and `second`.
json::Status read_scale_pair(json::Reader& r, ScalePair& scales) {
  if (r.peek() != json::ValueKind::Array) {
    // Refuses the value, naming its kind: the pair has no object form.
    return r.read_sequence(kScalePair, [] { return json::Status{}; });
  }
  // The array form of a two-field record gives exactly the length checks the pair needs.
  static constexpr json::Field kElements[] = {{"first"}, {"second"}};
  // The callback gets the element's position, 0 for the query-key scale and 1 for the
  // probability-value scale. Elements are read straight into `scales`, so a failure on the second
  // can leave the first already changed.
  return r.read_record(kScalePair, kElements, [&](std::size_t i) { return r.read(scales[i]); });
}

// ---------------------------------------------------------------------------
// Records: the data of struct variants, and the product grid.

constexpr auto kProductGrid = json::record<ProductGrid>(
    "struct ProductGrid",
    json::field<&ProductGrid::rows>("rows"),
    json::field<&ProductGrid::columns>("columns"),
    json::field<&ProductGrid::inner>("inner"));

constexpr auto kGemmOperator = json::record<MidOperator::Gemm>(
    "struct variant MidOperator::Gemm",
    json::field<&MidOperator::Gemm::options>("options"),
    json::field<&MidOperator::Gemm::multiply>("multiply"),
    json::field<&MidOperator::Gemm::accumulate>("accumulate"));

// The struct defaults `accumulate` to F32, but the key is not marked MayOmitKey, so leaving it out
// does not select that default.
constexpr auto kFlashAttentionOperator = json::record<MidOperator::FlashAttention>(
    "struct variant MidOperator::FlashAttention",
    json::field<&MidOperator::FlashAttention::options>("options"),
    json::field<&MidOperator::FlashAttention::accumulate>("accumulate"));

// Even a lone field is described as a record, so its data carries the key `parts`. The View and
// Slice operators differ: their alternatives point at the member itself, which adds no key.
constexpr auto kLayerNormDispatch = json::record<OperatorDispatch::LayerNorm>(
    "struct variant OperatorDispatch::LayerNorm", json::field<&OperatorDispatch::LayerNorm::parts>("parts"));

// The kernel is itself a tagged value, described by kTileKernelSpec, so the tag Pointwise encloses
// a second tag, such as Gelu.
constexpr auto kPointwiseDispatch = json::record<OperatorDispatch::Pointwise>(
    "struct variant OperatorDispatch::Pointwise", json::field<&OperatorDispatch::Pointwise::kernel>("kernel"));

// `distribution` holds a variant of its own, so a parallel reduction is nested: this record, then
// the ParallelReduction tag, then the fields of kParallelReduction.
constexpr auto kBlockedGemmDispatch = json::record<OperatorDispatch::BlockedGemm>(
    "struct variant OperatorDispatch::BlockedGemm",
    json::field<&OperatorDispatch::BlockedGemm::inner_block>("inner_block"),
    json::field<&OperatorDispatch::BlockedGemm::output_column_block>("output_column_block"),
    json::field<&OperatorDispatch::BlockedGemm::orientation>("orientation"),
    json::field<&OperatorDispatch::BlockedGemm::distribution>("distribution"));

// The two grids may be left out of the object form and then read as absent.
constexpr auto kAttentionDispatch = json::record<OperatorDispatch::Attention>(
    "struct variant OperatorDispatch::Attention",
    json::field<&OperatorDispatch::Attention::fp8_scales, read_scale_pair, write_scale_pair>("fp8_scales"),
    json::field<&OperatorDispatch::Attention::query_key>("query_key", json::Presence::MayOmitKey),
    json::field<&OperatorDispatch::Attention::probability_value>("probability_value", json::Presence::MayOmitKey),
    json::field<&OperatorDispatch::Attention::materialized>("materialized"),
    json::field<&OperatorDispatch::Attention::key_block_rows>("key_block_rows"),
    json::field<&OperatorDispatch::Attention::padded_query_dimension>("padded_query_dimension"),
    json::field<&OperatorDispatch::Attention::padded_value_dimension>("padded_value_dimension"));

// The partition counts are kept apart because a product would lose the shape: 2 by 3 and 3 by 2
// blocks both make 6. With 2 rows, 3 columns and 4 inner parts, each of the 6 blocks sums 4
// partial products.
constexpr auto kParallelReduction = json::record<GemmDistribution::ParallelReduction>(
    "struct variant GemmDistribution::ParallelReduction",
    json::field<&GemmDistribution::ParallelReduction::row_partitions>("row_partitions"),
    json::field<&GemmDistribution::ParallelReduction::column_partitions>("column_partitions"),
    json::field<&GemmDistribution::ParallelReduction::inner_partitions>("inner_partitions"),
    json::field<&GemmDistribution::ParallelReduction::result_row_partitions>("result_row_partitions"),
    json::field<&GemmDistribution::ParallelReduction::result_column_partitions>("result_column_partitions"),
    json::field<&GemmDistribution::ParallelReduction::reduction_staging>("reduction_staging"));

constexpr auto kFillZeroKernel = json::record<TileKernelSpec::FillZero>(
    "struct variant TileKernelSpec::FillZero",
    json::field<&TileKernelSpec::FillZero::offset>("offset"),
    json::field<&TileKernelSpec::FillZero::bytes>("bytes"),
    json::field<&TileKernelSpec::FillZero::padding_only>("padding_only"));

// The key here is `output_columns`, whereas kBlockedGemmDispatch says `output_column_block`; the
// two objects look alike but their keys are not interchangeable.
constexpr auto kGemmKernel = json::record<TileKernelSpec::Gemm>(
    "struct variant TileKernelSpec::Gemm",
    json::field<&TileKernelSpec::Gemm::multiply>("multiply"),
    json::field<&TileKernelSpec::Gemm::accumulate>("accumulate"),
    json::field<&TileKernelSpec::Gemm::mode>("mode"),
    json::field<&TileKernelSpec::Gemm::weights>("weights"),
    json::field<&TileKernelSpec::Gemm::inner_block>("inner_block"),
    json::field<&TileKernelSpec::Gemm::output_columns>("output_columns"));

// Carries the same single key as kLayerNormDispatch, but a field is bound to a member pointer of
// one struct, so the two types cannot share a record.
constexpr auto kLayerNormApplyKernel = json::record<TileKernelSpec::LayerNormApply>(
    "struct variant TileKernelSpec::LayerNormApply", json::field<&TileKernelSpec::LayerNormApply::parts>("parts"));

constexpr auto kReductionSumKernel = json::record<TileKernelSpec::ReductionSum>(
    "struct variant TileKernelSpec::ReductionSum",
    json::field<&TileKernelSpec::ReductionSum::partials>("partials"));

constexpr auto kFlashAttentionKernel = json::record<TileKernelSpec::FlashAttention>(
    "struct variant TileKernelSpec::FlashAttention",
    json::field<&TileKernelSpec::FlashAttention::options>("options"),
    json::field<&TileKernelSpec::FlashAttention::accumulate>("accumulate"));

// Both the plain and the padded column count are kept, so a reader does not need the rule that
// relates them.
constexpr auto kAttentionSoftmaxKernel = json::record<TileKernelSpec::AttentionSoftmax>(
    "struct variant TileKernelSpec::AttentionSoftmax",
    json::field<&TileKernelSpec::AttentionSoftmax::head_dimension>("head_dimension"),
    json::field<&TileKernelSpec::AttentionSoftmax::key_columns>("key_columns"),
    json::field<&TileKernelSpec::AttentionSoftmax::padded_key_columns>("padded_key_columns"));

constexpr auto kAttentionMergeKernel = json::record<TileKernelSpec::AttentionMerge>(
    "struct variant TileKernelSpec::AttentionMerge",
    json::field<&TileKernelSpec::AttentionMerge::value_dimension>("value_dimension"),
    json::field<&TileKernelSpec::AttentionMerge::padded_value_dimension>("padded_value_dimension"),
    json::field<&TileKernelSpec::AttentionMerge::key_block_columns>("key_block_columns"),
    json::field<&TileKernelSpec::AttentionMerge::initial>("initial"),
    json::field<&TileKernelSpec::AttentionMerge::final_block>("final_block"));

constexpr auto kCastKernel = json::record<TileKernelSpec::Cast>(
    "struct variant TileKernelSpec::Cast",
    json::field<&TileKernelSpec::Cast::from>("from"),
    json::field<&TileKernelSpec::Cast::to>("to"));

// Shares the keys `from` and `to` with kCastKernel, so the data alone does not tell the two
// kernels apart; the tag in kTileKernelSpec does.
constexpr auto kRearrangeKernel = json::record<TileKernelSpec::Rearrange>(
    "struct variant TileKernelSpec::Rearrange",
    json::field<&TileKernelSpec::Rearrange::from>("from"),
    json::field<&TileKernelSpec::Rearrange::to>("to"));

// ---------------------------------------------------------------------------
// Tagged variants: each alternative's tag in the variant's order, and its data.

constexpr auto kMidOperator = json::tagged<&MidOperator::value>(
    "enum MidOperator",
    json::alternative<&kGemmOperator>("Gemm"),
    json::alternative<MidOperator::Gelu>("Gelu"),
    json::alternative<MidOperator::LayerNorm>("LayerNorm"),
    json::alternative<MidOperator::Add>("Add"),
    json::alternative<&MidOperator::View::view>("View"),
    json::alternative<&MidOperator::Slice::slice>("Slice"),
    json::alternative<&kFlashAttentionOperator>("FlashAttention"));

// The form of each alternative follows its data: a pointer to a record for a struct with fields, a
// bare type for one without. View is bare here because the dispatch stores nothing, while the View
// operator in kMidOperator writes its factor view.
constexpr auto kOperatorDispatch = json::tagged<&OperatorDispatch::value>(
    "enum OperatorDispatch",
    json::alternative<&kLayerNormDispatch>("LayerNorm"),
    json::alternative<&kPointwiseDispatch>("Pointwise"),
    json::alternative<&kBlockedGemmDispatch>("BlockedGemm"),
    json::alternative<&kAttentionDispatch>("Attention"),
    json::alternative<OperatorDispatch::View>("View"));

// OutputStationary has no fields, so its tag says everything. As the first alternative it is also
// what a default-constructed distribution holds before it is read into.
constexpr auto kGemmDistribution = json::tagged<&GemmDistribution::value>(
    "enum GemmDistribution",
    json::alternative<GemmDistribution::OutputStationary>("OutputStationary"),
    json::alternative<&kParallelReduction>("ParallelReduction"));

// A kernel added to TileKernelSpec::value has to join this list at the same position. The tags are
// the stored names of the kernels, so renaming one makes JSON written with the old name
// unreadable.
constexpr auto kTileKernelSpec = json::tagged<&TileKernelSpec::value>(
    "enum TileKernelSpec",
    json::alternative<&kFillZeroKernel>("FillZero"),
    json::alternative<&kGemmKernel>("Gemm"),
    json::alternative<TileKernelSpec::Gelu>("Gelu"),
    json::alternative<TileKernelSpec::BiasGelu>("BiasGelu"),
    json::alternative<TileKernelSpec::AddLayerNorm>("AddLayerNorm"),
    json::alternative<TileKernelSpec::LayerNorm>("LayerNorm"),
    json::alternative<TileKernelSpec::LayerNormMoments>("LayerNormMoments"),
    json::alternative<TileKernelSpec::AddLayerNormMoments>("AddLayerNormMoments"),
    json::alternative<&kLayerNormApplyKernel>("LayerNormApply"),
    json::alternative<&kReductionSumKernel>("ReductionSum"),
    json::alternative<TileKernelSpec::Add>("Add"),
    json::alternative<&kFlashAttentionKernel>("FlashAttention"),
    json::alternative<&kAttentionSoftmaxKernel>("AttentionSoftmax"),
    json::alternative<&kAttentionMergeKernel>("AttentionMerge"),
    json::alternative<&kCastKernel>("Cast"),
    json::alternative<&kRearrangeKernel>("Rearrange"));

// A batch's count is not a plain member: a batch of 0 partial sums cannot be
// built, so it cannot be read either.
constexpr json::VariantName kStagingTags[] = {{"Complete"}, {"Streamed"}, {"Batched", true}};

}  // namespace

// Expects a named enumerator, since its value is the array index: F32 has the value 1 and writes
// `F32`.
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

// Only Batched carries data, so it is handled first and writes its count under the tag, for
// example 4 for a batch of 4. The other two are named through the variant index, which is why
// kStagingTags has to list its tags in the variant's order.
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
  // `index` is the position of the matched tag in kStagingTags, so the cases have to follow that
  // table; the default case stands for position 2, Batched.
  return r.read_variant("enum ReductionStaging", kStagingTags, [&](std::size_t index) -> json::Status {
    switch (index) {
      case 0: staging.value = ReductionStaging::Complete{}; return {};
      case 1: staging.value = ReductionStaging::Streamed{}; return {};
      default: {
        // The range refuses 0 and anything above 65535, so the narrowing cast loses nothing and
        // `create` gets a nonzero count, which the dereference relies on. A refused count returns
        // before the assignment and leaves `staging` as it was.
        auto count = r.read_signed(1, 65535, "a nonzero u16");
        if (!count) return std::unexpected(std::move(count.error()));
        staging.value = *ReductionStaging::Batched::create(static_cast<std::uint16_t>(*count));
        return {};
      }
    }
  });
}

void write_json(json::Writer& w, const GemmDistribution& distribution) { kGemmDistribution.write(w, distribution); }

json::Status read_json(json::Reader& r, GemmDistribution& distribution) {
  return kGemmDistribution.read(r, distribution);
}

void write_json(json::Writer& w, const ProductGrid& grid) { kProductGrid.write(w, grid); }

json::Status read_json(json::Reader& r, ProductGrid& grid) { return kProductGrid.read(r, grid); }

void write_json(json::Writer& w, const TileKernelSpec& kernel) { kTileKernelSpec.write(w, kernel); }

json::Status read_json(json::Reader& r, TileKernelSpec& kernel) { return kTileKernelSpec.read(r, kernel); }

void write_json(json::Writer& w, const MidOperator& op) { kMidOperator.write(w, op); }

json::Status read_json(json::Reader& r, MidOperator& op) { return kMidOperator.read(r, op); }

// A blocked GEMM goes from kOperatorDispatch to kBlockedGemmDispatch, then to kGemmDistribution
// and, for a parallel reduction, to kParallelReduction, whose staging has the hand-written form
// above.
void write_json(json::Writer& w, const OperatorDispatch& dispatch) { kOperatorDispatch.write(w, dispatch); }

json::Status read_json(json::Reader& r, OperatorDispatch& dispatch) { return kOperatorDispatch.read(r, dispatch); }

}  // namespace zur_codegen::mid::op
