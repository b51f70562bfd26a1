/*
 * Words the refusal of an allocation that would not fit: each check compares a byte count with
 * figures already held in a ProcessMemory and returns nothing when it fits, or a sentence naming
 * what is left.
 */
#include "zur-common/memory_shortfall.hpp"

#include <utility>

#include <fmt/format.h>

#include "zur-common/process_memory.hpp"

namespace zur_common {

MemoryShortfall::MemoryShortfall(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

const char* MemoryShortfall::what() const noexcept { return text_->c_str(); }

std::string memory_amount(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB ({} bytes)", static_cast<double>(bytes) / (1024.0 * 1024.0), bytes);
}

std::optional<std::string> resident_shortfall(std::uint64_t bytes, const ProcessMemory& memory) {
  const std::optional<std::uint64_t> room = memory.resident_room();
  // A request equal to the room still fits: with 100 bytes left, 100 passes and 101 falls short.
  if (!room || bytes <= *room) return std::nullopt;
  // The cgroup names itself when it leaves no more than the host has.
  if (memory.cgroup_room == room) return fmt::format("the memory cgroup leaves {}", memory_amount(*room));
  return fmt::format("the host has {} available", memory_amount(*room));
}

std::optional<std::string> mapping_shortfall(std::uint64_t bytes, const ProcessMemory& memory) {
  const std::optional<LimitRoom>& limit = memory.limit_room;
  // Without a limit there is nothing to exceed, so any size passes.
  if (!limit || bytes <= limit->bytes) return std::nullopt;
  return fmt::format("the {} limit of {} leaves {}", limit->limit_name, memory_amount(limit->limit),
                     memory_amount(limit->bytes));
}

}  // namespace zur_common
