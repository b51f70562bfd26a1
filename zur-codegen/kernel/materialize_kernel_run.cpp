/*
 * Resolves the views of a kernel run to tile addresses and packs them, with the planned symbol and
 * words, into a compute step. For each view the shard is looked up, its storage is walked into
 * byte spans, and the offset of the accepted span is added to the shard's base address. The build
 * plan is asked first, because the operand loop relies on its check. The blocked GEMM rule must
 * hold before the output may be addressed by its first span alone. Every helper hands its failure
 * up unchanged, so the first error ends the work.
 */
#include "zur-codegen/kernel/materialize_kernel_run.hpp"

#include <bit>
#include <limits>
#include <optional>
#include <variant>

#include "zur-codegen/low/call/gemm_rows.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::kernel {
namespace {

namespace layout = mid::layout;
using low::call::KernelAbiError;
using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::graph::KernelRun;
using low::graph::ShardView;
using storage::StorageError;
using storage::traversal::ByteTraversal;
using Error = KernelMaterializationError;

// Borrowed inputs of one materialisation.
struct Context {
  // Indexed by the `index` of a block value id, so the table must be ordered by id; `shard_of`
  // checks this for each entry it reads.
  std::span<const BlockValue> shards;
  const std::map<BlockValueId, std::uint32_t>& placed;
  const RepeatAddressMap& repeat;
};

// The shared refusal of `check_blocked_gemm_output`: its shape and range rules report the same
// error, so the result does not tell which rule was broken.
std::unexpected<Error> requirement_mismatch() {
  return std::unexpected(Error::abi(KernelAbiError{KernelAbiError::RequirementMismatch{}}));
}

// The shard a view names, which must carry its own id.
std::expected<const BlockValue*, Error> shard_of(const Context& context, BlockValueId id) {
  // Must come before the indexing. An index beyond the table counts as an unplaced shard, while a
  // wrong id at a valid index is a storage error.
  if (id.index >= context.shards.size()) return std::unexpected(Error::unplaced_shard(id.index));
  const BlockValue& shard = context.shards[id.index];
  if (shard.id != id) return std::unexpected(Error::storage(StorageError::wrong_shard()));
  return &shard;
}

// Lays the storage out from the shard's own format and extents and walks only the view's part of
// it. The callers add the resulting offsets to the shard's base.
std::expected<ByteTraversal, Error> physical_traversal(const BlockValue& shard, const ShardView& view) {
  auto traversal = storage::traversal::byte_traversal(
      storage::ShardStorage{shard.tensor_type.format, shard.extents}, view.extents, true);
  if (!traversal) return std::unexpected(Error::storage(traversal.error()));
  return std::move(*traversal);
}

// The single span of a traversal; several spans (or none) are a fragmented view.
std::expected<storage::ByteSpan, Error> single_span(const ByteTraversal& traversal, BlockValueId shard) {
  const auto summary = traversal.summary(std::numeric_limits<std::uint32_t>::max());
  if (summary && summary->spans == 1) return summary->first;
  // Only a regular traversal has a count worth reporting: three regular spans give 3, while a
  // missing summary or an irregular traversal gives 0.
  const std::size_t spans = summary && traversal.regular_span() ? summary->spans : 0;
  return std::unexpected(Error::fragmented_view(shard.index, spans));
}

// A repeat address wins over the placed one: inside the repeat the shard moves.
std::expected<tile::TileAddress, Error> base_of(const Context& context, BlockValueId shard) {
  if (auto it = context.repeat.find(shard); it != context.repeat.end()) return it->second;
  if (auto it = context.placed.find(shard); it != context.placed.end()) return tile::TileAddress::absolute(it->second);
  return std::unexpected(Error::unplaced_shard(shard.index));
}

// The address `bytes` past `address`, in the same form.
std::expected<tile::TileAddress, Error> advanced(tile::TileAddress address, std::uint32_t bytes) {
  // `address` is a copy, so writing through this pointer changes only the returned value. The held
  // alternative stays, which keeps a relative address relative. With an alternative other than
  // these two, std::get would throw.
  std::uint32_t* field = std::holds_alternative<tile::TileAddress::Absolute>(address.value)
                             ? &std::get<tile::TileAddress::Absolute>(address.value).address
                             : &std::get<tile::TileAddress::Relative>(address.value).offset;
  // The sum is checked before it is stored, since a wrapped address would point at unrelated
  // memory: 0xFFFFFFF0 plus 32 needs 33 bits and is refused.
  const auto sum = zur_common::checked_add(*field, bytes);
  if (!sum) return std::unexpected(Error::address_overflow());
  *field = *sum;
  return address;
}

// Used for operands and extra outputs, which must each be one span. A shard based at 4096 whose
// view starts at span offset 64 resolves to 4160. If several things are wrong, the order here
// decides the report: shard, storage, fragmentation, missing address, overflow.
std::expected<tile::TileAddress, Error> view_address(const Context& context, const ShardView& view) {
  auto shard = shard_of(context, view.shard);
  if (!shard) return std::unexpected(shard.error());
  auto traversal = physical_traversal(**shard, view);
  if (!traversal) return std::unexpected(traversal.error());
  auto span = single_span(*traversal, view.shard);
  if (!span) return std::unexpected(span.error());
  auto base = base_of(context, view.shard);
  if (!base) return std::unexpected(base.error());
  return advanced(*base, span->offset);
}

// The block order of a GEMM output the blocked F16 kernels write row range by
// row range; none for every other run.
std::optional<layout::BlockMajorOrder> blocked_gemm_output(const KernelRun& run) {
  const auto* gemm = std::get_if<mid::op::TileKernelSpec::Gemm>(&run.metadata->kernel.value);
  if (gemm == nullptr || !std::holds_alternative<layout::Precision::F16>(gemm->multiply.value)) return std::nullopt;
  const auto* blocked =
      std::get_if<layout::ElementOrder::BlockMajor>(&run.metadata->requirements.output.format.layout.order.value);
  if (blocked == nullptr) return std::nullopt;
  // The generic lambda reads the block sizes from either block order, plain or transposed, as both
  // name these two fields alike.
  const auto [row_block, column_block] = std::visit(
      [](const auto& order) { return std::pair<std::uint32_t, std::uint32_t>{order.row_block, order.column_block}; },
      blocked->order.value);
  // Row blocks of 16, 32 or 64 pass; 8 is too small and 48 is no power of two. A refused size is
  // no error here: the run falls back to the single-span rule.
  if (column_block != 16 || row_block < 16 || !std::has_single_bit(row_block)) return std::nullopt;
  return blocked->order;
}

// A blocked GEMM output may span several byte runs when the run writes whole
// columns of its shard and a 16-row aligned range inside one row block.
std::expected<void, Error> check_blocked_gemm_output(const Context& context, const KernelRun& run,
                                                     const layout::BlockMajorOrder& order) {
  auto shard = shard_of(context, run.output.shard);
  if (!shard) return std::unexpected(shard.error());
  const auto& view = run.output.extents;
  const auto& extents = (*shard)->extents;
  // Both the view and the shard are indexed by the same axes below, so their ranks must agree.
  // Fewer than two axes would make `last - 1` wrap or leave no row axis.
  if (view.size() < 2 || extents.size() != view.size()) return requirement_mismatch();
  // The transposed order swaps the two matrix axes. At rank 3 the plain order has rows on axis 1
  // and columns on axis 2; the transposed one has rows on axis 2 and columns on axis 1.
  const bool transposed = std::holds_alternative<layout::BlockMajorOrder::TransposedMatrix>(order.value);
  const std::size_t last = view.size() - 1;
  const std::size_t column = transposed ? last - 1 : last;
  const std::size_t row = transposed ? last : last - 1;
  if (view[column] != extents[column]) return requirement_mismatch();
  auto rows = low::call::gemm_rows(run);
  if (!rows) return std::unexpected(Error::abi(rows.error()));
  if (*rows % 16 != 0) return requirement_mismatch();
  const std::uint32_t row_block = std::visit([](const auto& o) -> std::uint32_t { return o.row_block; }, order.value);
  const std::uint32_t t = extents[row].start;
  const std::uint32_t f = view[row].start;
  const std::uint32_t e = view[row].physical_end;
  // These comparisons guard the unsigned subtractions here and below: `f - t` cannot wrap once `f
  // >= t`, and `e - t - 1` cannot once `e > f`. Keep them ahead of the arithmetic.
  if (e <= f || f < t || (f - t) % 16 != 0) return requirement_mismatch();
  // Compares the blocks of the first and the last row, hence the minus one on the exclusive end.
  // With row block 64 and `t` 0, rows 64 to 128 give 64/64 = 1 and 127/64 = 1 and pass; rows 64 to
  // 144 give 1 and 143/64 = 2 and are refused.
  if ((f - t) / row_block != (e - t - 1) / row_block) return requirement_mismatch();
  return {};
}

// The first byte the kernel writes: the output view's one span, or in
// first-span mode the first of its spans.
std::expected<tile::TileAddress, Error> output_address(const Context& context, const ShardView& view, bool first_span) {
  auto shard = shard_of(context, view.shard);
  if (!shard) return std::unexpected(shard.error());
  auto traversal = physical_traversal(**shard, view);
  if (!traversal) return std::unexpected(traversal.error());
  std::uint32_t offset = 0;
  // This mode skips the one-span test, so it is only valid after `check_blocked_gemm_output` has
  // accepted the run.
  if (first_span) {
    auto first = traversal->spans().next();
    // A traversal without spans has no first byte to address, so it is reported with a count of 0.
    if (!first) return std::unexpected(Error::fragmented_view(view.shard.index, 0));
    offset = first->offset;
  } else {
    auto span = single_span(*traversal, view.shard);
    if (!span) return std::unexpected(span.error());
    offset = span->offset;
  }
  auto base = base_of(context, view.shard);
  if (!base) return std::unexpected(base.error());
  return advanced(*base, offset);
}

// A zero fill writes `bytes` from `offset` into its output's one span, in
// whole 8-byte words.
std::expected<std::uint32_t, Error> fill_offset(const Context& context, const ShardView& view,
                                                const mid::op::TileKernelSpec::FillZero& fill) {
  auto shard = shard_of(context, view.shard);
  if (!shard) return std::unexpected(shard.error());
  auto traversal = physical_traversal(**shard, view);
  if (!traversal) return std::unexpected(traversal.error());
  const auto span = traversal->contiguous_span();
  const auto end = zur_common::checked_add(fill.offset, fill.bytes);
  // The span and the checked end are tested before they are dereferenced. For a span of 32 bytes,
  // offset 8 with 24 bytes ends at 32 and fits; offset 16 with 24 bytes ends at 40 and is refused,
  // as is offset 4, which is no multiple of 8.
  if (!span || fill.offset % 8 != 0 || !end || *end > span->length) {
    return std::unexpected(Error::storage(StorageError::invalid_view()));
  }
  // Counted from the start of the span, not of the shard: the caller adds it to an output address
  // that already includes the span's own offset.
  return fill.offset;
}

}  // namespace

std::expected<tile::TileStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, std::span<const BlockValue> shards,
    const std::map<BlockValueId, std::uint32_t>& placed_addresses, const build::KernelBuildPlan& plan,
    const RepeatAddressMap& repeat_addresses) {
  const Context context{shards, placed_addresses, repeat_addresses};

  auto call = plan.call(run);
  if (!call) return std::unexpected(Error::abi(call.error()));

  // Decided once and used twice: it triggers the range check and then switches `output_address` to
  // first-span mode.
  const auto blocked = blocked_gemm_output(run);
  if (blocked) {
    if (auto checked = check_blocked_gemm_output(context, run, *blocked); !checked) {
      return std::unexpected(checked.error());
    }
  }

  auto output = output_address(context, run.output, blocked.has_value());
  if (!output) return std::unexpected(output.error());

  if (const auto* fill = std::get_if<mid::op::TileKernelSpec::FillZero>(&run.metadata->kernel.value)) {
    auto offset = fill_offset(context, run.output, *fill);
    if (!offset) return std::unexpected(offset.error());
    // An output resolved to 4096 with a fill offset of 16 becomes 4112. The addition is checked
    // again, since the earlier sum fitting in 32 bits says nothing about this one.
    output = advanced(*output, *offset);
    if (!output) return std::unexpected(output.error());
  }

  // Moves the symbol and the words out of `call`, which must not be read for them afterwards.
  tile::ComputeStep step{std::move(call->symbol), {}, std::move(call->words), *output};
  step.operands.reserve(run.operands.size() + run.extra_outputs.size());
  for (const auto& operand : run.operands) {
    // The ABI check of the call guarantees one view per operand.
    auto address = view_address(context, operand.views.front());
    if (!address) return std::unexpected(address.error());
    step.operands.push_back(*address);
  }
  // Extra outputs follow the operands, so with two operands the first extra output is at index 2.
  // They go through `view_address` and must be one span even when the main output is a blocked
  // GEMM.
  for (const ShardView& view : run.extra_outputs) {
    auto address = view_address(context, view);
    if (!address) return std::unexpected(address.error());
    step.operands.push_back(*address);
  }
  // Both samples stay absent: an address there, even 0, would be sampled.
  return tile::TileStep{std::move(step), std::nullopt, std::nullopt};
}

}  // namespace zur_codegen::kernel
