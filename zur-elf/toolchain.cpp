#include "zur-elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "zur-common/file_descriptor.hpp"
#include "zur-common/log.hpp"
#include "zur-common/output_destination.hpp"
#include "zur-common/temporary_file.hpp"
#include "zur-elf/file_bytes.hpp"
#include "zur-elf/kernel_cache.hpp"
#include "zur-elf/kernel_metadata.hpp"
#include "zur-elf/object_summary.hpp"
#include "zur-elf/tool_run.hpp"

namespace zur_elf {
namespace {

namespace fs = std::filesystem;
using zur_common::OpenDirectory;
constexpr const char* kTarget = "zur_elf";

// The output rule's refusals carry their own words; a plain system error reads
// as every other I/O error of this module.
ElfError refused(const zur_common::DestinationError& error) {
  if (error.reason == error.code.message()) return ElfError::io_errno(error.code.value());
  return ElfError{ElfError::Kind::Io, error.reason, error.code, {}, nullptr};
}

std::expected<void, ElfError> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(ElfError::io_errno(errno));
  }
  return {};
}

// What a whole file of an entry looks like: the archive is not empty (its
// format is the compiler's own).
std::expected<void, ElfError> check_archive(const fs::path& archive) {
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::unexpected(ElfError::tool("zurcc wrote no archive"));
  if (ec) return std::unexpected(ElfError::io(ec));
  if (size == 0) return std::unexpected(ElfError::tool("zurcc wrote an empty archive"));
  return {};
}

// The object inspects as a ZUR object, the metadata reads as kernel metadata,
// and the two describe the same compilation: each file alone may be whole
// while the pair came from different entries.
std::expected<void, ElfError> check_object_and_metadata(const KernelArtifact& artifact, std::string_view target) {
  auto object = read_file_bytes(artifact.object);
  if (!object) return std::unexpected(object.error());
  if (auto summary = inspect_object(*object); !summary) return std::unexpected(summary.error());
  auto metadata = read_kernel_metadata(artifact.metadata);
  if (!metadata) return std::unexpected(metadata.error());
  return check_object_agrees(*metadata, *object, target);
}

// A file of the entry as it must be to be reused: a regular file, found
// without following a link, that only its owner (and a group the cache is
// shared with) may have written.
bool kept_file(const OpenDirectory& entry, const fs::path& file) {
  struct stat info {};
  return ::fstatat(entry.fd(), file.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & S_IWOTH) == 0;
}

bool entry_complete(const OpenDirectory& entry, const KernelArtifact& artifact, std::string_view target) {
  return kept_file(entry, artifact.object) && kept_file(entry, artifact.metadata) &&
         kept_file(entry, artifact.archive) && check_archive(artifact.archive).has_value() &&
         check_object_and_metadata(artifact, target).has_value();
}

// Removes what writers that no longer run left in the entry: an interrupted
// build's files, or a killed tool's. A live writer's temporary stays (a tool
// left running by a killed build may still rename it); under the entry's
// lock no other thread of this process writes here, so its own are stale too.
void remove_stale_temporaries(const OpenDirectory& entry) {
  const auto removed = zur_common::remove_gone_writers_temporaries(
      entry.fd(), zur_common::Leftovers{.runners_only = false, .this_process_too = true, .directories = true});
  for (const std::string& name : removed) {
    ZUR_LOG(Debug, kTarget, "removed stale kernel cache temporary",
            zur_common::log::field("path", entry.path() / name));
  }
}

// A directory in the entry where the tools write the three files under their
// own names; removed on every path out, empty once they were moved in place.
class BuildDirectory {
 public:
  // `entry_path` names the entry as the caller did; the tools get paths below it.
  static std::expected<std::unique_ptr<BuildDirectory>, ElfError> create(const OpenDirectory& entry,
                                                                          const fs::path& entry_path) {
    static std::atomic<unsigned> counter{0};
    std::string name = zur_common::temporary_name("build", ::getpid(), counter++);
    auto made = zur_common::make_directory_at(entry, name);
    if (!made) return std::unexpected(refused(made.error()));
    fs::path path = entry_path / name;
    return std::unique_ptr<BuildDirectory>(
        new BuildDirectory(entry, std::move(*made), std::move(path), std::move(name)));
  }
  BuildDirectory(const BuildDirectory&) = delete;
  BuildDirectory& operator=(const BuildDirectory&) = delete;
  ~BuildDirectory() { zur_common::remove_tree_at(entry_.fd(), name_); }
  const fs::path& path() const { return path_; }
  const OpenDirectory& directory() const { return directory_; }

 private:
  BuildDirectory(const OpenDirectory& entry, OpenDirectory directory, fs::path path, std::string name)
      : entry_(entry), directory_(std::move(directory)), path_(std::move(path)), name_(std::move(name)) {}
  const OpenDirectory& entry_;
  OpenDirectory directory_;
  fs::path path_;
  std::string name_;
};

std::expected<void, ElfError> sync_file(const OpenDirectory& directory, const char* name) {
  const int fd = ::openat(directory.fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ElfError::io_errno(errno));
  zur_common::FileDescriptor file(fd);
  if (::fsync(file.get()) != 0) return std::unexpected(ElfError::io_errno(errno));
  return {};
}

// Runs `zur-objdump <subcommand>` on the archive, its output copied whole
// into the fresh file `output` of the build directory and flushed to disk.
std::expected<void, ElfError> object_tool_to(const Toolchain& toolchain, const char* subcommand,
                                             const fs::path& archive, const OpenDirectory& directory,
                                             const char* output, std::string_view tool_name) {
  auto fd = zur_common::create_file_at(directory, output);
  if (!fd) return std::unexpected(refused(fd.error()));
  zur_common::FileDescriptor file(*fd);
  if (auto ran = run(toolchain.object_tool, {subcommand, toolchain.target, archive.native()}, tool_name, file.get());
      !ran) {
    return ran;
  }
  if (::fsync(file.get()) != 0) return std::unexpected(ElfError::io_errno(errno));
  return {};
}

// Builds the three files in a directory of their own, checks each, and only
// then moves them into the entry, so that the entry never holds part of one.
std::expected<void, ElfError> build_entry(const Toolchain& toolchain, const CacheEntry& entry,
                                          const OpenDirectory& entry_directory, const fs::path& source,
                                          std::span<const std::string> defines) {
  auto building = BuildDirectory::create(entry_directory, entry.directory);
  if (!building) return std::unexpected(building.error());
  const fs::path& dir = (*building)->path();
  const OpenDirectory& held = (*building)->directory();
  const KernelArtifact fresh{dir / "kernel.gp", dir / "kernel.o", dir / "kernel.json"};

  std::vector<std::string> arguments{"--target", toolchain.target};
  if (!suppresses_default_optimisation(defines)) arguments.emplace_back("-O2");
  if (fs::path parent = source.parent_path(); !parent.empty()) arguments.push_back("-I" + parent.native());
  arguments.insert(arguments.end(), defines.begin(), defines.end());
  arguments.push_back(source.native());
  arguments.emplace_back("-o");
  arguments.push_back(fresh.archive.native());
  if (auto compiled = run(toolchain.compiler, arguments, "zurcc"); !compiled) return compiled;
  if (auto checked = check_archive(fresh.archive); !checked) return checked;
  if (auto synced = sync_file(held, "kernel.gp"); !synced) return synced;

  if (auto extracted = object_tool_to(toolchain, "extract", fresh.archive, held, "kernel.o", "zur-objdump extract");
      !extracted) {
    return extracted;
  }
  if (auto described =
          object_tool_to(toolchain, "metadata", fresh.archive, held, "kernel.json", "zur-objdump metadata");
      !described) {
    return described;
  }
  if (auto checked = check_object_and_metadata(fresh, toolchain.target); !checked) return checked;

  // The object last: an entry is reused only with all three in place.
  for (const char* name : {"kernel.gp", "kernel.json", "kernel.o"}) {
    if (::renameat(held.fd(), name, entry_directory.fd(), name) != 0) {
      return std::unexpected(ElfError::io_errno(errno));
    }
  }
  return {};
}

// Logs, once per process for each pair, that the cache moved to the runner's
// private root because another user holds the shared name.
void log_passed_over(const KernelCacheRoot& root) {
  static std::mutex mutex;
  static std::set<std::pair<fs::path, fs::path>> logged;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!logged.emplace(root.passed_over, root.path).second) return;
  }
  using zur_common::log::field;
  ZUR_LOG(Info, kTarget, "kernel cache directory belongs to another user; using a private one",
          field("shared", root.passed_over), field("owner", root.passed_over_owner), field("root", root.path));
}

// The cache root, made when missing and held open. The program's own
// directories (below the user's cache home, or in the temporary directory)
// left writable by others are closed to them; the one in the temporary
// directory must be the runner's alone.
std::expected<OpenDirectory, ElfError> open_root(const KernelCacheRoot& root) {
  using Origin = KernelCacheRoot::Origin;
  if (!root.passed_over.empty()) log_passed_over(root);
  if (root.origin == Origin::Home) {
    auto program = zur_common::open_output_directory(root.base / "tarnwick", {.repair = true});
    if (!program) return std::unexpected(refused(program.error()));
  }
  // An empty root names the working directory, as every relative one starts from it.
  auto opened = zur_common::open_output_directory(
      root.path.empty() ? fs::path(".") : root.path,
      {.runners_own = root.origin == Origin::Temporary, .repair = root.origin != Origin::Named});
  if (!opened) return std::unexpected(refused(opened.error()));
  return std::move(*opened);
}

// The entry, made when missing: never through another user's link, never
// another user's in a shared root. One of the runner's own left writable by
// others is closed to them, and what it held is no longer trusted: a lock
// someone else put there goes, and the entry is built afresh.
std::expected<OpenDirectory, ElfError> open_entry(const OpenDirectory& root, const CacheEntry& entry) {
  auto opened = zur_common::open_output_directory(root.path() / entry.digest, {.repair = true});
  if (!opened) return std::unexpected(refused(opened.error()));
  if (opened->repaired()) {
    ZUR_LOG(Info, kTarget, "kernel cache entry was writable by other users; closed to them and rebuilt",
            zur_common::log::field("entry", entry.directory));
    const std::string lock = entry.lock.filename();
    struct stat info {};
    if (::fstatat(opened->fd(), lock.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
      ::unlinkat(opened->fd(), lock.c_str(), 0);
    }
  }
  return std::move(*opened);
}

std::expected<KernelArtifact, ElfError> compile_in_entry(const Toolchain& toolchain, const CacheEntry& entry,
                                                         const OpenDirectory& root, const fs::path& source,
                                                         std::string_view name,
                                                         std::span<const std::string> defines) {
  using zur_common::log::field;
  auto directory = open_entry(root, entry);
  if (!directory) return std::unexpected(directory.error());
  auto lock_fd = zur_common::open_lock_file_at(*directory, entry.lock.filename());
  if (!lock_fd) return std::unexpected(refused(lock_fd.error()));
  zur_common::FileDescriptor lock(*lock_fd);
  if (auto locked = lock_exclusive(lock.get()); !locked) return std::unexpected(locked.error());
  remove_stale_temporaries(*directory);

  const KernelArtifact& artifact = entry.artifact;
  if (!directory->repaired() && entry_complete(*directory, artifact, toolchain.target)) {
    ZUR_LOG(Debug, kTarget, "using cached kernel artifact", field("name", name), field("object", artifact.object));
    return artifact;
  }

  ZUR_LOG(Info, kTarget, "compiling kernel", field("name", name), field("source", source),
          field("defines", defines));
  if (auto built = build_entry(toolchain, entry, *directory, source, defines); !built) {
    return std::unexpected(built.error());
  }
  ZUR_LOG(Info, kTarget, "kernel artifact created", field("name", name), field("object", artifact.object));
  return artifact;
}

}  // namespace

Toolchain Toolchain::from_sdk(const fs::path& sdk_root) {
  fs::path bin = sdk_root / "bin";
  return Toolchain{bin / "zurcc", bin / "zur-objdump", "zur21"};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, std::string_view name,
                                                           std::span<const std::string> defines) const {
  // One choice of root for the whole compilation.
  const KernelCacheRoot root = choose_kernel_cache_root();
  auto digest = kernel_cache_digest(*this, source, defines);
  if (!digest) return std::unexpected(digest.error());
  const CacheEntry entry = entry_under(root.path, std::move(*digest));
  auto artifact = [&]() -> std::expected<KernelArtifact, ElfError> {
    auto opened = open_root(root);
    if (!opened) return std::unexpected(opened.error());
    return compile_in_entry(*this, entry, *opened, source, name, defines);
  }();
  if (!artifact) return std::unexpected(ElfError::entry(entry.directory, std::move(artifact.error())));
  return artifact;
}

void write_debug(zur_common::DebugWriter& w, const Toolchain& t) {
  w.record("Toolchain").field("compiler", t.compiler).field("object_tool", t.object_tool).field("target", t.target).finish();
}

}  // namespace zur_elf
