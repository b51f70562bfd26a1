#include "zur-elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zur-common/log.hpp"
#include "zur-elf/kernel_cache.hpp"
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

bool entry_complete(const KernelArtifact& artifact) {
  std::error_code ec;
  return fs::is_regular_file(artifact.object, ec) && fs::is_regular_file(artifact.metadata, ec) &&
         fs::is_regular_file(artifact.archive, ec) && artifact.inspect().has_value();
}

// Runs `zur-objdump <subcommand>` on the archive with its output in `output`.
std::expected<void, ElfError> object_tool_to(const Toolchain& toolchain, const char* subcommand,
                                             const KernelArtifact& artifact, const fs::path& output,
                                             std::string_view tool_name) {
  auto fd = open_file(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  FileDescriptor file(*fd);
  return run(toolchain.object_tool, {subcommand, toolchain.target, artifact.archive.native()}, tool_name, file.get());
}

}  // namespace

Toolchain Toolchain::from_sdk(const fs::path& sdk_root) {
  fs::path bin = sdk_root / "bin";
  return Toolchain{bin / "zurcc", bin / "zur-objdump", "zur21"};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, std::string_view name,
                                                           std::span<const std::string> defines) const {
  using zur_common::log::field;
  auto entry = cached_artifact(*this, source, defines);
  if (!entry) return std::unexpected(entry.error());

  std::error_code ec;
  fs::create_directories(entry->directory, ec);
  if (ec) return std::unexpected(ElfError::io(ec));
  auto lock_fd = open_file(entry->lock, O_RDWR | O_CREAT, 0666);
  if (!lock_fd) return std::unexpected(lock_fd.error());
  FileDescriptor lock(*lock_fd);
  if (auto locked = lock_exclusive(lock.get()); !locked) return std::unexpected(locked.error());

  const KernelArtifact& artifact = entry->artifact;
  if (entry_complete(artifact)) {
    ZUR_LOG(Debug, kTarget, "using cached kernel artifact", field("name", name), field("object", artifact.object));
    return artifact;
  }

  ZUR_LOG(Info, kTarget, "compiling kernel", field("name", name), field("source", source),
          field("defines", defines));
  std::vector<std::string> arguments{"--target", target};
  if (!suppresses_default_optimisation(defines)) arguments.emplace_back("-O2");
  if (fs::path parent = source.parent_path(); !parent.empty()) arguments.push_back("-I" + parent.native());
  arguments.insert(arguments.end(), defines.begin(), defines.end());
  arguments.push_back(source.native());
  arguments.emplace_back("-o");
  arguments.push_back(artifact.archive.native());
  if (auto compiled = run(compiler, arguments, "zurcc"); !compiled) return std::unexpected(compiled.error());

  if (auto extracted = object_tool_to(*this, "extract", artifact, artifact.object, "zur-objdump extract");
      !extracted) {
    return std::unexpected(extracted.error());
  }
  if (auto described = object_tool_to(*this, "metadata", artifact, artifact.metadata, "zur-objdump metadata");
      !described) {
    return std::unexpected(described.error());
  }
  if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());
  ZUR_LOG(Info, kTarget, "kernel artifact created", field("name", name), field("object", artifact.object));
  return artifact;
}

void write_debug(zur_common::DebugWriter& w, const Toolchain& t) {
  w.record("Toolchain").field("compiler", t.compiler).field("object_tool", t.object_tool).field("target", t.target).finish();
}

}  // namespace zur_elf
