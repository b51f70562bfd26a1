/*
 * Holds the hashes for the two memo tables, the scaling of conversion totals, and the one
 * instantiation that the header's extern template declaration relies on. A field added to either
 * key's equality should be hashed here too, or keys differing only in it will share a hash.
 */
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"

#include <algorithm>
#include <random>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/siphash.hpp"

namespace zur_codegen::estimate::cycles {

std::size_t ConversionKeyHash::operator()(const ConversionKey& key) const noexcept {
  zur_codegen::mid::layout::Hasher h;
  hash_append(h, key.shape);
  hash_append(h, key.precision);
  h.word(static_cast<std::uint64_t>(key.strategy));
  hash_append(h, key.from);
  hash_append(h, key.to);
  return h.finish();
}

ImplementationKeyHash::ImplementationKeyHash() {
  std::random_device device;
  k0_ = (static_cast<std::uint64_t>(device()) << 32) | device();
  k1_ = (static_cast<std::uint64_t>(device()) << 32) | device();
}

std::size_t ImplementationKeyHash::operator()(const ImplementationKey& key) const noexcept {
  zur_codegen::mid::layout::Hasher h;
  hash_append(h, key.plan);
  // Hashing the count first marks where the variable-length input list ends and the output begins.
  h.word(key.inputs.size());
  for (const auto& input : key.inputs) hash_append(h, input);
  hash_append(h, key.output);
  zur_common::SipHasher13 keyed(k0_, k1_);
  // Only the finished fast hash passes through the keyed one, so hash values differ between
  // instances and must not be stored or compared across them.
  keyed.write_le(static_cast<std::uint64_t>(h.finish()));
  return static_cast<std::size_t>(keyed.finish());
}

RearrangementCost scale_to_configuration(const RearrangementCost& cost, std::uint16_t tile_count,
                                         const zur_codegen::mid::layout::Layout& from,
                                         const zur_codegen::mid::layout::Layout& to) {
  const std::uint64_t span = std::max(from.tiling.tile_count, to.tiling.tile_count);
  if (span == 0) return cost;
  // A total of 100 for layouts on 4 and 8 tiles, scaled to 16 tiles, becomes ceil(100 × 16 / 8) =
  // 200.
  const std::uint64_t scaled = zur_common::saturating_mul<std::uint64_t>(cost.total, tile_count);
  return RearrangementCost{zur_common::div_ceil(scaled, span), cost.exchange};
}

template class MemoizedCostModel<Zur21CostModel>;

}  // namespace zur_codegen::estimate::cycles
