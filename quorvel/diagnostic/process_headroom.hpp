// What the process may still start and map before the system refuses it: the
// threads its pids cgroups and RLIMIT_NPROC leave, and the bytes its
// address-space and data-segment limits leave. The BLAS library reacts to a
// refused thread or buffer by raising SIGINT, leaving a dead thread behind or
// retrying the mapping forever, so it is sized by these figures before it is
// asked for anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zur-common/process_memory.hpp"

namespace quorvel::diagnostic {

// Threads (tasks) the process may still start; none when nothing limits
// them. The lowest of what every pids cgroup above the process leaves
// (pids.max - pids.current, cgroup v1 or v2) and what RLIMIT_NPROC leaves
// the user, where it applies.
std::optional<std::uint64_t> tasks_left();

// The cgroup part of `tasks_left`, from the texts of /proc/self/cgroup and
// /proc/self/mountinfo; the limit files are read under the mount points that
// `mountinfo` names.
std::optional<std::uint64_t> tasks_left_in_cgroups(std::string_view proc_self_cgroup, std::string_view mountinfo);

// Bytes of address space the process may still map under its tightest
// limit: RLIMIT_AS against the whole address space, RLIMIT_DATA against the
// private writable mappings. None when neither limit is set.
using MemoryHeadroom = zur_common::LimitRoom;
std::optional<MemoryHeadroom> memory_left();

}  // namespace quorvel::diagnostic
