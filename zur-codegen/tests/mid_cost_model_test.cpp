/*
 * Checks how the cost-model helper `cast_format_cycles` prices a cast into a whole format, using a
 * small model whose result shows which layout and precisions it was given. It also checks that
 * this model meets the `CostModel` concept, and pins the debug text of two result types.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>

#include "layout_fixtures.hpp"
#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/memory/memory_usage.hpp"
#include "zur-common/debug.hpp"

namespace mid_cost_model_test {

namespace {

using namespace zur_codegen;
using estimate::cycles::RearrangementCost;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorType;

// Prices a cast by the largest dimension of the tensor and the target's element size.
struct RecordingModel {
  // Here, as in `rearrangement_cost`, the fixed answer is enough to satisfy the concept; the cast
  // test relies on `cast_cycles` alone.
  std::shared_ptr<const mid::MidProgram> implementation(const mid::op::OperatorPlan&, std::span<const TensorType>,
                                                        const TensorType&) const {
    return nullptr;
  }
  RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&, mid::op::ConversionStrategy,
                                       const Layout&, const Layout&) const {
    return RearrangementCost::infeasible();
  }
  std::uint64_t cast_cycles(const TensorType& tensor, const Precision& target) const {
    // The weights keep the three parts in separate decimal digits for the small values used here.
    return tensor.format.layout.tiling.tile_count * 100u + tensor.format.precision.element_size() * 10u +
           target.element_size();
  }
};

static_assert(estimate::cycles::CostModel<RecordingModel>);
static_assert(!estimate::cycles::CostModel<int>);

TEST(CostModel, CastIntoAFormatUsesTheTargetLayoutAndTheSourcePrecision) {
  const TensorType tensor{{1, 64}, TensorFormat{Precision{Precision::F32{}}, layout_fixtures::amp_left(64, 2)}};
  const TensorFormat target{Precision{Precision::F16{}}, layout_fixtures::amp_left(64, 8)};
  // 8 target tiles x 100 + 4 source bytes x 10 + 2 target bytes = 842. Keeping the source layout
  // of 2 tiles would give 242.
  EXPECT_EQ(estimate::cycles::cast_format_cycles(RecordingModel{}, tensor, target), 842u);
  // The infeasible cost is the finite number 2^61 - 1.
  EXPECT_EQ(zur_common::debug_string(RearrangementCost::infeasible()),
            "RearrangementCost { total: 2305843009213693951, exchange: 2305843009213693951 }");
  EXPECT_EQ(zur_common::debug_string(estimate::memory::MemoryUsage{1, 2}), "MemoryUsage { standard: 1, interleaved: 2 }");
}

}  // namespace

}  // namespace mid_cost_model_test
