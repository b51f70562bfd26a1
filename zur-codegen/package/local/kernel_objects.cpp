#include "zur-codegen/package/local/kernel_objects.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "zur-common/parallel.hpp"

namespace zur_codegen::package::local {

std::expected<std::vector<std::uint8_t>, PackageBuildError> read_object_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PackageBuildError::io(std::error_code(errno, std::generic_category())));
  std::vector<std::uint8_t> bytes;
  // On the heap: the program must run under a small stack limit.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(PackageBuildError::io(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
  }
  ::close(fd);
  return bytes;
}

std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError> kernel_objects(
    const kernel::build::KernelBuildPlan& plan, const ValidatorContext& context) {
  auto runtime = read_object_file(context.runtime_object);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Each compilation that misses the kernel cache runs the compiler, a
  // process of its own: they run side by side, and the first failing
  // kernel's error in plan order is the one reported.
  auto compiled = zur_common::parallel_map(
      plan.compilations,
      [&](const kernel::build::KernelCompilation& compilation)
          -> std::expected<std::vector<std::uint8_t>, PackageBuildError> {
        auto artifact = context.package.toolchain.compile(context.package.runtime_directory / compilation.source,
                                                          compilation.name, compilation.defines);
        if (!artifact) return std::unexpected(PackageBuildError(std::move(artifact.error())));
        return read_object_file(artifact->object);
      });
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(compiled->size() + 1);
  objects.push_back(std::move(*runtime));
  for (std::vector<std::uint8_t>& object : *compiled) objects.push_back(std::move(object));
  return objects;
}

}  // namespace zur_codegen::package::local
