// The storage initialisation passes on hand-built projected programs: which
// padding clears each pass deletes, what it leaves alone, the load-time flag
// and the events both passes log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/initialization/omit_unread_fp8_input_padding.hpp"
#include "zur-codegen/low/initialization/repeat_bound_storage.hpp"
#include "zur-codegen/low/initialization/reuse_finite_padding.hpp"
#include "zur-codegen/low/initialization/storage_root.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace low_initialization_test {

namespace {

using namespace storage_test;
namespace lg = zur_codegen::low::graph;
namespace init = zur_codegen::low::initialization;
using zur_codegen::graph::GraphInputKind;
using zur_codegen::low::LowProgram;
using zur_codegen::low::RepeatRun;
using zur_codegen::low::TileWork;
using zur_codegen::low::TileWorkList;
using zur_codegen::mid::op::TileKernelSpec;

// The choice of format affects more than size: a single FP8 or F32 shard anywhere in the graph
// makes reuse_finite_padding skip the program without logging, which decides the events a case
// expects.
const TensorFormat kF16 = format(f16(), row_major());
const TensorFormat kFp8AmpLeft = format(f8(-1), amp(AmpOrder::Left));
const TensorFormat kFp8Rows = format(f8(), row_major());
const TensorFormat kF32 = format(f32(), row_major());

// Extents [0, logical) padded to `physical`, per axis.
Extents padded(std::vector<std::pair<std::uint32_t, std::uint32_t>> axes) {
  Extents out;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // Each pair is the logical end, then the physical end: {16, 20} holds data in elements 0 to 15
    // and padding in 16 to 19.
    out.push_back(ShardExtent{static_cast<std::uint16_t>(i), 0, axes[i].first, axes[i].second});
  }
  return out;
}

// A one-tile program built item by item: shards, kernel runs appended to the
// tile's list (or to the body of its one repeat run), exchanges, copies,
// program inputs and outputs.
class ProgramBuilder {
 public:
  ProgramBuilder() {
    graph_.tile_count = 1;
    // The one mid-level value that program inputs and outputs name.
    graph_.mid_values.emplace_back();
  }

  lg::BlockValueId shard(const TensorFormat& format, Extents extents,
                         lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}}) {
    // The id is the position the value is about to take, so ids run 0, 1, 2 in call order. The
    // case with storage created later depends on that order.
    const lg::BlockValueId id{static_cast<std::uint32_t>(graph_.values.size())};
    std::vector<std::uint32_t> shape;
    // The shape uses physical ends, so padding takes up bytes: a [4, 16] shard padded to 20
    // columns has shape [4, 20] and F16 rows of 40 bytes.
    for (const ShardExtent& extent : extents) shape.push_back(extent.physical_end);
    // The value is built in full before push_back can move the vector's storage. alias_of relies
    // on this, because the format it passes lives inside that same vector.
    graph_.values.push_back(lg::BlockValue{TensorType{zur_codegen::graph::TensorShape(std::move(shape)), format},
                                           std::move(extents), std::move(definition), id, 0});
    return id;
  }
  lg::BlockValueId f16(Extents extents) { return shard(kF16, std::move(extents)); }
  // The alias gets an id of its own with the target's format and extents; only its definition ties
  // it to the target's storage.
  lg::BlockValueId alias_of(lg::BlockValueId target) {
    const lg::BlockValue& value = graph_.values[target.index];
    return shard(value.tensor_type.format, value.extents, {lg::ShardDefinition::WritableAlias{target}});
  }

  // The view takes the shard's extents unchanged, padding included, so a copy of this view in an
  // exchange or kernel covers the padded region too.
  lg::ShardView whole(lg::BlockValueId shard) const { return lg::ShardView{shard, graph_.values[shard.index].extents}; }

  // Stores the run in the graph and appends an item naming it to the current list. The returned
  // run index is what a case puts in its set of deleted clears. Of the kernel's requirements only
  // the output format is filled in.
  std::uint32_t kernel(TileKernelSpec spec, const TensorFormat& output_format,
                       std::vector<std::vector<lg::ShardView>> operands, lg::ShardView output) {
    lg::KernelRunMetadata metadata;
    metadata.kernel = std::move(spec);
    metadata.requirements.output.format = output_format;
    lg::KernelRun run;
    run.metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
    for (auto& views : operands) run.operands.push_back(lg::KernelOperand{std::move(views)});
    run.output = std::move(output);
    graph_.kernel_runs.push_back(std::move(run));
    const auto index = static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1);
    list().push_back(TileWork{TileWork::Kernel{index}});
    return index;
  }
  std::uint32_t cast(lg::BlockValueId input, lg::BlockValueId output) {
    // The qualified name is needed because the member f16, which creates a shard, hides the
    // precision function of the same name.
    return kernel({TileKernelSpec::Cast{storage_test::f16(), f8(-1)}}, kFp8AmpLeft, {{whole(input)}}, whole(output));
  }
  // The output format is not derived from the output shard: a caller that writes an F16 shard has
  // to pass kF16 as well, or the run would claim an FP8 result.
  std::uint32_t gelu(lg::ShardView input, lg::BlockValueId output, const TensorFormat& output_format = kFp8Rows) {
    return kernel({TileKernelSpec::Gelu{}}, output_format, {{std::move(input)}}, whole(output));
  }
  std::uint32_t gemm(lg::BlockValueId left, lg::BlockValueId right, lg::BlockValueId output) {
    return kernel({TileKernelSpec::Gemm{storage_test::f16()}}, kF16, {{whole(left)}, {whole(right)}}, whole(output));
  }
  // A clear has no operands; the cleared shard appears only as the run's output. `offset` and
  // `bytes` count bytes in the shard's physical storage. `padding_only` marks the clear as one the
  // passes may delete.
  std::uint32_t clear(lg::BlockValueId target, std::uint32_t offset, std::uint32_t bytes, bool padding_only = true) {
    const TensorFormat target_format = graph_.values[target.index].tensor_type.format;
    return kernel({TileKernelSpec::FillZero{offset, bytes, padding_only}}, target_format, {}, whole(target));
  }

  void exchange(lg::BlockValueId source, lg::BlockValueId destination) {
    // The phase id has to equal the phase's position, so it is taken before the push_back.
    const lg::ExchangePhaseId id{static_cast<std::uint32_t>(graph_.exchange_phases.size())};
    graph_.exchange_phases.push_back(lg::ExchangePhase{
        {lg::LogicalExchange{whole(source), {whole(destination)}, zur_codegen::low::copy::CopyOrder::Semantic}},
        lg::WorkProvenance{},
        id});
    list().push_back(TileWork{TileWork::Exchange{id}});
  }
  void copy(lg::BlockValueId source, lg::BlockValueId destination) {
    zur_codegen::low::copy::CopyOperation<lg::BlockValueId> op{};
    op.source = source;
    op.destination = destination;
    graph_.copies.push_back(op);
    // The copy is already stored at this point, hence the size minus one.
    list().push_back(TileWork{TileWork::Copy{lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)}}});
  }
  void input(lg::BlockValueId shard, GraphInputKind kind) {
    graph_.inputs.push_back(lg::ProgramInput{"in", zur_codegen::mid::MidValueId{0}, kind, {shard}});
  }
  void output(lg::BlockValueId shard) {
    graph_.outputs.push_back(lg::ValueBlocks{{shard}, zur_codegen::mid::MidValueId{0}});
  }

  // Items after this go into the body of the tile's repeat run.
  void enter_repeat() {
    // Call this at most once. The item below names run 0, and nothing switches later items back to
    // the tile's own list.
    runs_.push_back(RepeatRun{});
    runs_.back().body.tile = 0;
    runs_.back().count = 2;
    work_.push_back(TileWork{TileWork::Repeat{0}});
    in_repeat_ = true;
  }
  // Throws unless enter_repeat has been called, so bindings can only be set after it.
  RepeatRun& repeat_run() { return runs_.at(0); }

  // Copies the graph and the lists on each call, so two calls give independent programs. The tests
  // use this to hand one copy to the passes and keep the other as the expected result. The
  // load-time flag starts out false.
  LowProgram build() const {
    return LowProgram{std::make_shared<const lg::TileGraph>(graph_), {TileWorkList{work_, 0}}, runs_, false};
  }

 private:
  std::vector<TileWork>& list() { return in_repeat_ ? runs_.back().body.work : work_; }

  lg::TileGraph graph_;
  std::vector<TileWork> work_;
  std::vector<RepeatRun> runs_;
  bool in_repeat_ = false;
};

// The events of target zur_codegen::low::initialization that `run` logs, as
// "LEVEL target: message fields" without the timestamp.
std::vector<std::string> events_of(const std::function<void()>& run) {
  // The filter turns every other target off, so unrelated log lines cannot disturb the exact
  // comparison of events.
  return zur_common::testing::logged_events("off,zur_codegen::low::initialization=trace", run);
}

// The tests compare this text verbatim, so rewording the log message means changing it here too.
std::string fp8_event(int removed) {
  return "INFO zur_codegen::low::initialization: eliminated unread FP8 cast input padding clears removed=" +
         std::to_string(removed);
}
std::string finite_event(int removed) {
  return "INFO zur_codegen::low::initialization: eliminated finite GEMM padding clears using load-time SRAM "
         "initialization removed=" +
         std::to_string(removed);
}

// `program` with the kernel items of `runs` deleted from every list.
LowProgram without(LowProgram program, const std::set<std::uint32_t>& runs) {
  // Drops only items that name a listed run; exchanges, copies and repeats stay, in order. The
  // runs themselves stay in the graph, so the indices held by the remaining items are still valid.
  const auto strip = [&](TileWorkList& list) {
    std::erase_if(list.work, [&](const TileWork& item) {
      const auto* kernel = std::get_if<TileWork::Kernel>(&item.value);
      return kernel != nullptr && runs.contains(kernel->run);
    });
  };
  for (TileWorkList& list : program.tiles) strip(list);
  // Repeat bodies are separate lists that the tile lists refer to by index, so they need their own
  // walk.
  for (RepeatRun& run : program.repeat_runs) strip(run.body);
  return program;
}

// One program with its expected outcome. `build` fills the builder and returns the run indices of
// the clears that should disappear; an empty set means the program must come out unchanged.
struct Case {
  const char* name;
  // Builds the program; returns the clears both passes should delete.
  std::function<std::set<std::uint32_t>(ProgramBuilder&)> build;
  // In pass order, FP8 first. The second event is missing, not zero, when the finite pass skips
  // the program, as it does in each case that has an FP8 shard.
  std::vector<std::string> events;
  bool load_time_initialization;
};

// An F16 row-major [4, 16] shard whose rows are padded to 20 elements.
Extents padded_rows() { return padded({{4, 4}, {16, 20}}); }

TEST(InitializationPasses, DeleteOnlyClearsNoKernelNeeds) {
  // Most cases clear bytes 32 to 39 of a padded_rows shard. Its rows are 20 elements of 2 bytes,
  // or 40 bytes, and the data ends at 16 * 2 = 32, so that clear covers exactly the padding of the
  // first row.
  const Case cases[] = {
      {"no clears: nothing changes, both passes report 0",
       [](ProgramBuilder& p) {
         // Both shards are F16, so the finite pass does not skip the program and logs a count of
         // zero.
         const auto x = p.f16(padded_rows());
         p.gelu(p.whole(x), p.f16(padded_rows()), kF16);
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0), finite_event(0)},
       false},
      {"a received shard read only by an FP8 cast loses its clear",
       [](ProgramBuilder& p) {
         // Here x is the destination of an exchange. Being written that way does not keep the
         // clear; being the source does, as a later case shows.
         const auto x = p.f16(padded_rows());
         p.exchange(p.f16(padded_rows()), x);
         const auto cleared = p.clear(x, 32, 8);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(1)},
       false},
      {"a clear through a writable alias of the cast operand",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         // The clear names the alias while the cast names x. They match only when both are
         // resolved to the same storage root.
         const auto cleared = p.clear(p.alias_of(x), 32, 8);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(1)},
       false},
      {"the cast operand that is also an exchange source keeps its clear",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         p.clear(x, 32, 8);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         // The exchange sends the whole view, padding included, so the cleared bytes reach another
         // shard and no longer matter to the cast alone.
         p.exchange(x, p.f16(padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"the cast operand that is also a copy source keeps its clear",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         p.clear(x, 32, 8);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         // Same rule as for the exchange: the copy is a second reader of x besides the cast.
         p.copy(x, p.f16(padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"the cast operand that a repeat binds keeps its clear",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         p.clear(x, 32, 8);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         p.enter_repeat();
         // The repeat body is empty, so the binding alone has to keep the clear.
         p.repeat_run().invariant = {lg::RepeatInvariant{x, p.alias_of(x)}};
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"the cast operand that is a program output keeps its clear",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         p.clear(x, 32, 8);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         // An output adds no work item. The pass can learn of this use only from the graph's
         // output list, not from the tile's work.
         p.output(x);
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"a whole-shard GELU writing FP8 reads no padding",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         const auto cleared = p.clear(x, 32, 8);
         // The FP8 output and the whole view are both needed: the next two cases change one of
         // them each and keep the clear.
         p.gelu(p.whole(x), p.shard(kFp8Rows, padded_rows()));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(1)},
       false},
      {"a partial GELU view keeps the clear",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         p.clear(x, 32, 8);
         // The view covers rows 0 and 1 of the shard's four, with the padded columns still
         // included.
         p.gelu(lg::ShardView{x, padded({{2, 2}, {16, 20}})}, p.shard(kFp8Rows, padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"a GELU writing F16 reads the padding",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         p.clear(x, 32, 8);
         // The only change from the whole-shard FP8 case is the F16 output. With no FP8 shard
         // left, the finite pass runs as well, but there is no GEMM whose clear it could remove.
         p.gelu(p.whole(x), p.f16(padded_rows()), kF16);
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0), finite_event(0)},
       false},
      {"a GELU with padded columns keeps the clear",
       [](ProgramBuilder& p) {
         // Axis 0 is padded from 3 to 4 here. The clear still covers only the first row's padding,
         // so it is the shape of the operand, not the cleared range, that keeps it.
         const auto x = p.f16(padded({{3, 4}, {16, 20}}));
         p.clear(x, 32, 8);
         p.gelu(p.whole(x), p.shard(kFp8Rows, padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"rows not a multiple of four elements keep the clear",
       [](ProgramBuilder& p) {
         // The data ends at 14 * 2 = 28 bytes and the padding is 6 * 2 = 12 bytes. Since 14 is not
         // divisible by 4, the clear has to stay.
         const auto x = p.f16(padded({{4, 4}, {14, 20}}));
         p.clear(x, 28, 12);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"a cast operand with columns padded below 65,536 loses its clear",
       [](ProgramBuilder& p) {
         // Rows are 16 * 2 = 32 bytes without row padding, so data ends at 3 * 32 = 96 and the
         // clear covers row 3, the first padded one. Unlike the GELU, the cast accepts padding on
         // axis 0, and 65,535 is the largest extent that still passes.
         const auto x = p.f16(padded({{3, 65535}, {16, 16}}));
         const auto cleared = p.clear(x, 96, 32);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(1)},
       false},
      {"a cast operand with columns padded to 65,536 keeps its clear",
       [](ProgramBuilder& p) {
         // One more than the case above, so the pair pins the limit from both sides: a pass
         // comparing with the wrong strictness fails one of them.
         const auto x = p.f16(padded({{3, 65536}, {16, 16}}));
         p.clear(x, 96, 32);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"a cast operand with a padded leading axis keeps its clear",
       [](ProgramBuilder& p) {
         // Each slice along the leading axis is 4 * 16 * 2 = 128 bytes. The clear covers bytes 128
         // to 255, which is the whole second slice and consists of padding only.
         const auto x = p.f16(padded({{1, 2}, {4, 4}, {16, 16}}));
         p.clear(x, 128, 128);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
      {"clears in repeat bodies are deleted too",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         // The cast sits in the tile's own list and the clear in the repeat body, so uses have to
         // be gathered over both lists before anything is deleted. The repeat does not bind x, so
         // the binding rule does not apply.
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         p.enter_repeat();
         const auto cleared = p.clear(x, 32, 8);
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(1)},
       false},
      {"a GEMM left operand over load-time parameter data loses its row padding clear",
       [](ProgramBuilder& p) {
         // Columns 16 to 19 of the left operand are padding and meet rows 16 to 19 of the right
         // one, also padding, in the product. A zero there cancels any finite left value but not
         // an infinity or NaN, which is why the left padding has to be finite.
         const auto left = p.f16(padded_rows());
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(right, GraphInputKind::Parameter);
         const auto cleared = p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(0), finite_event(1)},
       true},
      {"parameter data reached through a copy and an exchange still counts",
       [](ProgramBuilder& p) {
         // The ids run in the direction of the data: parameter 1, copied 2, right 3. The next case
         // reverses that.
         const auto left = p.f16(padded_rows());
         const auto parameter = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(parameter, GraphInputKind::Parameter);
         const auto copied = p.f16(padded({{16, 20}, {8, 8}}));
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         p.copy(parameter, copied);
         p.exchange(copied, right);
         const auto cleared = p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(0), finite_event(1)},
       true},
      // The chain runs against the id order of the storage it writes, so a
      // visit in that order takes one link of it: three visits are needed.
      {"parameter data reached through storage created later still counts",
       [](ProgramBuilder& p) {
         // The ids are parameter 1, right 2, relay 3 and copied 4, while data flows 1, 4, 3, 2.
         // Visiting by id, the first round settles only 4, the second 3 and the third 2, so
         // stopping after a fixed two rounds would miss the right operand.
         const auto left = p.f16(padded_rows());
         const auto parameter = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(parameter, GraphInputKind::Parameter);
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         const auto relay = p.f16(padded({{16, 20}, {8, 8}}));
         const auto copied = p.f16(padded({{16, 20}, {8, 8}}));
         p.copy(parameter, copied);
         p.exchange(copied, relay);
         p.copy(relay, right);
         const auto cleared = p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(0), finite_event(1)},
       true},
      {"a host input is not load-time data",
       [](ProgramBuilder& p) {
         const auto left = p.f16(padded_rows());
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         // Apart from the kind of this input, the program is the one whose clear is deleted above.
         p.input(right, GraphInputKind::Host);
         p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0), finite_event(0)},
       false},
      {"an overwritten parameter, and storage copied from it, are not load-time data",
       [](ProgramBuilder& p) {
         const auto left = p.f16(padded_rows());
         const auto parameter = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(parameter, GraphInputKind::Parameter);
         // The GELU writes into the parameter's own storage, so the copy that follows passes on
         // computed data. The two GEMMs then use the overwritten storage and its copy as right
         // operands.
         p.gelu(p.whole(left), parameter, kF16);
         const auto copied = p.f16(padded({{16, 20}, {8, 8}}));
         p.copy(parameter, copied);
         p.clear(left, 32, 8);
         p.gemm(left, parameter, p.f16(padded({{4, 4}, {8, 8}})));
         p.gemm(left, copied, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0), finite_event(0)},
       false},
      {"storage mixing parameter and host data is not load-time data",
       [](ProgramBuilder& p) {
         const auto left = p.f16(padded_rows());
         const auto parameter = p.f16(padded({{16, 20}, {8, 8}}));
         const auto host = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(parameter, GraphInputKind::Parameter);
         p.input(host, GraphInputKind::Host);
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         p.copy(parameter, right);
         // One source that is not load-time data is enough to rule the storage out, even though
         // the other copy into it comes from a parameter.
         p.copy(host, right);
         p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0), finite_event(0)},
       false},
      {"a clear of padded rows stays",
       [](ProgramBuilder& p) {
         const auto left = p.f16(padded({{3, 4}, {16, 20}}));
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(right, GraphInputKind::Parameter);
         const auto row_padding = p.clear(left, 32, 8);
         // Rows are 40 bytes, so row 3, which is all padding, starts at 3 * 40 = 120 and this
         // clear covers it whole. It stays while the row padding clear on the same shard goes, so
         // each clear is judged by its own range.
         p.clear(left, 120, 40);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{row_padding};
       },
       {fp8_event(0), finite_event(1)},
       true},
      {"a GEMM left operand that is also copied keeps its clear",
       [](ProgramBuilder& p) {
         const auto left = p.f16(padded_rows());
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(right, GraphInputKind::Parameter);
         p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         // The copy takes the padding along with the data, so the GEMM is no longer the only
         // reader of the left operand.
         p.copy(left, p.f16(padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0), finite_event(0)},
       false},
      {"a GEMM clear in a repeat body is deleted too",
       [](ProgramBuilder& p) {
         const auto left = p.f16(padded_rows());
         const auto right = p.f16(padded({{16, 20}, {8, 8}}));
         p.input(right, GraphInputKind::Parameter);
         // Clear and GEMM both go into the body, while the right operand is declared an input of
         // the program as a whole.
         p.enter_repeat();
         const auto cleared = p.clear(left, 32, 8);
         p.gemm(left, right, p.f16(padded({{4, 4}, {8, 8}})));
         return std::set<std::uint32_t>{cleared};
       },
       {fp8_event(0), finite_event(1)},
       true},
      {"clears that are not padding-only are never deleted",
       [](ProgramBuilder& p) {
         const auto x = p.f16(padded_rows());
         // The range is the same padding that other cases see deleted. Only the flag differs, so
         // the pass has to go by the flag and not work out from the bytes that they are padding.
         p.clear(x, 32, 8, false);
         p.cast(x, p.shard(kFp8AmpLeft, padded_rows()));
         return std::set<std::uint32_t>{};
       },
       {fp8_event(0)},
       false},
  };
  for (const Case& c : cases) {
    ProgramBuilder builder;
    // This has to run before build(), because it is what fills the builder.
    const std::set<std::uint32_t> deleted = c.build(builder);
    LowProgram program = builder.build();
    // Checks the fixture itself, so a badly built graph shows up here and not as a puzzling result
    // from a pass.
    EXPECT_EQ(lg::check_tile_graph(*program.graph), std::vector<std::string>{}) << c.name;
    // Built afresh from the same builder, so nothing the passes do to `program` can leak into the
    // expected result.
    const LowProgram expected = without(builder.build(), deleted);
    // Both passes run on the same program, FP8 first, so the finite pass sees the lists as the
    // first one left them.
    const std::vector<std::string> events = events_of([&] {
      init::omit_unread_fp8_input_padding(program);
      init::reuse_finite_padding(program);
    });
    EXPECT_EQ(program.tiles, expected.tiles) << c.name;
    EXPECT_EQ(program.repeat_runs, expected.repeat_runs) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    // The flag goes up only when the finite pass removed something; clears deleted by the FP8 pass
    // leave it false.
    EXPECT_EQ(program.load_time_initialization, c.load_time_initialization) << c.name;
  }
}

TEST(InitializationPasses, FiniteReuseSkipsProgramsWithOtherPrecisionsOrAttention) {
  // Each entry adds something unconnected to the GEMM, which shows that the check looks at the
  // whole program and not just at the operands involved.
  const std::vector<std::pair<const char*, std::function<void(ProgramBuilder&)>>> spoilers = {
      {"an F32 shard", [](ProgramBuilder& p) { p.shard(kF32, padded({{4, 4}})); }},
      {"an FP8 shard", [](ProgramBuilder& p) { p.shard(kFp8Rows, padded({{4, 4}})); }},
      {"an attention softmax run",
       [](ProgramBuilder& p) {
         // The shard is F16 like the rest, so the kernel kind alone has to make the pass skip.
         p.kernel({TileKernelSpec::AttentionSoftmax{}}, kF16, {}, p.whole(p.f16(padded({{4, 4}}))));
       }},
      {"an attention merge run",
       [](ProgramBuilder& p) {
         p.kernel({TileKernelSpec::AttentionMerge{}}, kF16, {}, p.whole(p.f16(padded({{4, 4}}))));
       }},
  };
  for (const auto& [name, spoil] : spoilers) {
    ProgramBuilder builder;
    // Without the spoiler this is the program from the table above whose clear is deleted and
    // whose flag is raised, so an unchanged result can only come from the spoiler.
    const auto left = builder.f16(padded_rows());
    const auto right = builder.f16(padded({{16, 20}, {8, 8}}));
    builder.input(right, GraphInputKind::Parameter);
    builder.clear(left, 32, 8);
    builder.gemm(left, right, builder.f16(padded({{4, 4}, {8, 8}})));
    spoil(builder);
    LowProgram program = builder.build();
    const LowProgram original = builder.build();
    const std::vector<std::string> events = events_of([&] { init::reuse_finite_padding(program); });
    EXPECT_EQ(program.tiles, original.tiles) << name;
    EXPECT_FALSE(program.load_time_initialization) << name;
    // A skipped program logs nothing at all, not even a count of zero.
    EXPECT_TRUE(events.empty()) << name;
  }
}

TEST(InitializationPasses, RepeatBoundStorageIsTheRootsOfEveryBinding) {
  ProgramBuilder builder;
  std::vector<lg::BlockValueId> s;
  // Nine shards: four for the carried binding, one for the invariant, three for the iterated one,
  // and s[8], which is bound only through its alias.
  for (int i = 0; i < 9; ++i) s.push_back(builder.f16(padded({{4, 4}})));
  const auto alias = builder.alias_of(s[8]);
  builder.enter_repeat();
  builder.repeat_run().carried = {lg::RepeatCarried{s[0], s[1], s[2], s[3]}};
  builder.repeat_run().invariant = {lg::RepeatInvariant{s[4], alias}};
  builder.repeat_run().iterated = {lg::RepeatIterated{{s[5], s[6]}, s[7], 8, 8}};
  builder.f16(padded({{4, 4}}));  // bound by nothing
  const LowProgram program = builder.build();
  // Exact equality checks both directions: every bound shard is present, s[8] stands in for its
  // alias, and neither the alias's own id nor the unbound shard appears.
  EXPECT_EQ(init::repeat_bound_storage(program), (std::set<lg::BlockValueId>(s.begin(), s.end())));
  EXPECT_EQ(init::storage_root(*program.graph, alias), s[8]);
}

}  // namespace

}  // namespace low_initialization_test
