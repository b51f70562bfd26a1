/*
 * Decides how a set of source views gets into one destination shard. Sources that cover the
 * padding only need their uncovered bytes listed. Otherwise the pairs are first priced as copy
 * fragments, the price is weighed against packing, and the outcome selects direct copies or a
 * staging buffer. Which bytes to clear is worked out last, because a staging buffer with a
 * rearrangement kernel skips that step.
 */
#include "zur-codegen/low/expand/cache/copy_plan.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"
#include "zur-codegen/estimate/cycles/geometry.hpp"
#include "zur-codegen/estimate/cycles/pack_geometry_cycles.hpp"
#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::cache {
namespace {

namespace layout = mid::layout;
using storage::StorageError;
using storage::traversal::ByteTraversal;
using zur_common::saturating_add;
using zur_common::saturating_mul;

// Whether some run of the traversal starts or ends off a word boundary.
bool unaligned(const ByteTraversal& traversal) {
  const auto summary = traversal.summary(std::numeric_limits<std::uint32_t>::max());
  return summary && summary->misaligned[0] != 0;
}

// How far the sources can be priced as copy fragments.
struct Pricing {
  // Every mapping's fragments were counted.
  bool counted = true;
  // Set by any source that is off a word boundary. It rules out the shortcut for equal element
  // orders in copies_directly.
  bool unaligned_source = false;
  // Meaningful only while counted is true; after that it holds a partial sum.
  std::uint64_t fragments = 0;
};

std::expected<Pricing, StorageError> price_fragments(const PlanRequest& request) {
  const layout::TensorFormat& format = request.destination.tensor_type.format;
  const storage::ShardStorage destination{format, request.destination.extents};
  Pricing pricing;
  for (const ViewPair& pair : request.pairs) {
    const graph::BlockValue& shard = request.source_shard(pair);
    auto source = storage::traversal::byte_traversal(
        storage::ShardStorage{shard.tensor_type.format, shard.extents}, pair.source.extents, false);
    if (!source) return std::unexpected(source.error());
    auto target = storage::traversal::byte_traversal(destination, pair.destination.extents, false);
    if (!target) return std::unexpected(target.error());
    // Updated before the early continue, so later pairs are still checked for alignment and
    // traversal errors after counting has stopped.
    pricing.unaligned_source = pricing.unaligned_source || unaligned(*source);
    // Once counted is false it stays false: one pair without a price leaves the whole request
    // without one.
    if (!pricing.counted || pricing.unaligned_source || unaligned(*target)) {
      pricing.counted = false;
      continue;
    }
    auto fragments = ByteTraversal::copy_fragments(
        *source, *target, static_cast<std::uint32_t>(estimate::cycles::EXCHANGE_FRAGMENT_BYTES));
    // A pair that cannot be counted is no error here; it only takes away the price, which can lead
    // to staging.
    if (!fragments) {
      pricing.counted = false;
      continue;
    }
    // A sum that would overflow stays at the maximum, which the strict comparison in
    // copies_directly can never find cheaper.
    pricing.fragments = saturating_add(pricing.fragments, *fragments);
  }
  return pricing;
}

bool padded(const graph::BlockValue& shard) {
  // One dimension whose physical end lies past its logical end is enough.
  return std::ranges::any_of(shard.extents,
                             [](const layout::ShardExtent& e) { return e.physical_end > e.logical_end; });
}

// Whether copying straight into the destination beats staging.
std::expected<bool, StorageError> copies_directly(const PlanRequest& request, const Pricing& pricing) {
  const graph::BlockValue& destination = request.destination;
  const layout::TensorFormat& format = destination.tensor_type.format;
  // Compares element order alone, so a pair that differs only in tiling or precision still counts
  // as the same order. With no pairs this is true.
  const bool same_order = std::ranges::all_of(request.pairs, [&](const ViewPair& pair) {
    return request.source_shard(pair).tensor_type.format.layout.order == format.layout.order;
  });
  // Computed ahead of the shortcut, so a destination whose size cannot be represented fails even
  // where the size would not be used.
  auto size = storage::storage_bytes(storage::ShardStorage{format, destination.extents});
  if (!size) return std::unexpected(size.error());
  if (!pricing.unaligned_source && same_order) return true;
  // An unaligned source has always cleared counted, so it ends here. The cost comparison below is
  // reached only by aligned pairs whose element order differs somewhere.
  if (!pricing.counted) return false;

  // Ten fragments cost 1600 cycles; a padded destination of 4800 bytes adds 100 + 11, giving 1711.
  std::uint64_t copy_cost = saturating_mul(pricing.fragments, kFragmentCycles);
  if (padded(destination)) copy_cost = saturating_add<std::uint64_t>(copy_cost, zur_common::div_ceil(*size, 48u) + 11);
  const std::uint64_t elements = zur_common::div_ceil(*size, format.precision.element_size());
  const std::uint64_t pack_cost =
      estimate::cycles::pack_geometry_cycles(estimate::cycles::Geometry::of_tensor(destination.tensor_type), elements);
  // A tie goes to staging.
  return copy_cost < pack_cost;
}

// Layouts a rearrangement kernel turns a row-major F16 staging buffer into.
bool has_rearrange_kernel(const layout::TensorFormat& format) {
  // Tests the destination's precision, which the staging buffer shares. Formats that fall through
  // to false are still staged, but packed by copies.
  if (!std::holds_alternative<layout::Precision::F16>(format.precision.value)) return false;
  const layout::ElementOrder& order = format.layout.order;
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value);
  }
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    return amp->order == layout::AmpOrder::Left || amp->order == layout::AmpOrder::TransposedRight;
  }
  return false;
}

copy::CopyStaging staging_of(const graph::BlockValue& destination) {
  const layout::TensorType& type = destination.tensor_type;
  // Only the layout changes; shape and precision are those of the destination, so any precision
  // change happens on the way into the buffer or before it.
  const layout::Layout row_major{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                 layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard};
  copy::CopyStaging staging{layout::TensorType{type.shape, layout::TensorFormat{type.format.precision, row_major}},
                            destination.extents, std::nullopt};
  // Works on the copied extents, leaving the destination's own alone: a logical end of 13 with a
  // physical end of 16 becomes 13 for both.
  for (layout::ShardExtent& extent : staging.extents) extent.physical_end = extent.logical_end;
  if (has_rearrange_kernel(type.format)) {
    staging.kernel = mid::op::TileKernelSpec{mid::op::TileKernelSpec::Rearrange{row_major, type.format.layout}};
  }
  return staging;
}

}  // namespace

std::expected<copy::CopyPlan, StorageError> compute_copy_plan(const PlanRequest& request) {
  const graph::BlockValue& destination = request.destination;
  std::vector<copy::CopyMapping> mappings;
  mappings.reserve(request.pairs.size());
  for (const ViewPair& pair : request.pairs) {
    const graph::BlockValue& shard = request.source_shard(pair);
    mappings.push_back(
        copy::CopyMapping{shard.tensor_type.format, shard.extents, pair.source.extents, pair.destination.extents});
  }
  // Kept as a lambda because only some paths need the result, and each with its own padding flag.
  const auto clears = [&](bool covers_padding) {
    return copy::uncovered_copy_bytes(destination.tensor_type.format, destination.extents, mappings, covers_padding);
  };
  copy::CopyPlan plan;
  // Returns before pricing, so a request that covers padding never gets a staging buffer.
  if (request.covers_padding) {
    auto uncovered = clears(true);
    if (!uncovered) return std::unexpected(uncovered.error());
    plan.clears = std::move(*uncovered);
    return plan;
  }

  auto pricing = price_fragments(request);
  if (!pricing) return std::unexpected(pricing.error());
  auto direct = copies_directly(request, *pricing);
  if (!direct) return std::unexpected(direct.error());
  if (!*direct) plan.staging = staging_of(destination);
  // The kernel, not the copies, writes the destination here, so the clears stay empty.
  if (plan.staging && plan.staging->kernel) return plan;
  // Direct copies and packing copies both leave the padding unwritten, so both need the list.
  auto uncovered = clears(false);
  if (!uncovered) return std::unexpected(uncovered.error());
  plan.clears = std::move(*uncovered);
  return plan;
}

}  // namespace zur_codegen::low::expand::cache
