#include "zur-elf/toolchain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zur-common/log.hpp"
#include "zur-elf/file_bytes.hpp"
#include "zur-elf/kernel_cache.hpp"
#include "zur-elf/kernel_metadata.hpp"
#include "zur-elf/object_summary.hpp"
#include "zur-elf/tool_run.hpp"

namespace zur_elf {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "zur_elf";

// An open file descriptor, closed on every path out (which also drops a lock held on it).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<int, ElfError> open_file(const fs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ElfError::io_errno(errno));
  return fd;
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

bool entry_complete(const KernelArtifact& artifact, std::string_view target) {
  std::error_code ec;
  return fs::is_regular_file(artifact.object, ec) && fs::is_regular_file(artifact.metadata, ec) &&
         fs::is_regular_file(artifact.archive, ec) && check_archive(artifact.archive).has_value() &&
         check_object_and_metadata(artifact, target).has_value();
}

// The writer of a temporary named ".<anything>.<pid>.<n>.tmp", as every writer
// of the cache (this driver and the tools' own atomic writes) names them.
std::optional<pid_t> temporary_writer(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  auto last_number = [&]() -> std::optional<std::uint64_t> {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : name.substr(dot + 1)) {
      if (c < '0' || c > '9' || value > 0xFFFFFFFFu) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    name = name.substr(0, dot);
    return value;
  };
  if (!last_number()) return std::nullopt;
  const auto pid = last_number();
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFFu) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Removes what writers that no longer run left in the entry: an interrupted
// build's files, or a killed tool's. A live writer's temporary stays (a tool
// left running by a killed build may still rename it); under the entry's
// lock no other thread of this process writes here, so its own are stale too.
void remove_stale_temporaries(const fs::path& directory) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto writer = temporary_writer(name);
    if (!writer) continue;
    if (*writer != ::getpid() && !(::kill(*writer, 0) != 0 && errno == ESRCH)) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (!removed) {
      ZUR_LOG(Debug, kTarget, "removed stale kernel cache temporary", zur_common::log::field("path", it->path()));
    }
  }
}

// A directory in the entry where the tools write the three files under their
// own names; removed on every path out, empty once they were moved in place.
class BuildDirectory {
 public:
  static std::expected<std::unique_ptr<BuildDirectory>, ElfError> create(const fs::path& entry) {
    static std::atomic<unsigned> counter{0};
    fs::path path = entry / fmt::format(".build.{}.{}.tmp", ::getpid(), counter++);
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(ElfError::io_errno(errno));
    return std::unique_ptr<BuildDirectory>(new BuildDirectory(std::move(path)));
  }
  BuildDirectory(const BuildDirectory&) = delete;
  BuildDirectory& operator=(const BuildDirectory&) = delete;
  ~BuildDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit BuildDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::expected<void, ElfError> sync_file(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  FileDescriptor file(*fd);
  if (::fsync(file.get()) != 0) return std::unexpected(ElfError::io_errno(errno));
  return {};
}

// Runs `zur-objdump <subcommand>` on the archive, its output copied whole
// into a fresh `output` and flushed to disk.
std::expected<void, ElfError> object_tool_to(const Toolchain& toolchain, const char* subcommand,
                                             const fs::path& archive, const fs::path& output,
                                             std::string_view tool_name) {
  auto fd = open_file(output, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error());
  FileDescriptor file(*fd);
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
                                          const fs::path& source, std::span<const std::string> defines) {
  auto building = BuildDirectory::create(entry.directory);
  if (!building) return std::unexpected(building.error());
  const fs::path& dir = (*building)->path();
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
  if (auto synced = sync_file(fresh.archive); !synced) return synced;

  if (auto extracted = object_tool_to(toolchain, "extract", fresh.archive, fresh.object, "zur-objdump extract");
      !extracted) {
    return extracted;
  }
  if (auto described = object_tool_to(toolchain, "metadata", fresh.archive, fresh.metadata, "zur-objdump metadata");
      !described) {
    return described;
  }
  if (auto checked = check_object_and_metadata(fresh, toolchain.target); !checked) return checked;

  // The object last: an entry is reused only with all three in place.
  const KernelArtifact& artifact = entry.artifact;
  for (const auto& [from, to] : {std::pair{&fresh.archive, &artifact.archive},
                                 std::pair{&fresh.metadata, &artifact.metadata},
                                 std::pair{&fresh.object, &artifact.object}}) {
    if (::rename(from->c_str(), to->c_str()) != 0) return std::unexpected(ElfError::io_errno(errno));
  }
  return {};
}

std::expected<KernelArtifact, ElfError> compile_in_entry(const Toolchain& toolchain, const CacheEntry& entry,
                                                         const fs::path& source, std::string_view name,
                                                         std::span<const std::string> defines) {
  using zur_common::log::field;
  std::error_code ec;
  fs::create_directories(entry.directory, ec);
  if (ec) return std::unexpected(ElfError::io(ec));
  auto lock_fd = open_file(entry.lock, O_RDWR | O_CREAT, 0666);
  if (!lock_fd) return std::unexpected(lock_fd.error());
  FileDescriptor lock(*lock_fd);
  if (auto locked = lock_exclusive(lock.get()); !locked) return std::unexpected(locked.error());
  remove_stale_temporaries(entry.directory);

  const KernelArtifact& artifact = entry.artifact;
  if (entry_complete(artifact, toolchain.target)) {
    ZUR_LOG(Debug, kTarget, "using cached kernel artifact", field("name", name), field("object", artifact.object));
    return artifact;
  }

  ZUR_LOG(Info, kTarget, "compiling kernel", field("name", name), field("source", source),
          field("defines", defines));
  if (auto built = build_entry(toolchain, entry, source, defines); !built) return std::unexpected(built.error());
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
  auto entry = cached_artifact(*this, source, defines);
  if (!entry) return std::unexpected(entry.error());
  auto artifact = compile_in_entry(*this, *entry, source, name, defines);
  if (!artifact) return std::unexpected(ElfError::entry(entry->directory, std::move(artifact.error())));
  return artifact;
}

void write_debug(zur_common::DebugWriter& w, const Toolchain& t) {
  w.record("Toolchain").field("compiler", t.compiler).field("object_tool", t.object_tool).field("target", t.target).finish();
}

}  // namespace zur_elf
