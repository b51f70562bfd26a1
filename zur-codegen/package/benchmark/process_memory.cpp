/*
 * Obtains resident and peak memory either from the shared process reader or by parsing status
 * text. Both routes return a value only when both figures are present, so callers never see a
 * half-filled sample.
 */
#include "zur-codegen/package/benchmark/process_memory.hpp"

#include "zur-common/process_memory.hpp"

namespace zur_codegen::package::benchmark {

// With "VmRSS: 2 kB" and "VmHWM: 3 kB" the result is 2048 and 3072 bytes.
std::optional<ProcessMemory> process_memory_in(std::string_view status) {
  const auto resident = zur_common::kibibyte_field(status, "VmRSS:");
  if (!resident) return std::nullopt;
  const auto peak = zur_common::kibibyte_field(status, "VmHWM:");
  if (!peak) return std::nullopt;
  return ProcessMemory{.resident_bytes = *resident, .peak_resident_bytes = *peak};
}

std::optional<ProcessMemory> process_memory_at(const std::filesystem::path& path) {
  return process_memory_in(zur_common::small_file_text(path));
}

std::optional<ProcessMemory> process_memory() {
  const zur_common::ProcessMemory memory = zur_common::read_process_memory();
  if (!memory.resident || !memory.peak_resident) return std::nullopt;
  return ProcessMemory{.resident_bytes = *memory.resident, .peak_resident_bytes = *memory.peak_resident};
}

}  // namespace zur_codegen::package::benchmark
