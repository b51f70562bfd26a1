/*
 * Chooses the words that make up the body of a kernel entry or routine. kernel_body tries the GEMM
 * sources first, then worklets by name, then worker support, wrappers and assembly jobs, and the
 * first match decides. Entries that call nothing get a lone return word, while GEMM entries and
 * workers take their callees from their own defines.
 */
#include "zur-sim/device/natives/kernels/kernel_code.hpp"

#include "zur-sim/device/natives/kernels/gemm_entry.hpp"
#include "zur-sim/device/natives/kernels/kernel_job.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

constexpr std::string_view kWorkletPrefix = "__runWorklet_";
constexpr std::string_view kWorkerRun = "tarnwick_worker_run";
constexpr std::string_view kWorkerJoin = "tarnwick_worker_join";

// A body that calls the routines the defines `callees` name, then returns.
std::optional<NativeCode> calling(const BuildDescriptor& d, std::initializer_list<std::string_view> callees) {
  NativeCode body;
  // List order is code order: resolve_gemm_entry expects the dispatch call at byte 12 and the
  // worker call at byte 16. A missing define gives up the whole body rather than leaving a call
  // out.
  for (std::string_view define : callees) {
    auto callee = d.define(define);
    if (!callee) return std::nullopt;
    body.push_back(code::call(*callee));
  }
  body.push_back(code::return_word());
  return body;
}

std::optional<NativeCode> gemm_body(const NativeEntry& entry) {
  const BuildDescriptor& d = entry.descriptor;
  if (d.defines("GEMM_DISPATCH_ONLY")) return NativeCode{code::return_word()};
  if (d.defines("GEMM_WORKER_ONLY")) {
    // Only the routine that GEMM_WORKER_SYMBOL names makes the two calls; others of the same
    // compilation just return.
    if (d.define("GEMM_WORKER_SYMBOL") != entry.name) return NativeCode{code::return_word()};
    return calling(d, {"GEMM_WORKER_INNER_SYMBOL", "GEMM_WORKER_OUTPUT_SYMBOL"});
  }
  // Only the F16 (and F8) compilations have shared routines to call.
  if (d.source_stem() == "gemm_f16_amp") return calling(d, {"GEMM_DISPATCH_SYMBOL", "GEMM_WORKER_SYMBOL"});
  return NativeCode{code::return_word()};
}

NativeCode worker_wrapper_body(const BuildDescriptor& d) {
  // The frame size is an immediate: exact when the command line gives it.
  auto frame = d.define_u32("WORKER_FRAME_BYTES");
  // The limit keeps the size within the low 20 bits, clear of the bits of 0x19000000: a frame of
  // 256 gives 0x19000100. A missing or larger size falls back to setzi(0).
  return {frame && *frame < (1u << 20) ? code::exact(0x19000000 | *frame) : code::setzi(0), code::entry(),
          code::call(std::string(kWorkerRun)), code::return_word()};
}

}  // namespace

std::optional<NativeCode> kernel_body(const NativeEntry& entry) {
  const BuildDescriptor& d = entry.descriptor;
  if (is_gemm_source(d)) return gemm_body(entry);
  // The name is tested before the source, so a worklet built from a wrapper's source does not get
  // the wrapper's body.
  if (entry.name.starts_with(kWorkletPrefix)) return NativeCode{code::return_word()};
  if (d.source_stem() == "worker_support") {
    if (entry.name == kWorkerRun) return NativeCode{code::data(), code::call(std::string(kWorkerJoin)), code::return_word()};
    if (entry.name == kWorkerJoin) return NativeCode{code::return_word()};
    return std::nullopt;
  }
  if (is_worker_wrapper_source(d)) return worker_wrapper_body(d);
  if (assembly_job(d)) return NativeCode{code::return_word()};
  return std::nullopt;
}

std::optional<NativeCode> kernel_body_at(const TileMemory& memory, std::uint32_t entry, std::string_view name) {
  auto native = read_native_entry(memory, entry);
  if (!native || native->name != name) return std::nullopt;
  return kernel_body(*native);
}

}  // namespace zur_sim::device::natives::kernels
