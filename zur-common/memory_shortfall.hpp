// An allocation refused before it was tried, because what it needs is more
// than the process has left: a std::bad_alloc, so that every place that takes
// an allocation failure takes it too, whose what() says which memory fell
// short, how much it needs and how much is left.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace zur_common {

struct ProcessMemory;

class MemoryShortfall : public std::bad_alloc {
 public:
  explicit MemoryShortfall(std::string text);
  const char* what() const noexcept override;

 private:
  // Shared, so that copying the exception never allocates or throws.
  std::shared_ptr<const std::string> text_;
};

// `bytes` as every shortfall names a figure: "40.3 MiB (42213376 bytes)".
std::string memory_amount(std::uint64_t bytes);

// Nothing when `memory` leaves room for `bytes` more resident, or does not
// know that room; otherwise what leaves the least of it: "the memory cgroup
// leaves ..." or "the host has ... available".
std::optional<std::string> resident_shortfall(std::uint64_t bytes, const ProcessMemory& memory);

// Nothing when the address-space and data limits leave a new mapping of
// `bytes`, or set none; otherwise "the address-space limit of ... leaves ...".
std::optional<std::string> mapping_shortfall(std::uint64_t bytes, const ProcessMemory& memory);

}  // namespace zur_common
