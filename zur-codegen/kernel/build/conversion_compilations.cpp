// The conversion step of the build plan: FP8 casts (fixed symbols, one
// worklet per pair of element sizes), then unpacks into row-major order, then
// rearrangements out of it. Conversions whose shape suits a hand-written
// assembly routine use it; the others go through a worklet behind a worker
// wrapper. Unpacks and rearrangements are called by the symbols that spell
// their shapes out.
#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "zur-codegen/kernel/build/plan_steps.hpp"

namespace zur_codegen::kernel::build {
namespace {

namespace layout = mid::layout;
using specialization::KernelSpecialization;
using specialization::RearrangeTarget;
using specialization::UnpackSource;
using Defines = std::vector<std::string>;

// Any size other than 1 or 2 falls through to "f32", so callers have to pass element sizes of 1, 2
// or 4 bytes only.
std::string_view size_name(std::uint64_t bytes) {
  if (bytes == 1) return "f8";
  if (bytes == 2) return "f16";
  return "f32";
}

// Adds the worklet and wrapper of one cast. Nothing goes into the plan's symbol map here, unlike
// for unpacks and rearrangements. For 2 input bytes and 1 output byte the job is "cast_f16_f8" and
// the worklet "Cast2To1".
void add_fp8_cast(KernelBuildPlan& plan, const specialization::Fp8Cast& cast) {
  const std::string job = fmt::format("cast_{}_{}", size_name(cast.input_bytes), size_name(cast.output_bytes));
  const std::string worklet = fmt::format("Cast{}To{}", cast.input_bytes, cast.output_bytes);
  // The reference points into the compilation list, so the source has to be replaced before
  // anything else is appended. CAST_JOB carries the same worklet name that the wrapper's
  // "__runWorklet_" symbol is built from.
  KernelCompilation& wrapper = KernelBuildPlan::add_job(
      plan.compilations, "cast_f8", job, worklet,
      {"-O2", fmt::format("-DINPUT_BYTES={}", cast.input_bytes), fmt::format("-DOUTPUT_BYTES={}", cast.output_bytes),
       fmt::format("-DCAST_JOB={}", worklet)},
      CONVERSION_REGISTERS);
  // F16 into FP8 has its own wrapper.
  if (cast.input_bytes == 2 && cast.output_bytes == 1) wrapper.source = assembly_source("cast_f8_call");
}

// The order code and blocks of the two conversion families.
struct Blocks {
  // Numbers the order within its own family: 0 to 3 for unpacks, 0 to 2 for rearrangements. It
  // reaches both the symbol names and the source order defines, so the device sources have to
  // agree with it.
  std::uint32_t code;
  std::uint32_t row_block;
  std::uint32_t column_block;
};

// The two AMP orders have fixed 16 by 16 blocks; the block-major orders bring their own sizes.
// Codes 2 and above therefore mean that the block size varies, which add_unpack relies on when it
// builds names.
Blocks unpack_blocks(const UnpackSource& source) {
  if (std::holds_alternative<UnpackSource::AmpOutput>(source.value)) return {0, 16, 16};
  if (std::holds_alternative<UnpackSource::AmpTransposedLeft>(source.value)) return {1, 16, 16};
  // std::get throws if the source holds another alternative, so a new kind of source needs its own
  // case above this line.
  const auto& order = std::get<UnpackSource::BlockMajor>(source.value).order;
  if (const auto* m = std::get_if<layout::BlockMajorOrder::Matrix>(&order.value)) {
    return {2, m->row_block, m->column_block};
  }
  const auto& t = std::get<layout::BlockMajorOrder::TransposedMatrix>(order.value);
  return {3, t.row_block, t.column_block};
}

// The AMP targets have fixed 64 by 16 blocks, and only code 2 carries block sizes of its own.
Blocks rearrange_blocks(const RearrangeTarget& target) {
  if (std::holds_alternative<RearrangeTarget::AmpLeft>(target.value)) return {0, 64, 16};
  if (std::holds_alternative<RearrangeTarget::AmpTransposedRight>(target.value)) return {1, 64, 16};
  const auto& block = std::get<RearrangeTarget::BlockMajor>(target.value);
  return {2, block.row_block, block.column_block};
}

// Works for unpacks and rearrangements alike because both have the same four dimension fields.
// Code 1 with 60 rows padded to 64 and 30 columns padded to 32 gives "o1_r60_p64_c30_p32".
template <class Conversion>
std::string shape_text(std::uint32_t code, const Conversion& c) {
  return fmt::format("o{}_r{}_p{}_c{}_p{}", code, c.logical_rows, c.physical_rows, c.logical_columns,
                     c.physical_columns);
}

// The prefix keeps the macros of the two families apart. The result is the start of the argument
// list, and the callers append what their route needs.
template <class Conversion>
Defines dimension_defines(std::string_view prefix, const Conversion& c) {
  return {fmt::format("-D{}_LOGICAL_ROWS={}", prefix, c.logical_rows),
          fmt::format("-D{}_PHYSICAL_ROWS={}", prefix, c.physical_rows),
          fmt::format("-D{}_LOGICAL_COLUMNS={}", prefix, c.logical_columns),
          fmt::format("-D{}_PHYSICAL_COLUMNS={}", prefix, c.physical_columns)};
}

// Registers the symbol of one unpack and adds either one assembly compilation or a worklet with
// its wrapper. Both routes export the same symbol, so callers need not know which one was taken.
void add_unpack(KernelBuildPlan& plan, const KernelSpecialization::Unpack& unpack) {
  const Blocks blocks = unpack_blocks(unpack.source);
  std::string suffix = shape_text(blocks.code, unpack);
  // Variable block sizes must be part of the name, or two unpacks of equal shape but different
  // blocks would share one symbol. Codes 0 and 1 have fixed blocks and need no such part.
  if (blocks.code >= 2) suffix = fmt::format("{}_b{}_{}", suffix, blocks.row_block, blocks.column_block);
  const std::string job = fmt::format("UnpackAmpToRowMajorF16_{}", suffix);
  const std::string symbol = fmt::format("unpack_amp_to_row_major_f16_{}", suffix);
  // KernelBuildPlan::call finds the symbol again through a specialization that compares equal to
  // this key.
  plan.symbols[KernelSpecialization{unpack}] = symbol;

  Defines defines = dimension_defines("UNPACK", unpack);
  // Only the transposed AMP source is unpacked by assembly. That routine exports the symbol
  // itself, so it takes the name as a define and needs no wrapper.
  if (blocks.code == 1) {
    defines.push_back(fmt::format("-DUNPACK_CALL_SYMBOL={}", symbol));
    plan.compilations.push_back(KernelCompilation{fmt::format("unpack_transposed_amp_f16_{}", suffix),
                                                  std::move(defines),
                                                  {symbol},
                                                  assembly_source("unpack_transposed_amp_f16")});
    return;
  }
  // UNPACK_JOB_NAME and the worklet name given to add_job below have to stay the same string,
  // because the wrapper refers to the job by that name.
  defines.insert(defines.end(), {"-O2", fmt::format("-DUNPACK_SOURCE_ORDER={}", blocks.code),
                                 fmt::format("-DUNPACK_ROW_BLOCK={}", blocks.row_block),
                                 fmt::format("-DUNPACK_COLUMN_BLOCK={}", blocks.column_block),
                                 fmt::format("-DUNPACK_JOB_NAME={}", job)});
  // Passing the symbol as the job makes the wrapper export it and names the two compilations after
  // it.
  KernelBuildPlan::add_job(plan.compilations, "unpack_amp_f16", symbol, job, std::move(defines), CONVERSION_REGISTERS);
}

// The hand-written routine whose shape requirements the rearrangement meets; empty when none.
std::string_view rearrange_routine(const KernelSpecialization::Rearrange& r, const Blocks& blocks) {
  if (std::holds_alternative<RearrangeTarget::AmpLeft>(r.target.value)) {
    // Padding is allowed as long as the logical column count is even and the physical one a
    // multiple of 16: 30 columns padded to 32 qualify, 31 do not.
    return r.logical_columns % 2 == 0 && r.physical_columns % 16 == 0 ? "rearrange_amp_left_f16" : "";
  }
  if (std::holds_alternative<RearrangeTarget::AmpTransposedRight>(r.target.value)) {
    // This routine handles exactly one full 64 by 16 block, so any padding or a second block sends
    // the rearrangement to the worklet.
    const bool whole_block = r.logical_rows == 64 && r.physical_rows == 64 && r.logical_columns == 16 &&
                             r.physical_columns == 16;
    return whole_block ? "rearrange_transposed_right_f16" : "";
  }
  // The physical rows have to be exactly one block high. With 32 by 16 blocks and 32 physical
  // rows, 20 columns padded to 32 fit, while 18 fail because 18 is not a multiple of 4.
  const bool fits = r.physical_rows == blocks.row_block && blocks.row_block % 16 == 0 && blocks.column_block == 16 &&
                    r.logical_columns % 4 == 0 && r.physical_columns % 16 == 0;
  return fits ? "rearrange_block_major_f16" : "";
}

// Mirrors add_unpack, except that the choice of route depends on the whole shape and not on the
// order code alone.
void add_rearrange(KernelBuildPlan& plan, const KernelSpecialization::Rearrange& rearrange) {
  const Blocks blocks = rearrange_blocks(rearrange.target);
  std::string suffix = shape_text(blocks.code, rearrange);
  // Only block-major targets vary in block size, so only they need it in the name to stay
  // distinct.
  if (blocks.code == 2) suffix = fmt::format("{}_b{}x{}", suffix, blocks.row_block, blocks.column_block);
  const std::string job = fmt::format("RearrangeRowMajorToAmpF16_{}", suffix);
  const std::string symbol = fmt::format("rearrange_row_major_to_amp_f16_{}", suffix);
  plan.symbols[KernelSpecialization{rearrange}] = symbol;

  Defines defines = dimension_defines("REARRANGE", rearrange);
  // The compilation is named after the suffix while the exported symbol is the one in the map, so
  // the route taken does not change what callers use.
  if (const std::string_view routine = rearrange_routine(rearrange, blocks); !routine.empty()) {
    defines.push_back(fmt::format("-DREARRANGE_CALL_SYMBOL={}", symbol));
    plan.compilations.push_back(KernelCompilation{fmt::format("rearrange_f16_worklet_{}", suffix), std::move(defines),
                                                  {symbol}, assembly_source(routine)});
    return;
  }
  // REARRANGE_JOB_NAME must equal the worklet name handed to add_job, as for unpacks.
  defines.insert(defines.end(), {"-O2", fmt::format("-DREARRANGE_TARGET_ORDER={}", blocks.code),
                                 "-DREARRANGE_INNER_DIMENSION=16",
                                 fmt::format("-DREARRANGE_ROW_BLOCK={}", blocks.row_block),
                                 fmt::format("-DREARRANGE_COLUMN_BLOCK={}", blocks.column_block),
                                 fmt::format("-DREARRANGE_JOB_NAME={}", job)});
  KernelBuildPlan::add_job(plan.compilations, "rearrange_f16", symbol, job, std::move(defines), CONVERSION_REGISTERS);
}

}  // namespace

// Casts, unpacks and rearrangements follow the inventory's own iteration order, which fixes their
// place in the plan.
void add_conversions(KernelBuildPlan& plan, const specialization::KernelInventory& inventory) {
  for (const auto& cast : inventory.fp8_casts) add_fp8_cast(plan, cast);
  for (const auto& unpack : inventory.unpacks) add_unpack(plan, unpack);
  for (const auto& rearrange : inventory.rearranges) add_rearrange(plan, rearrange);
}

}  // namespace zur_codegen::kernel::build
