// Cycle-profile instrumentation of tile programs: which work items become one
// step, the samples set on the tile steps, the metadata of every step kind,
// repeats with their depths and remainders, tiles without work of their own,
// the "profile.cycles" binding, and every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/package/integer_conversion_error.hpp"
#include "zur-codegen/package/profile/instrument_profile.hpp"
#include "zur-codegen/package/profile/profile_binding.hpp"
#include "zur-codegen/package/profile/profile_sample_address.hpp"
#include "zur-codegen/package/profile/profile_step_count.hpp"
#include "zur-common/debug.hpp"
#include "zur-codegen/tests/package_profile_fixture.hpp"

namespace {

namespace lg = zur_codegen::low::graph;
using profile_fixture::checkpoint;
using profile_fixture::compute;
using profile_fixture::exchange;
using profile_fixture::ProfileProgram;
using profile_fixture::provenance;
using profile_fixture::repeat;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;
using zur_codegen::low::TileWork;
using zur_codegen::package::PackageBuildError;
using zur_package::ProfileMetadata;
using zur_package::ProfileStep;
using zur_package::ProfileWorkKind;
using Spec = zur_codegen::mid::op::TileKernelSpec;
using Pattern = zur_codegen::low::copy::CopyPattern;
using Metadata = std::vector<ProfileMetadata>;

// Counter k lies at kBase + 4 x k, so kBase + 12 in the expectations below means counter 3.
constexpr std::uint32_t kBase = 0x80000;
using Samples = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
// Pairs the counter address written before the step with the one written after it; an empty half
// means no write there.
Samples samples_of(const TileStep& step) { return {step.start_sample, step.end_sample}; }
Samples none() { return {std::nullopt, std::nullopt}; }

// The plan describes the steps for the report, and the program is the same tile program after its
// samples were set. Tests check both because they must agree on the counter numbers.
struct Instrumented {
  zur_package::TileProfilePlan plan;
  TileProgram program;
};

// Runs the instrumentation on a program that is expected to be accepted, and compares the
// resulting steps with the separate step count. Storage is sized from step counts, so a difference
// would let counters run past their area. The tile is the logical number, while position is what
// ends up in the plan as its tile.
Instrumented instrument(const zur_codegen::low::LowProgram& program, std::uint16_t tile, std::vector<TileStep> steps,
                        std::span<const zur_codegen::exchange::PhysicalExchangePhase> phases = {},
                        std::uint32_t position = 0) {
  Instrumented out{{}, TileProgram{std::move(steps), tile}};
  auto plan = zur_codegen::package::profile::instrument_profile(program, phases, tile, position, out.program, kBase);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  if (plan) out.plan = std::move(*plan);
  // A tile past the lists gets an empty one, since indexing would be out of range. The conditional
  // yields a temporary, which lives as long as the reference.
  const auto& list = tile < program.tiles.size() ? program.tiles[tile].work : std::vector<TileWork>{};
  // Tile numbers from tile_count on have no work of their own, so their steps are counted with the
  // function for inactive tiles.
  const std::uint64_t counted = tile < program.graph->tile_count
                                    ? zur_codegen::package::profile::profile_step_count(program, list)
                                    : zur_codegen::package::profile::inactive_profile_step_count(program);
  EXPECT_EQ(counted, out.plan.steps.size()) << "the step count disagrees with instrumentation";
  return out;
}

// Keeps the keys in order and drops the values, for checks on which entries are present.
std::vector<std::string> keys_of(const ProfileStep& step) {
  std::vector<std::string> keys;
  for (const ProfileMetadata& entry : step.metadata) keys.push_back(entry.key);
  return keys;
}

TEST(ProfileInstrumentation, EqualCopiesAreOneLocalCopyStep) {
  ProfileProgram p;
  // Three separate copy records with the same size and pattern, so the merge must go by content
  // and not by record id.
  const TileWork c = p.copy(64);
  const auto program = p.program({{c, p.copy(64), p.copy(64)}});
  const Instrumented got =
      instrument(program, 0, {compute("copy_u64", {1, 2}), compute("copy_u64", {1, 2}), compute("copy_u64", {1, 2})});
  ASSERT_EQ(got.plan.steps.size(), 1u);
  const ProfileStep& step = got.plan.steps[0];
  EXPECT_EQ(step, (ProfileStep{.index = 0,
                               .source = 0,
                               .depth = 0,
                               .work_kind = ProfileWorkKind::Compute,
                               .exchange_phase = 0,
                               .name = "",
                               .label = "copy_u64",
                               .metadata = {{"reason", "LocalCopy"},
                                            {"bytes", "64"},
                                            {"pattern", "Contiguous"},
                                            {"invocations", "3"},
                                            {"uniformInvocations", "true"},
                                            {"arguments", "[1, 2]"}},
                               .exchange_activity = {}}));
  // Counter 0 before the first copy, counter 1 after the third.
  EXPECT_EQ(samples_of(got.program.steps[0]), (Samples{kBase, std::nullopt}));
  EXPECT_EQ(samples_of(got.program.steps[1]), none());
  EXPECT_EQ(samples_of(got.program.steps[2]), (Samples{std::nullopt, kBase + 4}));
}

TEST(ProfileInstrumentation, CopiesTakeTheProvenanceOfTheWorkTheyPrepare) {
  ProfileProgram p;
  // Two rows of 64 bytes, which matches the 128 bytes of the copy that uses this pattern.
  const Pattern strided{Pattern::Strided{2, 64, 128, 64}};
  const auto why = provenance(7, 3, lg::WorkReason::PrecisionCast);
  // Each tile starts with a copy and differs in what follows it. The provenances are all distinct,
  // so the expected name shows which work item was chosen; operation.1 would mean that the
  // exchange had been taken.
  const auto program = p.program({
      {p.copy(128, strided), p.phase(provenance(1, 1)), p.kernel(Spec{Spec::Gelu{}}, why)},
      {p.copy(32), p.phase(provenance(2, 2)), p.phase(provenance(3, 3))},
      {p.copy(32), p.checkpoint(2), p.repeat({}, 1, provenance(9, std::nullopt, lg::WorkReason::Repeat))},
  });
  // Passes the exchange over to the kernel behind it.
  const Instrumented fed = instrument(program, 0, {compute("copy_rows"), exchange(false), compute("gelu")});
  ASSERT_EQ(fed.plan.steps.size(), 3u);
  EXPECT_EQ(fed.plan.steps[0].name, "operation.7");
  // The copy borrows the kernel's operation and value, but keeps the reason LocalCopy instead of
  // the kernel's PrecisionCast.
  EXPECT_EQ(fed.plan.steps[0].metadata,
            (Metadata{{"reason", "LocalCopy"},
                      {"value", "3"},
                      {"bytes", "128"},
                      {"pattern", "Strided { rows: 2, row_bytes: 64, source_stride: 128, destination_stride: 64 }"},
                      {"invocations", "1"},
                      {"uniformInvocations", "true"},
                      {"arguments", "[]"}}));
  // Only exchanges behind it: no name, no value.
  const Instrumented alone = instrument(program, 1, {compute("copy_u64"), exchange(false), exchange(false)});
  EXPECT_EQ(alone.plan.steps[0].name, "");
  EXPECT_EQ(keys_of(alone.plan.steps[0]),
            (std::vector<std::string>{"reason", "bytes", "pattern", "invocations", "uniformInvocations", "arguments"}));
  // A repeat behind a checkpoint lends its own.
  const Instrumented repeated = instrument(program, 2, {compute("copy_u64"), checkpoint(2), repeat({}, 1)});
  EXPECT_EQ(repeated.plan.steps[0].name, "operation.9");
}

TEST(ProfileInstrumentation, KernelRunsMergeBySpecAndProvenanceAndReportUniformCalls) {
  ProfileProgram p;
  const auto why = provenance(4, 11);
  const Spec gelu{Spec::Gelu{}};
  // Tiles 0 and 1 have equal work lists, so the difference in their results can come only from the
  // arguments in their tile steps.
  const auto program = p.program({
      {p.kernel(gelu, why, {{10, 20}, {5}}), p.kernel(gelu, why, {{10, 20}, {5}})},
      {p.kernel(gelu, why, {{10, 20}, {5}}), p.kernel(gelu, why, {{10, 20}, {5}})},
      {p.kernel(gelu, why, {{10, 20}, {5}})},
      {p.kernel(gelu, why), p.kernel(gelu, provenance(4, 12)), p.kernel(Spec{Spec::Add{}}, provenance(4, 12))},
  });
  // The runs merge although the second argument differs, 2 against 3. That difference shows as
  // uniformInvocations "false", and the reported arguments are those of the first call.
  const Instrumented differing = instrument(program, 0, {compute("gelu", {1, 2}), compute("gelu", {1, 3})});
  ASSERT_EQ(differing.plan.steps.size(), 1u);
  // The estimate of Gelu in F16 counts 3 cycles over 24 logical and 32 padded elements, per run.
  EXPECT_EQ(differing.plan.steps[0],
            (ProfileStep{.index = 0,
                         .source = 0,
                         .depth = 0,
                         .work_kind = ProfileWorkKind::Compute,
                         .exchange_phase = 0,
                         .name = "operation.4",
                         .label = "gelu",
                         .metadata = {{"reason", "OperatorKernel"},
                                      {"value", "11"},
                                      {"kernelSpec", zur_common::debug_string(gelu)},
                                      {"outputElements", "24"},
                                      {"input0Elements", "30"},
                                      {"input1Elements", "5"},
                                      {"usefulCycles", "144"},
                                      {"physicalWorkCycles", "192"},
                                      {"workEstimateBasis", "GeLU arithmetic and optional FP8 conversion"},
                                      {"invocations", "2"},
                                      {"uniformInvocations", "false"},
                                      {"arguments", "[1, 2]"}},
                         .exchange_activity = {}}));
  const Instrumented same = instrument(program, 1, {compute("gelu", {1, 2}), compute("gelu", {1, 2})});
  // Positions 9 and 10 hold for a kernel with two operands; each operand adds one entry before
  // them, so another operand list would shift both.
  EXPECT_EQ(same.plan.steps[0].metadata[9], (ProfileMetadata{"invocations", "2"}));
  EXPECT_EQ(same.plan.steps[0].metadata[10], (ProfileMetadata{"uniformInvocations", "true"}));
  const Instrumented single = instrument(program, 2, {compute("gelu", {1, 2})});
  EXPECT_EQ(single.plan.steps[0].metadata[10], (ProfileMetadata{"uniformInvocations", "true"}));
  // Another value, or another kernel, starts a step of its own.
  const Instrumented apart = instrument(program, 3, {compute("gelu"), compute("gelu"), compute("add")});
  // The first two runs differ only in value, 11's place being taken by an unset operand list and
  // 12, and the last two only in the kernel. Neither pair may merge.
  ASSERT_EQ(apart.plan.steps.size(), 3u);
  EXPECT_EQ(apart.plan.steps[2].index, 2u);
  EXPECT_EQ(apart.plan.steps[2].source, 2u);
  // A step in the middle writes just its start, as its end is the start of the next step. The last
  // step also writes the closing counter, here number 3.
  EXPECT_EQ(samples_of(apart.program.steps[1]), (Samples{kBase + 4, std::nullopt}));
  EXPECT_EQ(samples_of(apart.program.steps[2]), (Samples{kBase + 8, kBase + 12}));
}

TEST(ProfileInstrumentation, RepeatBodiesAreMeasuredOnceWithARemainderStep) {
  ProfileProgram p;
  const auto loop = provenance(6, 8, lg::WorkReason::Repeat);
  // Tile 0 covers a loop with a single iteration. Tile 1 covers two loops in a row after a plain
  // kernel, with 5 and 2 iterations.
  const auto program = p.program({
      {p.repeat({p.kernel(Spec{Spec::Gelu{}}, provenance(1, 1))}, 1, loop)},
      {p.kernel(Spec{Spec::Add{}}, provenance(0, 0)),
       p.repeat({p.kernel(Spec{Spec::Gelu{}}, provenance(1, 1)), p.kernel(Spec{Spec::Add{}}, provenance(2, 2))}, 5, loop),
       p.repeat({p.kernel(Spec{Spec::Gelu{}}, provenance(3, 3))}, 2, loop)},
  });
  const Instrumented once = instrument(program, 0, {repeat({compute("gelu")}, 1)});
  // With one iteration nothing remains after the measured one, so there is no remainder step.
  ASSERT_EQ(once.plan.steps.size(), 1u);
  EXPECT_EQ(once.plan.steps[0].depth, 1u);
  // Samples for a loop body are set on the steps inside the repeat step, so the test has to reach
  // into the variant.
  const auto& once_body = std::get<zur_codegen::tile::RepeatStep>(once.program.steps[0].value).body;
  EXPECT_EQ(samples_of(once_body[0]), (Samples{kBase, kBase + 4}));
  // The repeat step itself is the tile's last step: it ends the tile's counters.
  EXPECT_EQ(samples_of(once.program.steps[0]), (Samples{std::nullopt, kBase + 4}));

  const Instrumented siblings = instrument(
      program, 1, {compute("add"), repeat({compute("gelu"), compute("add")}, 5), repeat({compute("gelu")}, 2)});
  struct Want {
    std::string label;
    std::uint32_t index;
    std::uint32_t source;
    std::uint32_t depth;
  };
  // Six steps from four kernels and two remainders. Sources restart at 0 inside a body, while a
  // remainder takes the position of its repeat in the outer list, 1 and 2. The second loop's body
  // has depth 2 although it is not nested in the first, and each remainder is back at depth 0.
  const std::vector<Want> want = {{"add", 0, 0, 0},
                                  {"gelu", 1, 0, 1},
                                  {"add", 2, 1, 1},
                                  {"repeat-remainder", 3, 1, 0},
                                  {"gelu", 4, 0, 2},
                                  {"repeat-remainder", 5, 2, 0}};
  // Checked first because the loop below indexes the steps by the size of the expected list.
  ASSERT_EQ(siblings.plan.steps.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(siblings.plan.steps[k].label, want[k].label);
    EXPECT_EQ(siblings.plan.steps[k].index, want[k].index);
    EXPECT_EQ(siblings.plan.steps[k].source, want[k].source);
    EXPECT_EQ(siblings.plan.steps[k].depth, want[k].depth);
  }
  EXPECT_EQ(siblings.plan.steps[3].name, "operation.6");
  EXPECT_EQ(siblings.plan.steps[3].work_kind, ProfileWorkKind::Compute);
  // The remainder covers the iterations after the measured one: 5 - 1 = 4 here, and 2 - 1 = 1 for
  // the second loop. It takes its name and value from the repeat, not from the body's kernels.
  EXPECT_EQ(siblings.plan.steps[3].metadata,
            (Metadata{{"reason", "Repeat"}, {"value", "8"}, {"iterations", "4"}}));
  EXPECT_EQ(siblings.plan.steps[5].metadata[2], (ProfileMetadata{"iterations", "1"}));
  // A body's last step ends where the remainder begins; the remainder has no
  // sample of its own and ends at the next counter write.
  const auto& first_body = std::get<zur_codegen::tile::RepeatStep>(siblings.program.steps[1].value).body;
  const auto& second_body = std::get<zur_codegen::tile::RepeatStep>(siblings.program.steps[2].value).body;
  // Six steps use counters 0 to 6. The first remainder is step 3 and runs from counter 3 at kBase
  // + 12, the end of the first body, to counter 4 at kBase + 16, the start of the second. The last
  // remainder runs from kBase + 20 to kBase + 24, which the repeat step itself writes as the
  // tile's closing counter.
  EXPECT_EQ(samples_of(siblings.program.steps[0]), (Samples{kBase, std::nullopt}));
  EXPECT_EQ(samples_of(first_body[0]), (Samples{kBase + 4, std::nullopt}));
  EXPECT_EQ(samples_of(first_body[1]), (Samples{kBase + 8, kBase + 12}));
  // This repeat carries no sample because the next step's first write already closes its
  // remainder.
  EXPECT_EQ(samples_of(siblings.program.steps[1]), none());
  EXPECT_EQ(samples_of(second_body[0]), (Samples{kBase + 16, kBase + 20}));
  EXPECT_EQ(samples_of(siblings.program.steps[2]), (Samples{std::nullopt, kBase + 24}));
}

TEST(ProfileInstrumentation, ExchangeSyncAndCheckpointSteps) {
  ProfileProgram p;
  const TileWork first = p.phase(provenance(1, 1));
  const TileWork second = p.phase(provenance(2, std::nullopt, lg::WorkReason::LayoutRearrangement));
  const TileWork third = p.phase(provenance(3, 5, lg::WorkReason::OperatorInputs));
  // Tile 0 passes through all three phases and a checkpoint, and tile 1 takes part in the third
  // phase only.
  const auto program = p.program({{first, second, third, p.checkpoint(4)}, {third}});

  namespace ex = zur_codegen::exchange;
  // The lowered phases carry the same ids as the graph's. Activities are listed per logical tile,
  // so two lists are made for phase 2 and the second one stays empty.
  std::vector<ex::PhysicalExchangePhase> phases(3);
  for (std::uint32_t i = 0; i < 3; ++i) phases[i].phase = lg::ExchangePhaseId{i};
  phases[2].activities.resize(2);
  // In the first two entries ready and end differ, 20 against 18 and 30 against 28, so the
  // expectation shows that the report takes ready. Transfer, address and words do not appear in
  // the plan.
  phases[2].activities[0] = {
      ex::ExchangeActivity{.transfer = 0, .start = 10, .ready = 20, .end = 18, .address = 0x90000, .words = 4,
                           .destinations = 3, .kind = ex::ExchangeActivityKind::Send, .paired = true},
      ex::ExchangeActivity{.transfer = 1, .start = 12, .ready = 30, .end = 28, .address = 0x90100, .words = 8,
                           .destinations = 1, .kind = ex::ExchangeActivityKind::Receive, .paired = false},
      ex::ExchangeActivity{.transfer = 2, .start = 40, .ready = 44, .end = 44, .address = 0x90200, .words = 2,
                           .destinations = 2, .kind = ex::ExchangeActivityKind::PartnerBusy, .paired = true}};

  const Instrumented got =
      instrument(program, 0, {exchange(false), exchange(false), exchange(true), checkpoint(4)}, phases);
  ASSERT_EQ(got.plan.steps.size(), 4u);
  // The source of an exchange is 0x80000000 plus the phase id, which keeps it apart from positions
  // in the work list. An inactive exchange becomes a sync step, and its reason is ExchangeBarrier
  // whatever the provenance says.
  EXPECT_EQ(got.plan.steps[0],
            (ProfileStep{.index = 0,
                         .source = 0x80000000,
                         .depth = 0,
                         .work_kind = ProfileWorkKind::Sync,
                         .exchange_phase = 0,
                         .name = "operation.1",
                         .label = "sync",
                         .metadata = {{"reason", "ExchangeBarrier"}, {"value", "1"}, {"invocations", "1"}},
                         .exchange_activity = {}}));
  // This phase has no value, so the entry is left out rather than written empty.
  EXPECT_EQ(got.plan.steps[1].metadata, (Metadata{{"reason", "ExchangeBarrier"}, {"invocations", "1"}}));
  using zur_package::ProfileActivityKind;
  // An active exchange keeps the reason of its provenance, and each activity gives its kind,
  // destinations, start, ready and paired flag in the given order.
  EXPECT_EQ(got.plan.steps[2],
            (ProfileStep{.index = 2,
                         .source = 0x80000002,
                         .depth = 0,
                         .work_kind = ProfileWorkKind::Exchange,
                         .exchange_phase = 2,
                         .name = "operation.3",
                         .label = "exchange",
                         .metadata = {{"reason", "OperatorInputs"}, {"value", "5"}, {"invocations", "1"}},
                         .exchange_activity = {{ProfileActivityKind::Send, 3, 10, 20, true},
                                               {ProfileActivityKind::Receive, 1, 12, 30, false},
                                               {ProfileActivityKind::PartnerBusy, 2, 40, 44, true}}}));
  // The checkpoint's source is its plain position in the work list, 3, and it has no reason entry.
  EXPECT_EQ(got.plan.steps[3],
            (ProfileStep{.index = 3,
                         .source = 3,
                         .depth = 0,
                         .work_kind = ProfileWorkKind::Sync,
                         .exchange_phase = 0,
                         .name = "operation.4",
                         .label = "diagnostic-checkpoint",
                         .metadata = {{"invocations", "1"}},
                         .exchange_activity = {}}));
  // Tile 1 has no activity of its own in phase 2, but a list for it.
  const Instrumented quiet = instrument(program, 1, {exchange(true)}, phases);
  EXPECT_TRUE(quiet.plan.steps[0].exchange_activity.empty());
}

TEST(ProfileInstrumentation, TilesWithoutWorkWaitThroughTileZerosPhases) {
  ProfileProgram p;
  // Six work items, of which a waiting tile sees four: the three phases and the checkpoint. The
  // kernel and the copy concern tile 0 alone and give no wait.
  const auto program = p.program({{p.phase(provenance(1, 1)), p.kernel(Spec{Spec::Gelu{}}, provenance(2, 2)),
                                   p.phase(provenance(std::nullopt, std::nullopt, lg::WorkReason::OperatorInputs)),
                                   p.copy(8), p.phase(provenance(3, 3)), p.checkpoint(5)}});
  // The program has one tile, so logical tile 7 has no work. Its plan must carry the position 1000
  // and not the 7.
  const Instrumented idle = instrument(program, 7, {exchange(false), exchange(false), exchange(false), checkpoint(5)},
                                       {}, 1000);
  EXPECT_EQ(idle.plan.tile, 1000u);
  ASSERT_EQ(idle.plan.steps.size(), 4u);
  // Idle steps name the operation being waited for, but have the reason InactiveTile and no count
  // of invocations.
  EXPECT_EQ(idle.plan.steps[0],
            (ProfileStep{.index = 0,
                         .source = 0x80000000,
                         .depth = 0,
                         .work_kind = ProfileWorkKind::Idle,
                         .exchange_phase = 0,
                         .name = "operation.1",
                         .label = "idle",
                         .metadata = {{"reason", "InactiveTile"}, {"value", "1"}},
                         .exchange_activity = {}}));
  // The low bits are the phase ids 1 and 2, not the positions 2 and 4 that these phases have in
  // tile 0's list.
  EXPECT_EQ(idle.plan.steps[1].source, 0x80000001u);
  EXPECT_EQ(idle.plan.steps[1].name, "");
  EXPECT_EQ(idle.plan.steps[1].metadata, (Metadata{{"reason", "InactiveTile"}}));
  EXPECT_EQ(idle.plan.steps[2].source, 0x80000002u);
  // The source is 3, the checkpoint's place among the waits, although tile 0 lists it at position
  // 5.
  EXPECT_EQ(idle.plan.steps[3],
            (ProfileStep{.index = 3,
                         .source = 3,
                         .depth = 0,
                         .work_kind = ProfileWorkKind::Idle,
                         .exchange_phase = 0,
                         .name = "operation.5",
                         .label = "diagnostic-checkpoint",
                         .metadata = {},
                         .exchange_activity = {}}));
  // Five counters: one before each wait, one after the last.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(samples_of(idle.program.steps[i]), (Samples{kBase + 4 * i, std::nullopt}));
  EXPECT_EQ(samples_of(idle.program.steps[3]), (Samples{kBase + 12, kBase + 16}));

  // A repeat is one wait, its body never entered.
  ProfileProgram r;
  // The three iterations do not matter to the waiting tile: it gets one step with two counters and
  // no remainder step. Name and value come from the repeat, operation 6 and value 2, not from the
  // phase in its body.
  const auto repeated = r.program({{r.repeat({r.phase(provenance(1, 1))}, 3, provenance(6, 2, lg::WorkReason::Repeat))}});
  const Instrumented wait = instrument(repeated, 1, {repeat({exchange(false)}, 3)});
  ASSERT_EQ(wait.plan.steps.size(), 1u);
  EXPECT_EQ(wait.plan.steps[0].label, "idle");
  EXPECT_EQ(wait.plan.steps[0].source, 0u);
  EXPECT_EQ(wait.plan.steps[0].name, "operation.6");
  EXPECT_EQ(wait.plan.steps[0].metadata, (Metadata{{"reason", "InactiveTile"}, {"value", "2"}}));
  EXPECT_EQ(samples_of(wait.program.steps[0]), (Samples{kBase, kBase + 4}));
  // Samples inside the body would write counters that the plan does not know.
  EXPECT_EQ(samples_of(std::get<zur_codegen::tile::RepeatStep>(wait.program.steps[0].value).body[0]), none());
}

TEST(ProfileInstrumentation, AnEmptyProgramHasNoSamplesAndNoSteps) {
  ProfileProgram p;
  // Tile 0 is the empty one, because tiles without work follow its list. Tile 1's kernel must not
  // give tile 2 anything to wait for.
  const auto program = p.program({{}, {p.kernel(Spec{Spec::Gelu{}}, provenance(1, 1))}});
  const Instrumented empty = instrument(program, 0, {});
  EXPECT_TRUE(empty.plan.steps.empty());
  EXPECT_TRUE(empty.program.steps.empty());
  // Tile 0 lists nothing to wait through either.
  EXPECT_TRUE(instrument(program, 2, {}).plan.steps.empty());
}

TEST(ProfileInstrumentation, RefusesProgramsThatDoNotMatchTheirWork) {
  ProfileProgram p;
  const auto why = provenance(1, 1);
  // The runs on tile 0 differ from their neighbours in kernel or provenance, so they stay four
  // steps and need five counters. The other tiles offer one repeat, one exchange and one kernel to
  // be mismatched.
  const auto program = p.program({
      {p.kernel(Spec{Spec::Gelu{}}, why), p.kernel(Spec{Spec::Add{}}, why), p.kernel(Spec{Spec::Gelu{}}, provenance(2, 2)),
       p.kernel(Spec{Spec::Add{}}, provenance(2, 2))},
      {p.repeat({p.kernel(Spec{Spec::Gelu{}}, why)}, 2, why)},
      {p.phase(why)},
      {p.kernel(Spec{Spec::Gelu{}}, why)},
  });
  ProfileProgram q;
  // A tile without work waits twice here, for the phase and for the checkpoint; the kernel between
  // them is skipped.
  const auto waits = q.program({{q.phase(why), q.kernel(Spec{Spec::Gelu{}}, why), q.checkpoint(3)}});
  const std::vector<TileStep> four_calls = {compute("gelu"), compute("add"), compute("gelu"), compute("add")};
  namespace ex = zur_codegen::exchange;
  // The phase is lowered with lists for tiles 0 and 1 only, so tile 2, which runs the exchange in
  // the program above, has none.
  std::vector<ex::PhysicalExchangePhase> phase_zero(1);
  phase_zero[0].phase = lg::ExchangePhaseId{0};
  phase_zero[0].activities.resize(2);
  struct Case {
    const char* name;
    const zur_codegen::low::LowProgram* program;
    std::uint16_t tile;
    std::vector<TileStep> steps;
    std::uint32_t base;
    std::vector<ex::PhysicalExchangePhase> phases;
    PackageBuildError error;
  };
  const PackageBuildError mismatch = PackageBuildError::invalid("tile profile work kind does not match finalized step");
  const PackageBuildError executable = PackageBuildError::invalid("inactive tile contains executable work");
  // In the first case counters 0 to 3 still fit, the last at 0xFFFFFFFC, and the fifth would lie
  // at 0xFFFFFFF0 + 16 = 0x100000000. The cases with tile 9 use a tile beyond the program's single
  // one, so they are checked against tile 0's waits.
  const std::vector<Case> cases = {
      {"the fifth counter past the address space", &program, 0, four_calls, 0xFFFFFFF0, {},
       PackageBuildError::invalid("profile address overflow")},
      {"fewer steps than work", &program, 0, {compute("gelu")}, kBase, {},
       PackageBuildError::invalid("tile profile work does not match finalized steps")},
      {"a repeat body of another length", &program, 1, {repeat({compute("gelu"), compute("gelu")}, 2)}, kBase, {},
       PackageBuildError::invalid("repeat profile work does not match finalized steps")},
      {"a kernel run as an exchange", &program, 3, {exchange(true)}, kBase, {}, mismatch},
      {"a repeat run as a call", &program, 1, {compute("gelu")}, kBase, {}, mismatch},
      {"an exchange run as a call", &program, 2, {compute("gelu")}, kBase, phase_zero, mismatch},
      {"an active exchange of an unlowered phase", &program, 2, {exchange(true)}, kBase, {},
       PackageBuildError::invalid("profile exchange phase is missing")},
      {"a phase without the tile's activity list", &program, 2, {exchange(true)}, kBase, phase_zero,
       PackageBuildError::invalid("profile exchange tile is missing")},
      {"a tile without work running more than tile 0 waits through", &waits, 9,
       {exchange(false), checkpoint(3), exchange(false)}, kBase, {},
       PackageBuildError::invalid("inactive tile profile does not match finalized steps")},
      {"a tile without work calling where tile 0 exchanges", &waits, 9, {compute("gelu"), checkpoint(3)}, kBase, {},
       executable},
      {"a tile without work exchanging where tile 0 checks", &waits, 9, {exchange(false), exchange(false)}, kBase, {},
       executable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own copy of the steps, since instrumentation writes into the tile
    // program. The call is made directly because the instrument helper expects success.
    TileProgram tile_program{c.steps, c.tile};
    auto plan =
        zur_codegen::package::profile::instrument_profile(*c.program, c.phases, c.tile, 0, tile_program, c.base);
    ASSERT_FALSE(plan.has_value());
    // Compares the whole error, so a case refused for another reason than the intended one fails.
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(ProfileInstrumentation, SampleAddressesStayWithin30BitCountersAnd32BitAddresses) {
  using zur_codegen::package::profile::profile_sample_address;
  const PackageBuildError overflow = PackageBuildError::invalid("profile address overflow");
  struct Case {
    std::uint32_t base;
    std::uint64_t counter;
    std::expected<std::uint32_t, PackageBuildError> want;
  };
  // The largest counter number is 0x3FFFFFFF, whose byte offset 0xFFFFFFFC is the last that fits;
  // 0x40000000 x 4 is already 2^32. A large base lowers that limit: from 0xFFFFFFF0 counter 3 fits
  // and counter 4 does not. A counter number beyond 32 bits gives the conversion error instead of
  // the overflow error.
  const std::vector<Case> cases = {
      {0x80000, 3, 0x8000C},
      {0, 0x3FFFFFFF, 0xFFFFFFFC},
      {0, 0x40000000, std::unexpected(overflow)},
      {0xFFFFFFF0, 3, 0xFFFFFFFC},
      {0xFFFFFFF0, 4, std::unexpected(overflow)},
      {0, 0x100000000, std::unexpected(PackageBuildError(zur_codegen::package::IntegerConversionError{}))},
  };
  for (const Case& c : cases) EXPECT_EQ(profile_sample_address(c.base, c.counter), c.want) << c.counter;
}

TEST(ProfileBinding, OneSliceOfCountersPerTileWithSteps) {
  ProfileProgram p;
  // Logical tile 0 has three steps: the phase and two kernel runs that differ in kernel. Logical
  // tile 1 is active but has nothing to do.
  const auto program = p.program({
      {p.phase(provenance(1, 1)), p.kernel(Spec{Spec::Gelu{}}, provenance(2, 2)),
       p.kernel(Spec{Spec::Add{}}, provenance(2, 2))},
      {},
  });
  // Physical tiles 0..3 run logical 0, a tile without work, logical 1 (no
  // steps) and another tile without work (one wait, through phase 0).
  const std::vector<std::uint16_t> tiles = {0, 2, 1, 3};
  const auto binding = zur_codegen::package::profile::profile_binding(program, tiles, 0x90000);
  ASSERT_TRUE(binding.has_value()) << binding.error().message();
  // Tile 0 needs 3 + 1 counters, 16 bytes, and each waiting tile 1 + 1, 8 bytes. That makes 4 + 2
  // + 2 = 8 counters in the shape. Physical tile 2 has no steps and gets no slice, and the next
  // slice follows at offset 24 without a gap.
  EXPECT_EQ(*binding, (zur_package::Binding{"profile.cycles",
                                            "u32",
                                            {8},
                                            {{0, 0x90000, 0, 16}, {1, 0x90000, 16, 8}, {3, 0x90000, 24, 8}}}));
  ProfileProgram none;
  // One active tile with an empty list leaves nothing to measure or to wait for. The binding is
  // still returned, with a shape of 0 and no slices.
  const auto empty = zur_codegen::package::profile::profile_binding(none.program({{}}), tiles, 0x90000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (zur_package::Binding{"profile.cycles", "u32", {0}, {}}));
}

}  // namespace
