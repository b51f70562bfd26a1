/*
 * Turns a native entry into the GemmShape it stands for, from the defines of its build descriptor.
 * resolve_gemm_entry settles the element type first, then the mode and dimensions, and for F16 and
 * F8 it finally follows the two call words in the entry's code. called_routine goes from such a
 * word to the routine's own descriptor, which check_routine holds against the entry's. The first
 * failure ends the work with a message naming the entry.
 */
#include "zur-sim/device/natives/kernels/gemm_entry.hpp"

#include <fmt/format.h>

#include <bit>

#include "zur-sim/device/instruction.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

constexpr std::string_view kF16Source = "gemm_f16_amp";
constexpr std::string_view kF32Source = "gemm_f32_64_amp";

using Failure = std::unexpected<std::string>;

// The routine the call word at `entry + offset` reaches.
std::expected<NativeEntry, std::string> called_routine(const TileMemory& memory, const NativeEntry& entry,
                                                       std::uint32_t offset, std::string_view role) {
  auto word = memory.load32(entry.address + offset);
  // A word that cannot be loaded and a word of another family are refused alike. In a call word
  // the decoded value is the routine's address.
  if (!word || device::decode(*word).family != Family::Call) {
    return Failure(fmt::format("GEMM entry {} lacks the call of its {} routine", entry.name, role));
  }
  auto routine = read_native_entry(memory, device::decode(*word).value);
  if (!routine) return Failure(fmt::format("GEMM entry {} calls no {} routine", entry.name, role));
  return *routine;
}

// The routine's descriptor must give `name` the entry's value (or lack it alike).
std::expected<void, std::string> agree(const NativeEntry& entry, const NativeEntry& routine, std::string_view name) {
  if (entry.descriptor.define(name) == routine.descriptor.define(name)) return {};
  return Failure(fmt::format("GEMM entry {} and its routine {} disagree on {}", entry.name, routine.name, name));
}

// The routine must come from a compilation that defines `only` and bear the name the entry gives
// in `symbol_define`; after that the shared defines are compared in list order up to the first
// difference.
std::expected<void, std::string> check_routine(const NativeEntry& entry, const NativeEntry& routine,
                                               std::string_view only, std::string_view symbol_define,
                                               std::initializer_list<std::string_view> shared) {
  auto symbol = entry.descriptor.define(symbol_define);
  if (!routine.descriptor.defines(only) || !symbol || routine.name != *symbol) {
    return Failure(fmt::format("GEMM entry {} calls {}, not its {}", entry.name, routine.name, symbol_define));
  }
  for (std::string_view name : shared) {
    if (auto agreed = agree(entry, routine, name); !agreed) return agreed;
  }
  return {};
}

std::expected<std::uint32_t, std::string> required_u32(const NativeEntry& entry, std::string_view name) {
  auto value = entry.descriptor.define_u32(name);
  if (!value) return Failure(fmt::format("GEMM entry {} lacks a number for {}", entry.name, name));
  return *value;
}

}  // namespace

bool is_gemm_source(const BuildDescriptor& descriptor) {
  return descriptor.source_stem() == kF16Source || descriptor.source_stem() == kF32Source;
}

std::expected<GemmEntry, std::string> resolve_gemm_entry(const TileMemory& memory, const NativeEntry& entry) {
  const BuildDescriptor& d = entry.descriptor;
  // The shared routines carry a GEMM source stem too, so is_gemm_source accepts them and they have
  // to be turned away here.
  if (d.defines("GEMM_DISPATCH_ONLY") || d.defines("GEMM_WORKER_ONLY")) {
    return Failure(fmt::format("{} is a shared GEMM routine, not a kernel entry", entry.name));
  }
  GemmEntry gemm;
  GemmShape& s = gemm.shape;
  const bool f32 = d.source_stem() == kF32Source;
  // The source stem alone decides F32. Otherwise only the exact text 1 selects F8; a missing
  // define or another value means F16.
  s.multiply = f32 ? ElementType::F32 : (d.define("GEMM_NATIVE_FP8") == "1" ? ElementType::F8 : ElementType::F16);
  gemm.interleaved_weights = d.defines("GEMM_INTERLEAVED_WEIGHTS");

  // Which of the four entries this is.
  struct Named {
    std::string_view symbol;
    std::string_view rows;
    bool accumulate;
  };
  // An entry named by GEMM_ACCUMULATE_LARGE_SYMBOL, for example, takes its rows from
  // GEMM_LARGE_ROWS and adds to the output.
  constexpr Named kEntries[] = {{"GEMM_INIT_SMALL_SYMBOL", "GEMM_SMALL_ROWS", false},
                                {"GEMM_INIT_LARGE_SYMBOL", "GEMM_LARGE_ROWS", false},
                                {"GEMM_ACCUMULATE_SMALL_SYMBOL", "GEMM_SMALL_ROWS", true},
                                {"GEMM_ACCUMULATE_LARGE_SYMBOL", "GEMM_LARGE_ROWS", true}};
  const Named* named = nullptr;
  for (const Named& n : kEntries) {
    if (d.define(n.symbol) == entry.name) {
      named = &n;
      break;
    }
  }
  if (!named) return Failure(fmt::format("{} is not one of its GEMM compilation's entries", entry.name));
  s.accumulate = named->accumulate;
  auto rows = required_u32(entry, named->rows);
  auto inner = required_u32(entry, "GEMM_INNER_BLOCK_DIMENSION");
  auto columns = required_u32(entry, "GEMM_OUTPUT_COLUMNS");
  auto group = required_u32(entry, "GEMM_OUTPUT_GROUP");
  for (const auto* value : {&rows, &inner, &columns, &group}) {
    if (!*value) return Failure(value->error());
  }
  s.rows = *rows;
  s.inner = *inner;
  s.columns = *columns;
  s.output_group = *group;
  // Zero means an unpacked output and skips the test. Otherwise 16 and 32 pass, 8 is too small, 24
  // has two bits set, and F32 admits no group because output_map packs F16 only.
  if (s.output_group != 0 && (s.output_group < 16 || !std::has_single_bit(s.output_group) || f32)) {
    return Failure(fmt::format("GEMM entry {} has an unusable output group {}", entry.name, s.output_group));
  }

  // No shared routines exist for F32.
  if (f32) return gemm;
  auto dispatch = called_routine(memory, entry, kGemmDispatchCall, "dispatch");
  if (!dispatch) return Failure(dispatch.error());
  if (auto ok = check_routine(entry, *dispatch, "GEMM_DISPATCH_ONLY", "GEMM_DISPATCH_SYMBOL",
                              {"GEMM_NATIVE_FP8", "GEMM_INTERLEAVED_WEIGHTS"});
      !ok) {
    return Failure(ok.error());
  }
  auto worker = called_routine(memory, entry, kGemmWorkerCall, "worker");
  if (!worker) return Failure(worker.error());
  // GEMM_OUTPUT_GROUP is compared with the worker only and GEMM_INTERLEAVED_WEIGHTS with the
  // dispatch only, so a new define that must match has to join the list of the routine it
  // concerns.
  if (auto ok = check_routine(entry, *worker, "GEMM_WORKER_ONLY", "GEMM_WORKER_SYMBOL",
                              {"GEMM_NATIVE_FP8", "GEMM_OUTPUT_GROUP"});
      !ok) {
    return Failure(ok.error());
  }
  return gemm;
}

}  // namespace zur_sim::device::natives::kernels
