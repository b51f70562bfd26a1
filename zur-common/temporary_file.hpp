// The temporary files a writer fills beside its target before renaming them
// over it. Their name, ".<target>.<pid>.<n>.tmp", tells which target and which
// process they belong to, so that what a writer that no longer runs left
// behind (a signal or a crash between creating and renaming) can be told from
// a live writer's and removed, by directory descriptor and never through a
// link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zur_common {

// ".<target>.<writer>.<n>.tmp".
std::string temporary_name(std::string_view target, pid_t writer, std::uint64_t n);

struct TemporaryName {
  std::string_view target;
  pid_t writer = 0;
};

// The target and writer of a name in that form, or none.
std::optional<TemporaryName> parse_temporary_name(std::string_view name);

// Whether no process `writer` runs any more. A process of another user's
// counts as running.
bool writer_gone(pid_t writer);

// Which leftovers `remove_gone_writers_temporaries` takes.
struct Leftovers {
  // Only those of this target; those of every target when absent.
  std::optional<std::string_view> target = std::nullopt;
  // Only files the runner owns: in a directory others write to, theirs are theirs.
  bool runners_only = true;
  // This process's own count as gone too: the caller holds a lock that keeps
  // its other threads from writing there.
  bool this_process_too = false;
  // A temporary directory goes with everything in it; otherwise only files are taken.
  bool directories = false;
};

// Removes from the open directory `directory` the temporaries `which` names
// whose writer is gone, and returns their names. Nothing is followed through a
// link; what cannot be removed stays.
std::vector<std::string> remove_gone_writers_temporaries(int directory, const Leftovers& which);

// Removes `name` in the open directory `directory`, with everything in it
// when it is a directory, never following a link. Best effort.
void remove_tree_at(int directory, const std::string& name);

}  // namespace zur_common
