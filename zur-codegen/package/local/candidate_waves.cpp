#include "zur-codegen/package/local/candidate_waves.hpp"

#include <fstream>
#include <string>
#include <string_view>

namespace zur_codegen::package::local {

namespace {

// The value of a "Name:   123 kB" line of a /proc file, in bytes.
std::uint64_t kib_field(const std::string& line, std::string_view name) {
  if (!line.starts_with(name)) return 0;
  return std::stoull(line.substr(name.size())) * 1024;
}

}  // namespace

MemoryReading read_memory() {
  MemoryReading reading;
  try {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) reading.resident = kib_field(line, "VmRSS:");
      if (line.starts_with("VmHWM:")) reading.peak_resident = kib_field(line, "VmHWM:");
    }
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
      if (line.starts_with("MemAvailable:")) reading.available = kib_field(line, "MemAvailable:");
    }
  } catch (const std::exception&) {
    // An unreadable figure stays 0: the waves are then as wide as the pool.
  }
  return reading;
}

void restart_peak_resident() {
  // "5" sets the process's peak resident size to its current one; where the
  // file cannot be written the peak stays the lifetime's, which only narrows
  // the waves.
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

std::size_t wave_size(std::uint64_t bytes_per_candidate, std::uint64_t available, std::size_t threads) {
  const std::size_t widest = std::max<std::size_t>(1, threads);
  if (bytes_per_candidate == 0 || available == 0) return widest;
  const std::uint64_t fitting = available / 4 / bytes_per_candidate;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fitting, 1, widest));
}

}  // namespace zur_codegen::package::local
