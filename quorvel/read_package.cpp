/*
 * Opens the package file and hands the descriptor to the package reader, turning either failure
 * into the program's error type.
 */
#include "quorvel/read_package.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "zur-common/file_descriptor.hpp"

namespace quorvel {

std::expected<zur_package::Application, zur_common::Error> read_package(const std::filesystem::path& path) {
  zur_common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // errno is captured first, before building the message and path strings could overwrite it.
    const std::error_code code(errno, std::system_category());
    return std::unexpected(zur_common::Error::msg(code.message()).context("open " + path.string()));
  }
  auto application = zur_package::Application::read(std::move(file));
  if (!application) return std::unexpected(zur_common::chain_of(application.error()));
  return std::move(*application);
}

}  // namespace quorvel
