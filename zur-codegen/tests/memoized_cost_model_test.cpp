/*
 * Checks a wrapper that stores the answers of another cost model and scales conversion totals to a
 * configured tile count. The counting model reports to a shared probe, which counts the calls that
 * get through and runs hooks in the middle of a computation, so a test can hold one request open
 * while others arrive. Simultaneous requests for one new conversion compute it once, whereas
 * simultaneous implementations may each compute, with the last to finish kept. Hooks and costs are
 * read without a lock, so they must be set before the requests that use them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/parallel.hpp"

namespace memoized_cost_model_test {

namespace {

using namespace estimate_test;
using namespace std::chrono_literals;
using zur_codegen::estimate::cycles::CostModel;
using zur_codegen::estimate::cycles::MemoizedCostModel;
using zur_codegen::estimate::cycles::RearrangementCost;
using zur_codegen::estimate::cycles::Zur21CostModel;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::op::ConversionStrategy;
using zur_codegen::mid::op::MidOperator;
using zur_codegen::mid::op::OperandRequirement;
using zur_codegen::mid::op::OperatorDispatch;
using zur_codegen::mid::op::OperatorPlan;
using zur_codegen::mid::op::OutputAliasing;
using zur_codegen::mid::op::TileKernelSpec;

// What the counting model was asked, and hooks that run while it computes.
struct Probe {
  std::atomic<int> implementations{0};
  std::atomic<int> conversions{0};
  std::function<void(const OperatorPlan&, int call)> while_implementing;
  std::function<void(const Layout& from)> while_converting;
  RearrangementCost cost{1001, 7};
};

// Implements every plan but the one running the `Add` kernel; each
// implementation records its call number in `estimated_cycles`.
struct CountingModel {
  // Not owned, and a pointer so that the const methods can still count and a copy of the model
  // reports to the same probe. The probe must outlive the model.
  Probe* probe;

  std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan, std::span<const TensorType>,
                                                   const TensorType&) const {
    // Each call gets its own number even when two run together, so a program's `estimated_cycles`
    // later tells which call made it.
    const int call = ++probe->implementations;
    if (probe->while_implementing) probe->while_implementing(plan, call);
    const auto& dispatch = std::get<OperatorDispatch::Pointwise>(plan.dispatch.value);
    // Stands for a plan that cannot be implemented. By now the call has been counted and its hook
    // has run.
    if (std::holds_alternative<TileKernelSpec::Add>(dispatch.kernel.value)) return nullptr;
    auto program = std::make_shared<MidProgram>();
    program->estimated_cycles = static_cast<std::uint64_t>(call);
    return program;
  }
  RearrangementCost rearrangement_cost(const TensorShape&, const Precision&, ConversionStrategy, const Layout& from,
                                       const Layout&) const {
    ++probe->conversions;
    if (probe->while_converting) probe->while_converting(from);
    return probe->cost;
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return 5; }
};

static_assert(CostModel<MemoizedCostModel<CountingModel>>);
static_assert(CostModel<MemoizedCostModel<Zur21CostModel>>);

// Defined before the plans below, which copy its format while they are initialised; globals in one
// file are initialised in order of definition.
const TensorType kRows = tensor({8, 64}, f16(), rows_over(4));

// The operator is Gelu whatever the kernel, so two plans built here differ only in kernel and
// number of inputs.
OperatorPlan pointwise_plan(TileKernelSpec kernel, std::size_t inputs = 1) {
  OperatorPlan plan{.op = MidOperator{MidOperator::Gelu{}},
                    .dispatch = OperatorDispatch{OperatorDispatch::Pointwise{std::move(kernel)}},
                    .requirements = {},
                    .deferred_output = std::nullopt};
  plan.requirements.inputs.assign(inputs, OperandRequirement{.format = kRows.format});
  plan.requirements.output = OperandRequirement{.format = kRows.format};
  plan.requirements.output_aliasing = {OutputAliasing::Fresh{}};
  return plan;
}

const OperatorPlan kGelu = pointwise_plan({TileKernelSpec::Gelu{}});
const OperatorPlan kFailing = pointwise_plan({TileKernelSpec::Add{}});
const std::vector<TensorType> kOneInput = {kRows};

Layout on_tiles(std::uint16_t tiles) { return make_layout(row_major_order(), tiles, {}); }

// Polls `done` for up to ten seconds.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MemoizedCostModel, EqualRequestsShareOneProgramAndFailuresAreRetried) {
  Probe probe;
  const MemoizedCostModel<CountingModel> model(1472, &probe);

  const auto first = model.implementation(kGelu, kOneInput, kRows);
  ASSERT_TRUE(first);
  // Equal copies of the plan and types find the stored program.
  const OperatorPlan plan_copy = pointwise_plan({TileKernelSpec::Gelu{}});
  const std::vector<TensorType> inputs_copy = {tensor({8, 64}, f16(), rows_over(4))};
  EXPECT_EQ(model.implementation(plan_copy, inputs_copy, kRows), first);
  EXPECT_EQ(probe.implementations, 1);

  // Other input types are another request.
  const std::vector<TensorType> other_inputs = {tensor({8, 64}, f32(), rows_over(4))};
  const auto other = model.implementation(kGelu, other_inputs, kRows);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_EQ(probe.implementations, 2);

  // A null result is not stored, so the second request computes again: two programs and two
  // failures make 4 calls.
  EXPECT_FALSE(model.implementation(kFailing, kOneInput, kRows));
  EXPECT_FALSE(model.implementation(kFailing, kOneInput, kRows));
  EXPECT_EQ(probe.implementations, 4);
}

TEST(MemoizedCostModel, WrapsTheZur21ModelsImplementationsAndCasts) {
  const Zur21CostModel plain;
  const MemoizedCostModel<Zur21CostModel> model(4);
  const std::vector<TensorType> inputs = {kRows, kRows};
  const OperatorPlan add = pointwise_plan({TileKernelSpec::Add{}}, 2);
  const auto stored = model.implementation(add, inputs, kRows);
  ASSERT_TRUE(stored);
  EXPECT_EQ(model.implementation(add, inputs, kRows), stored);
  const auto direct = plain.implementation(add, inputs, kRows);
  ASSERT_TRUE(direct);
  EXPECT_EQ(stored->operations.size(), direct->operations.size());
  EXPECT_EQ(stored->estimated_cycles, direct->estimated_cycles);

  const TensorFormat target{f16(), rows_over(2)};
  TensorType wide = kRows;
  wide.format.precision = f32();
  EXPECT_EQ(zur_codegen::estimate::cycles::cast_format_cycles(model, wide, target),
            zur_codegen::estimate::cycles::cast_format_cycles(plain, wide, target));
  EXPECT_EQ(model.cast_cycles(wide, f16()), plain.cast_cycles(wide, f16()));
}

TEST(MemoizedCostModel, ScalesConversionTotalsFromTheLayoutsTilesToTheConfiguration) {
  // Largest 64-bit value, where the saturating product stops. Dividing it by 64 and rounding up
  // gives kMax / 64 + 1, as 64 does not divide it evenly.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::uint16_t from, to;
    RearrangementCost inner;
    std::uint64_t total;
  };
  // The expected total is the inner total times 1472 over the layouts' tiles, rounded up, while
  // the exchange figure passes through unchanged. 64 tiles give a factor of 23. For 736 to 1472
  // the larger count applies; using 736 would double the total to 2002.
  const std::vector<Case> cases = {
      {1472, 1472, {1001, 7}, 1001},
      {736, 1472, {1001, 7}, 1001},
      {64, 64, {1001, 7}, 23 * 1001},
      {100, 100, {1001, 7}, 14735},  // ceil(1001 x 1472 / 100)
      // No tiles at all: nothing to scale by.
      {0, 0, {1001, 7}, 1001},
      // The infeasible marker saturates before the division.
      {64, 64, RearrangementCost::infeasible(), kMax / 64 + 1},
  };
  for (const Case& c : cases) {
    Probe probe;
    probe.cost = c.inner;
    const MemoizedCostModel<CountingModel> model(1472, &probe);
    const RearrangementCost cost =
        model.rearrangement_cost({8, 64}, f16(), ConversionStrategy::DirectRetile, on_tiles(c.from), on_tiles(c.to));
    EXPECT_EQ(cost, (RearrangementCost{c.total, c.inner.exchange})) << c.from << " -> " << c.to;
  }

  // The real model's figures, scaled the same way.
  const MemoizedCostModel<Zur21CostModel> model(1472);
  const Layout from = rows_over(64);
  const Layout to = make_layout(row_major_order(), 64, {cut(from_start(1), 64)});
  const RearrangementCost inner = Zur21CostModel{}.rearrangement_cost({64, 64}, f16(), ConversionStrategy::DirectRetile,
                                                                      from, to);
  // 1472 / 64 is exactly 23, so no rounding enters this comparison.
  EXPECT_EQ(model.rearrangement_cost({64, 64}, f16(), ConversionStrategy::DirectRetile, from, to),
            (RearrangementCost{23 * inner.total, inner.exchange}));
}

TEST(MemoizedCostModel, ConcurrentRequestsForOneNewConversionComputeItOnce) {
  Probe probe;
  // Keeps the first computation running long enough for the other threads to ask for the same
  // conversion.
  probe.while_converting = [](const Layout&) { std::this_thread::sleep_for(20ms); };
  const MemoizedCostModel<CountingModel> model(1472, &probe);
  std::atomic<int> ready{0};
  std::vector<RearrangementCost> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all eight have started, so that their requests overlap. `results`
      // is already sized and each thread writes only its own slot, so it needs no lock.
      ++ready;
      while (ready < 8) std::this_thread::yield();
      results[i] = model.rearrangement_cost({8, 64}, f16(), ConversionStrategy::LocalKernel, on_tiles(64),
                                            on_tiles(64));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(probe.conversions, 1);
  for (const RearrangementCost& result : results) EXPECT_EQ(result, (RearrangementCost{23 * 1001, 7}));
}

TEST(MemoizedCostModel, ConcurrentImplementationsMayBothComputeAndTheLaterOneStays) {
  Probe probe;
  std::atomic<int> entered{0};
  std::atomic<bool> second_stored{false};
  std::atomic<bool> timed_out{false};
  probe.while_implementing = [&](const OperatorPlan&, int call) {
    // Both callers must be inside the computation before either goes on, which shows that the
    // second was not made to wait for the first.
    ++entered;
    if (!wait_for([&] { return entered == 2; })) timed_out = true;
    // The first caller finishes after the second has stored its result.
    if (call == 1 && !wait_for([&] { return second_stored.load(); })) timed_out = true;
  };
  const MemoizedCostModel<CountingModel> model(1472, &probe);
  std::shared_ptr<const MidProgram> results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = model.implementation(kGelu, kOneInput, kRows);
      // Call 2 has returned by now, so its program is stored and call 1, held in the hook, may
      // finish.
      if (results[i] && results[i]->estimated_cycles == 2) second_stored = true;
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(probe.implementations, 2);
  const auto kept = model.implementation(kGelu, kOneInput, kRows);
  ASSERT_TRUE(kept);
  // Call 1 finished last, so its program replaced that of call 2, and this third request was
  // answered from the table.
  EXPECT_EQ(kept->estimated_cycles, 1u);
  EXPECT_EQ(probe.implementations, 2);
}

TEST(MemoizedCostModel, NoTableIsLockedWhileComputing) {
  Probe probe;
  const MemoizedCostModel<CountingModel> model(1472, &probe);
  const OperatorPlan other_plan = pointwise_plan({TileKernelSpec::LayerNorm{}});
  // Joined only once this worker is done, so that a lock held by mistake fails the test instead of hanging it.
  std::vector<std::future<void>> others;
  // Another worker's requests to both tables, made while this one computes.
  const auto others_finish = [&](std::uint16_t tiles) {
    // `std::launch::async` is required: a deferred task would not start by itself, and `wait_for`
    // would never report it ready. `tiles` is copied because the parameter is gone once this
    // helper returns, while the task may still be running.
    others.push_back(std::async(std::launch::async, [&model, &other_plan, tiles] {
      model.implementation(other_plan, kOneInput, kRows);
      model.rearrangement_cost({8, 64}, f16(), ConversionStrategy::LocalKernel, on_tiles(tiles), on_tiles(tiles));
    }));
    return others.back().wait_for(10s) == std::future_status::ready;
  };
  bool implementation_unblocked = false;
  bool conversion_unblocked = false;
  probe.while_implementing = [&](const OperatorPlan& plan, int) {
    // Only the outer request starts other work. The requests made from the other thread use
    // another plan, and 2 or 16 tiles instead of 8, so the hooks do not set each other off without
    // end.
    if (plan == kGelu) implementation_unblocked = others_finish(2);
  };
  probe.while_converting = [&](const Layout& from) {
    if (from.tiling.tile_count == 8) conversion_unblocked = others_finish(16);
  };
  model.implementation(kGelu, kOneInput, kRows);
  model.rearrangement_cost({8, 64}, f16(), ConversionStrategy::LocalKernel, on_tiles(8), on_tiles(8));
  EXPECT_TRUE(implementation_unblocked);
  EXPECT_TRUE(conversion_unblocked);
  for (auto& other : others) other.wait();
}

// 256 requests share four keys, so many workers may wait for a conversion whose own parallel work
// needs the same pool. If waiting tied up every worker, that work could never run and the test
// would hang.
TEST(MemoizedCostModel, PoolWorkersWaitingOnAConversionNeverDeadlock) {
  Probe probe;
  // The conversion itself runs parallel work on the same pool.
  probe.while_converting = [](const Layout&) {
    zur_common::parallel_map(std::size_t{64}, [](std::size_t) { std::this_thread::sleep_for(100us); });
  };
  const MemoizedCostModel<CountingModel> model(1472, &probe);
  const auto totals = zur_common::parallel_map(std::size_t{256}, [&](std::size_t i) {
    // Tile counts cycle through 64, 128, 192 and 256, hence the four computations expected below.
    const auto tiles = static_cast<std::uint16_t>(64 * (1 + i % 4));
    return model.rearrangement_cost({8, 64}, f16(), ConversionStrategy::LocalKernel, on_tiles(tiles), on_tiles(tiles))
        .total;
  });
  EXPECT_EQ(probe.conversions, 4);
  for (std::size_t i = 0; i < totals.size(); ++i) {
    // For i = 2 there are 192 tiles: 1473472 / 192 is about 7674.33, rounded up to 7675.
    EXPECT_EQ(totals[i], zur_common::div_ceil<std::uint64_t>(1001 * 1472, 64 * (1 + i % 4))) << i;
  }
}

}  // namespace

}  // namespace memoized_cost_model_test
