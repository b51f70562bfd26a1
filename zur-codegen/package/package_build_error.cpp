#include "zur-codegen/package/package_build_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::package {
namespace {

using E = PackageBuildError;

struct MessageOf {
  std::string operator()(const E::Io& e) const { return fmt::format("I/O error: {}", e.code.message()); }
  std::string operator()(const E::Invalid& e) const { return fmt::format("invalid package build: {}", e.reason); }
  std::string operator()(const E::Placement& e) const {
    return fmt::format("placement failed: {}", e.error.message());
  }
  std::string operator()(const E::Storage& e) const {
    return fmt::format("storage layout failed: {}", e.error.message());
  }
};

struct SourceOf {
  std::optional<zur_common::Error> operator()(const E::Io& e) const {
    return zur_common::Error::msg(e.code.message());
  }
  std::optional<zur_common::Error> operator()(const E::Invalid&) const { return std::nullopt; }
  std::optional<zur_common::Error> operator()(const E::Placement& e) const { return zur_common::chain_of(e.error); }
  std::optional<zur_common::Error> operator()(const E::Storage& e) const { return zur_common::chain_of(e.error); }
};

struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Io& e) const { w.tuple("Io").item(e.code.message()).finish(); }
  void operator()(const E::Invalid& e) const { w.tuple("Invalid").item(e.reason).finish(); }
  void operator()(const E::Placement& e) const { w.tuple("Placement").item(e.error).finish(); }
  void operator()(const E::Storage& e) const { w.tuple("Storage").item(e.error).finish(); }
};

}  // namespace

std::string PackageBuildError::message() const { return std::visit(MessageOf{}, value); }

std::optional<zur_common::Error> PackageBuildError::source() const { return std::visit(SourceOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const PackageBuildError& error) { std::visit(DebugOf{w}, error.value); }

}  // namespace zur_codegen::package
