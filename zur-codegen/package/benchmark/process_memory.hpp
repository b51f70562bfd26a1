// The process's resident memory as the operating system reports it, for the
// expansion benchmark's per-stage samples: the current resident set and its
// high-water mark, both in bytes. Absent whenever the figures cannot be had,
// so that a sample never stops a measurement. The figures come from the
// process-memory reader (zur-common/process_memory.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zur_codegen::package::benchmark {

struct ProcessMemory {
  std::uint64_t resident_bytes = 0;
  std::uint64_t peak_resident_bytes = 0;

  friend bool operator==(const ProcessMemory&, const ProcessMemory&) = default;
};

// The figures of this process, from "/proc/self/status".
std::optional<ProcessMemory> process_memory();

// The figures in a status file at `path`; absent when it cannot be read.
std::optional<ProcessMemory> process_memory_at(const std::filesystem::path& path);

// The figures in a status text: the first "VmRSS:" line and then the first
// "VmHWM:" line whose first word is a decimal count of kibibytes ("+"
// allowed) that fits in bytes; lines end at a line feed, with or without a
// carriage return before it. Absent unless both are found.
std::optional<ProcessMemory> process_memory_in(std::string_view status);

}  // namespace zur_codegen::package::benchmark
