/*
 * Walks the operation list front to back and turns each step into block operations, where a step
 * is either a run of at least two sums or copies, or one operation. Batches work in two phases:
 * every member is prepared into one shared batch object, which is then moved into a single append
 * call. A single copy or sum takes the same two phases with a batch of one. All paths append to
 * the same operation vector and to the builder, so steps must run in list order, and the first
 * failure ends the walk.
 */
#include "zur-codegen/low/expand/build_region.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/low/expand/build_conversion.hpp"
#include "zur-codegen/low/expand/build_primitive.hpp"
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"
#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"
#include "zur-codegen/low/expand/operation_provenance.hpp"
#include "zur-codegen/low/expand/reduce/append_sum_batch.hpp"
#include "zur-codegen/low/expand/reduce/prepare_sum.hpp"
#include "zur-codegen/low/expand/repeat/build_repeat.hpp"
#include "zur-codegen/mid/copy.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::expand {
namespace {

constexpr std::string_view kTarget = "zur_codegen::low::expand";

using Operations = std::vector<graph::BlockOperation>;
using Step = std::expected<void, ExpansionError>;

// The error is logged as it is passed in, so a caller that wants the step named in it must run
// at_operation first.
void report_failure(std::size_t index, const mid::MidOperation& operation, const ExpansionError& error) {
  namespace log = zur_common::log;
  // Leaving here keeps the field vector from being built when debug logging is off.
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::vector<log::Field> fields{log::field("operation", index), log::field("source", operation.source),
                                 log::field("kind", operation.kind)};
  // The kind is a variant, so at most one of this block and the next adds a field; a primitive or
  // a repeat is described by the kind field alone.
  if (const auto* op = std::get_if<mid::OperatorOperation>(&operation.kind.value)) {
    fields.push_back(log::field("plan", op->plan));
  }
  if (const auto* plan = std::get_if<mid::op::ConversionPlan>(&operation.kind.value)) {
    fields.push_back(log::field("conversion", *plan));
  }
  fields.push_back(log::field("inputs", operation.inputs));
  fields.push_back(log::field("results", operation.results));
  fields.push_back(log::field("error", error));
  log::emit(log::Level::Debug, kTarget, "failed to lower mid operation to tile work", fields);
}

// An operator-plan failure that does not name its step yet names
// `operation`: its graph operation and its first result.
ExpansionError at_operation(ExpansionError error, const mid::MidOperation& operation) {
  auto* plan = std::get_if<ExpansionError::InvalidOperatorPlan>(&error.value);
  // An error that already names an operation or a value keeps it, so the innermost step that
  // labelled it wins and a second call changes nothing. Errors of other kinds pass through as they
  // are.
  if (plan == nullptr || plan->operation || plan->value) return error;
  plan->operation = operation.source;
  if (!operation.results.empty()) plan->value = operation.results.front();
  return error;
}

// The batch's graph operation when all its operations share one (or none).
std::optional<zur_codegen::graph::OperationId> common_source(std::span<const mid::MidOperation> batch) {
  // Reads the front element, so the batch must not be empty; copy_batch is entered with at least
  // two. Sources 4, 4, 4 give 4, while 4, 4, 7 or 4 and none give no source.
  const auto differs = [&](const mid::MidOperation& operation) { return operation.source != batch.front().source; };
  return std::ranges::any_of(batch, differs) ? std::nullopt : batch.front().source;
}

// Preparation failures of a batch return plainly; only the emission is
// reported, under the batch's first index.
Step copy_batch(TileGraphBuilder& builder, std::size_t index, std::span<const mid::MidOperation> batch,
                Operations& operations) {
  // Collects the transfers of all copies, so that the append call below sees the whole run at
  // once. Preparation also receives the operation list, which is why it has to go through the
  // batch in order.
  conversion::MaterializationBatch materialization;
  for (const mid::MidOperation& operation : batch) {
    const auto* copy = mid::copy_of(operation);
    ZUR_ASSERT(copy != nullptr, "copy batch holds an operation that is not a copy");
    if (auto prepared = materialize::prepare_copy_tensor(builder, operation, copy->mapping, copy->reuse_local,
                                                         materialization, operations);
        !prepared) {
      return std::unexpected(at_operation(std::move(prepared).error(), operation));
    }
  }
  // One provenance covers the whole batch: the reason comes from the first copy alone, even when
  // the sources differ and the operation is therefore left empty.
  const graph::WorkProvenance provenance{common_source(batch), std::nullopt,
                                         operation_provenance(batch.front()).reason};
  Step appended = conversion::append_materialization(builder, std::move(materialization), provenance, operations);
  if (!appended) report_failure(index, batch.front(), appended.error());
  return appended;
}

Step sum_batch(TileGraphBuilder& builder, std::size_t index, std::span<const mid::MidOperation> batch,
               Operations& operations) {
  // Filled by every prepare call before anything is emitted; unlike for copies, preparing a sum
  // gets no access to the operation list.
  reduce::SumBatch sums;
  for (const mid::MidOperation& operation : batch) {
    const auto* sum = mid::primitive_of<mid::primitive::Primitive::Sum>(operation);
    ZUR_ASSERT(sum != nullptr, "sum batch holds an operation that is not a sum");
    if (auto prepared = reduce::prepare_sum(builder, operation, sum->axis, sum->staging, sums); !prepared) {
      return std::unexpected(at_operation(std::move(prepared).error(), operation));
    }
  }
  // The two empty arguments are the places where single_primitive passes the graph operation and
  // first result of its one sum; a batch names neither, even if its sums share a source.
  Step appended = reduce::append_sum_batch(builder, std::move(sums), std::nullopt, std::nullopt, operations);
  if (!appended) report_failure(index, batch.front(), appended.error());
  return appended;
}

// Returns errors unlabelled and unlogged; build_region does both for everything that comes through
// single.
Step single_primitive(TileGraphBuilder& builder, const mid::MidOperation& operation,
                      const mid::primitive::Primitive& primitive, Operations& operations) {
  // Guards against an operation without results, for which front() would be undefined.
  const std::optional<mid::MidValueId> first_result =
      operation.results.empty() ? std::nullopt : std::optional(operation.results.front());
  if (const auto* copy = std::get_if<mid::primitive::Primitive::Copy>(&primitive.value)) {
    conversion::MaterializationBatch batch;
    if (auto prepared =
            materialize::prepare_copy_tensor(builder, operation, copy->mapping, copy->reuse_local, batch, operations);
        !prepared) {
      return prepared;
    }
    return conversion::append_materialization(builder, std::move(batch), operation_provenance(operation), operations);
  }
  if (const auto* sum = std::get_if<mid::primitive::Primitive::Sum>(&primitive.value)) {
    reduce::SumBatch batch;
    if (auto prepared = reduce::prepare_sum(builder, operation, sum->axis, sum->staging, batch); !prepared) {
      return prepared;
    }
    return reduce::append_sum_batch(builder, std::move(batch), operation.source, first_result, operations);
  }
  // Copy and Sum have returned by now, so std::get expects Compute and throws for anything else. A
  // new primitive alternative needs its own branch above.
  return build_primitive(builder, operation, std::get<mid::primitive::Primitive::Compute>(primitive.value),
                         operations);
}

Step single(TileGraphBuilder& builder, const mid::MidOperation& operation, Operations& operations) {
  const auto& kind = operation.kind.value;
  if (std::holds_alternative<mid::OperatorOperation>(kind)) {
    // The error is left blank on purpose for at_operation, which fills in the source and the first
    // result once build_region receives it.
    return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
  }
  if (std::holds_alternative<mid::MidRepeat>(kind)) return repeat::build_repeat(builder, operation, operations);
  if (const auto* primitive = std::get_if<mid::primitive::Primitive>(&kind)) {
    return single_primitive(builder, operation, *primitive, operations);
  }
  // The last alternative is taken without a test, so a new operation kind must be handled before
  // this line or std::get throws.
  return build_conversion(builder, operation, std::get<mid::op::ConversionPlan>(kind), operations);
}

// Whether the step starting at `first` ends its graph operation's run.
bool ends_graph_operation(std::span<const mid::MidOperation> all, std::size_t first, std::size_t next) {
  // Only the first operation of the step is compared with the one after it. With sources 4, 4, 7
  // and steps of one, the step at 0 gives false and the step at 1 gives true.
  const auto& source = all[first].source;
  // Work without a source gets no checkpoint, which also lets build_region dereference the source
  // after a true answer.
  if (!source) return false;
  return next == all.size() || !all[next].source || all[next].source != source;
}

}  // namespace

std::expected<graph::BlockRegion, ExpansionError> build_region(TileGraphBuilder& builder,
                                                               std::span<const mid::MidOperation> operations,
                                                               bool checkpoints) {
  graph::BlockRegion region;
  std::uint8_t parity = 0;
  std::size_t i = 0;
  while (i < operations.size()) {
    const auto started = std::chrono::steady_clock::now();
    const auto rest = operations.subspan(i);
    // Both prefixes are measured afresh on what remains, so a run cut short by one operation can
    // resume right after it.
    const std::size_t copies = mid::copy::independent_copy_prefix(rest, checkpoints, builder.storage_groups);
    const std::size_t sums = mid::copy::independent_sum_prefix(rest, checkpoints, builder.storage_groups);
    // The floor of 1 keeps the loop moving when neither prefix finds anything. The maximum equals
    // the length handled below only while at most one prefix reaches 2: sums 3 and copies 0
    // advance by 3.
    const std::size_t step = std::max<std::size_t>(std::max(copies, sums), 1);

    Step done;
    // A run of one goes to single instead, where its preparation failures are logged too.
    if (sums >= 2) {
      done = sum_batch(builder, i, rest.first(sums), region.operations);
    } else if (copies >= 2) {
      done = copy_batch(builder, i, rest.first(copies), region.operations);
    } else {
      done = single(builder, operations[i], region.operations);
      if (!done) {
        // Labelled before logging, so the record and the returned error name the same step. The
        // batch functions do their own labelling and logging, hence no such block in their
        // branches.
        done = std::unexpected(at_operation(std::move(done).error(), operations[i]));
        report_failure(i, operations[i], done.error());
      }
    }
    if (!done) return std::unexpected(std::move(done).error());

    const std::size_t next = i + step;
    if (checkpoints && ends_graph_operation(operations, i, next)) {
      region.operations.push_back(graph::BlockOperation{graph::BlockOperation::Checkpoint{parity, *operations[i].source}});
      // Flips only when a checkpoint was pushed, so the checkpoints of a region read 0, 1, 0, 1
      // however many steps lie between them. Each call starts again at 0.
      parity ^= 1;
    }
    // Covers the prefix scans as well as the expansion, and is cut to whole milliseconds, so a
    // shorter step shows 0.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ZUR_LOG(Debug, kTarget, "lowered mid operation to tile work", zur_common::log::field("operation", i),
            zur_common::log::field("source", operations[i].source),
            zur_common::log::field("elapsed_ms", static_cast<std::uint64_t>(elapsed.count())),
            zur_common::log::field("shards", builder.values.size()),
            zur_common::log::field("exchange_phases", builder.exchange_phases.size()));
    i = next;
  }
  return region;
}

}  // namespace zur_codegen::low::expand
