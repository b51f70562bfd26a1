/*
 * Hands the write to the application and sorts its errors by kind, because only Io failures gain
 * the path; the others are merely converted to the common error type.
 */
#include "quorvel/write_package.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> write_package(const zur_package::Application& application,
                                                     const std::filesystem::path& path) {
  auto written = application.write_file(path);
  if (written) return {};
  if (written.error().kind == zur_package::PackageError::Kind::Io) {
    return std::unexpected(zur_common::with_context(written.error(), "create " + path.string()));
  }
  return std::unexpected(zur_common::chain_of(written.error()));
}

}  // namespace quorvel
