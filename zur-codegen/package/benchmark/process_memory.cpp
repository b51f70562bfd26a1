#include "zur-codegen/package/benchmark/process_memory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

namespace zur_codegen::package::benchmark {

namespace {

bool is_status_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first word of `rest` as kibibytes turned into bytes, when it is a whole
// unsigned decimal number whose byte count fits.
std::optional<std::uint64_t> kibibytes_as_bytes(std::string_view rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && is_status_space(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !is_status_space(rest[end])) ++end;
  std::string_view word = rest.substr(begin, end - begin);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t kib = 0;
  const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), kib);
  if (error != std::errc() || stop != word.data() + word.size()) return std::nullopt;
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kib * 1024;
}

std::optional<std::uint64_t> status_figure(std::string_view status, std::string_view prefix) {
  std::size_t start = 0;
  while (start < status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    if (auto bytes = kibibytes_as_bytes(line.substr(prefix.size()))) return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessMemory> process_memory_in(std::string_view status) {
  const auto resident = status_figure(status, "VmRSS:");
  if (!resident) return std::nullopt;
  const auto peak = status_figure(status, "VmHWM:");
  if (!peak) return std::nullopt;
  return ProcessMemory{.resident_bytes = *resident, .peak_resident_bytes = *peak};
}

std::optional<ProcessMemory> process_memory_at(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return process_memory_in(text.str());
}

std::optional<ProcessMemory> process_memory() { return process_memory_at("/proc/self/status"); }

}  // namespace zur_codegen::package::benchmark
