#include "quorvel/package_directory.hpp"

#include <filesystem>
#include <system_error>

namespace quorvel {

std::expected<void, zur_common::Error> create_package_directory(const Arguments& arguments) {
  if (arguments.reuse_package) return {};
  const auto directory = arguments.package.parent_path();
  if (directory.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected(zur_common::Error::msg(error.message()).context("create " + directory.string()));
  }
  return {};
}

}  // namespace quorvel
