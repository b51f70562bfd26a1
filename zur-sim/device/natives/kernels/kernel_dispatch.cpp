/*
 * Runs a kernel natively in place of the tile instructions behind its entry. run_kernel_entry
 * reads the entry, checks the code words and picks GEMM, worker wrapper or assembly job from the
 * build descriptor. The chosen path turns registers into a KernelCall, and the run either raises a
 * tile fault or ends in finish, which charges the cycles and moves the supervisor's program
 * counter to the address in r10. A KernelRun carries the tile, index and entry through all of
 * this.
 */
#include "zur-sim/device/natives/kernels/kernel_dispatch.hpp"

#include <fmt/format.h>

#include <vector>

#include "zur-sim/device/instruction.hpp"
#include "zur-sim/device/natives/kernels/build_descriptor.hpp"
#include "zur-sim/device/natives/kernels/gemm.hpp"
#include "zur-sim/device/natives/kernels/gemm_entry.hpp"
#include "zur-sim/device/natives/kernels/kernel_code.hpp"
#include "zur-sim/device/natives/kernels/kernel_arguments.hpp"
#include "zur-sim/device/natives/kernels/kernel_contracts.hpp"
#include "zur-sim/device/natives/kernels/kernel_cycles.hpp"
#include "zur-sim/device/natives/kernels/kernel_families.hpp"
#include "zur-sim/device/natives/kernels/kernel_job.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using zur_driver::TileException;

// Compute calls link through r10.
constexpr std::uint8_t kKernelLink = 10;

// Holds references only, so the tile and the entry must outlive it; run_kernel_entry keeps both
// alive for the whole run.
struct KernelRun {
  Tile& tile;
  std::uint16_t index;
  const NativeEntry& entry;

  // Callers return right after this, so that no later step runs on a stopped tile.
  void fault(TileException exception, std::string reason) const {
    raise_tile_fault(tile, index, exception, entry.address, std::move(reason));
  }
  void fault(const ContractViolation& violation) const { fault(violation.exception, violation.reason); }

  void finish(std::uint64_t cycles) const {
    TileContext& context = tile.supervisor();
    // The link is checked before the counters move: a target that is not a multiple of 4, or that
    // reaches kTargetLimit, skips both updates below, though the kernel's output has already been
    // written.
    const std::uint32_t target = read_register(context, kKernelLink);
    if (target % 4 != 0 || target >= kTargetLimit) {
      fault(TileException::InvalidProgramCounter, "kernel returns to an invalid address");
      return;
    }
    tile.cycles += cycles;
    context.program_counter = target;
  }

  // The range's bytes in the tile's memory, which check_operands found inside it.
  std::span<const std::uint8_t> view(const MemoryRange& range) const {
    return tile.memory.view(range.address, static_cast<std::uint32_t>(range.bytes));
  }
};

void run_gemm(const KernelRun& run) {
  auto resolved = resolve_gemm_entry(run.tile.memory, run.entry);
  if (!resolved) {
    run.fault(TileException::InvalidInstruction, resolved.error());
    return;
  }
  GemmShape shape = resolved->shape;
  // Only an F8 multiply takes a scalar word, its scale; the other types ask for none, so
  // scalars[0] must not be read for them.
  const std::size_t scalars = shape.multiply == ElementType::F8 ? 1 : 0;
  const KernelCall call = fixed_register_call(run.tile.supervisor(), 2, scalars);
  if (shape.multiply == ElementType::F8) shape.fp8_scale = static_cast<std::int32_t>(call.scalars[0]);

  auto extent = gemm_output_extent(shape);
  if (!extent) {
    run.fault(TileException::InvalidInstruction,
              fmt::format("GEMM entry {} has a shape its orders do not admit: {}", run.entry.name, extent.error().message()));
    return;
  }
  const MemoryRange left{call.pointers[0], gemm_left_bytes(shape)};
  const MemoryRange right{call.pointers[1], gemm_right_bytes(shape)};
  const MemoryRange output{call.output, *extent};
  const MemoryRange ranges[] = {output, left, right};
  // The order matters: check_operands finds the ranges inside tile memory before the views narrow
  // their byte counts to 32 bits.
  if (auto violation = check_operands(ranges, kGemmAlignment)) return run.fault(*violation);
  if (auto violation = check_distinct_elements(output, left)) return run.fault(*violation);
  if (resolved->interleaved_weights) {
    if (auto violation = check_interleaved_weights(right)) return run.fault(*violation);
  }

  // The product runs on the tile's memory in place: it decodes both operands
  // before it writes any output byte, and fails before it writes any.
  const auto out = run.tile.memory.mutable_view(output.address, static_cast<std::uint32_t>(output.bytes));
  if (auto done = gemm(shape, run.view(left), run.view(right), out); !done) {
    run.fault(TileException::InvalidInstruction,
              fmt::format("GEMM entry {} failed: {}", run.entry.name, done.error().message()));
    return;
  }
  run.finish(gemm_kernel_cycles(shape, resolved->interleaved_weights));
}

// Runs a job of another family, or stops the tile when the device has no
// implementation of it.
void run_job(const KernelRun& run, const KernelJob& job, const KernelCall& call) {
  auto outcome = run_kernel_family(run.tile.memory, job, call);
  if (!outcome) {
    run.fault(TileException::InvalidInstruction,
              fmt::format("kernel {} ({}) does not run on this device", run.entry.name, family_name(job.family)));
    return;
  }
  // The outer optional says whether the family has an implementation; the inner expected holds
  // either a contract violation or the cycles to charge.
  if (!*outcome) return run.fault(outcome->error());
  run.finish(**outcome);
}

void run_worker_wrapper(const KernelRun& run) {
  // Each lookup runs only if the one before it succeeded, so an unreadable word, a missing worklet
  // entry and a descriptor without a job all end in the same fault.
  auto worklet_word = run.tile.memory.load32(run.entry.address + kWrapperWorkletWord);
  auto worklet = worklet_word ? read_native_entry(run.tile.memory, *worklet_word) : std::nullopt;
  auto job = worklet ? worklet_job(worklet->descriptor) : std::nullopt;
  if (!job) {
    run.fault(TileException::InvalidInstruction,
              fmt::format("worker wrapper {} does not lead to a worklet of ours", run.entry.name));
    return;
  }
  const TileContext& context = run.tile.supervisor();
  // A wrapper without this define uses the fixed registers; with it, the listed registers and the
  // job's signature decide where the pointers and scalars come from.
  auto listed_text = run.entry.descriptor.define("WORKER_ARGUMENTS");
  if (!listed_text) {
    run_job(run, *job, fixed_register_call(context, job->pointers, job->scalars));
    return;
  }
  auto listed = parse_worker_registers(*listed_text);
  if (!listed) {
    run.fault(TileException::InvalidInstruction,
              fmt::format("worker wrapper {} lists unusable registers {}", run.entry.name, *listed_text));
    return;
  }
  run_job(run, *job, worker_call(context, *listed, job->signature, job->pointers, job->scalars));
}

}  // namespace

bool run_kernel_entry(Tile& tile, std::uint16_t index, std::uint32_t entry) {
  auto native = read_native_entry(tile.memory, entry);
  if (!native) return false;
  auto body = kernel_body(*native);
  // False leaves the tile untouched for the caller, while a failed code check below returns true
  // because its fault has already been raised.
  if (!body) return false;
  // The kernel runs natively only as the words it stands for.
  if (auto fault = check_native_code(tile.memory, entry, native->name, *body, kernel_body_at)) {
    raise_tile_fault(tile, index, fault->exception, fault->address, std::move(fault->reason));
    return true;
  }
  const KernelRun run{tile, index, *native};
  if (is_gemm_source(native->descriptor)) {
    run_gemm(run);
    return true;
  }
  if (is_worker_wrapper_source(native->descriptor)) {
    run_worker_wrapper(run);
    return true;
  }
  if (auto job = assembly_job(native->descriptor)) {
    run_job(run, *job, fixed_register_call(tile.supervisor(), job->pointers, job->scalars));
    return true;
  }
  return false;
}

}  // namespace zur_sim::device::natives::kernels
