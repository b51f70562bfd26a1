// A cost model shared by reference by every worker of one plan search: it
// remembers the implementations and conversion costs of an inner model, so a
// repeated question is one hash lookup. Each table has its own mutex, held
// only to probe, insert or replace, never while computing and never both at
// once. A conversion cost is computed once per key (concurrent askers wait on
// the key's once-cell); an implementation may be computed by two workers at
// once, the later result staying. Failed implementations are not remembered.
// Conversion totals are scaled from the layouts' tiles to the configuration's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/cycles/rearrangement_cost.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-common/once_cell.hpp"

namespace zur_codegen::estimate::cycles {

// Owned copies of a conversion's arguments, so that entries outlive the askers' values.
struct ConversionKey {
  zur_codegen::graph::TensorShape shape;
  zur_codegen::mid::layout::Precision precision;
  zur_codegen::mid::op::ConversionStrategy strategy;
  zur_codegen::mid::layout::Layout from;
  zur_codegen::mid::layout::Layout to;

  friend bool operator==(const ConversionKey&, const ConversionKey&) = default;
};

// A fast hash with a fixed seed.
struct ConversionKeyHash {
  std::size_t operator()(const ConversionKey& key) const noexcept;
};

struct ImplementationKey {
  zur_codegen::mid::op::OperatorPlan plan;
  std::vector<zur_codegen::mid::layout::TensorType> inputs;
  zur_codegen::mid::layout::TensorType output;

  friend bool operator==(const ImplementationKey&, const ImplementationKey&) = default;
};

// A keyed hash; every instance draws its own random key.
class ImplementationKeyHash {
 public:
  ImplementationKeyHash();
  std::size_t operator()(const ImplementationKey& key) const noexcept;

 private:
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

// `cost` with its total scaled from the larger tile count t of the two
// layouts to `tile_count`: ceil(total x tile_count / t), the product
// saturating; the exchange part is kept. Layouts on no tiles at all give no
// ratio to scale by and keep the cost as it is.
RearrangementCost scale_to_configuration(const RearrangementCost& cost, std::uint16_t tile_count,
                                         const zur_codegen::mid::layout::Layout& from,
                                         const zur_codegen::mid::layout::Layout& to);

template <CostModel Inner>
class MemoizedCostModel {
 public:
  // Empty tables for a configuration of `tile_count` tiles; `args` make the inner model.
  template <class... Args>
  explicit MemoizedCostModel(std::uint16_t tile_count, Args&&... args)
      : inner_(std::forward<Args>(args)...), tile_count_(tile_count) {}

  MemoizedCostModel(const MemoizedCostModel&) = delete;
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

  std::shared_ptr<const zur_codegen::mid::MidProgram> implementation(
      const zur_codegen::mid::op::OperatorPlan& plan, std::span<const zur_codegen::mid::layout::TensorType> inputs,
      const zur_codegen::mid::layout::TensorType& output) const {
    ImplementationKey key{plan, {inputs.begin(), inputs.end()}, output};
    {
      std::lock_guard lock(implementations_mutex_);
      if (const auto found = implementations_.find(key); found != implementations_.end()) return found->second;
    }
    std::shared_ptr<const zur_codegen::mid::MidProgram> program = inner_.implementation(plan, inputs, output);
    if (!program) return nullptr;
    std::lock_guard lock(implementations_mutex_);
    implementations_.insert_or_assign(std::move(key), program);
    return program;
  }

  RearrangementCost rearrangement_cost(const zur_codegen::graph::TensorShape& shape,
                                       const zur_codegen::mid::layout::Precision& precision,
                                       zur_codegen::mid::op::ConversionStrategy strategy,
                                       const zur_codegen::mid::layout::Layout& from,
                                       const zur_codegen::mid::layout::Layout& to) const {
    std::shared_ptr<zur_common::OnceCell<RearrangementCost>> cell;
    {
      std::lock_guard lock(rearrangements_mutex_);
      auto& slot = rearrangements_[ConversionKey{shape, precision, strategy, from, to}];
      if (!slot) slot = std::make_shared<zur_common::OnceCell<RearrangementCost>>();
      cell = slot;
    }
    return cell->get_or_init([&] {
      return scale_to_configuration(inner_.rearrangement_cost(shape, precision, strategy, from, to), tile_count_,
                                    from, to);
    });
  }

  std::uint64_t cast_cycles(const zur_codegen::mid::layout::TensorType& tensor,
                            const zur_codegen::mid::layout::Precision& target) const {
    return inner_.cast_cycles(tensor, target);
  }

  const Inner& inner() const { return inner_; }
  std::uint16_t tile_count() const { return tile_count_; }

 private:
  Inner inner_;
  std::uint16_t tile_count_;
  mutable std::mutex implementations_mutex_;
  mutable std::unordered_map<ImplementationKey, std::shared_ptr<const zur_codegen::mid::MidProgram>,
                             ImplementationKeyHash>
      implementations_;
  mutable std::mutex rearrangements_mutex_;
  mutable std::unordered_map<ConversionKey, std::shared_ptr<zur_common::OnceCell<RearrangementCost>>,
                             ConversionKeyHash>
      rearrangements_;
};

extern template class MemoizedCostModel<Zur21CostModel>;
static_assert(CostModel<MemoizedCostModel<Zur21CostModel>>);

}  // namespace zur_codegen::estimate::cycles
