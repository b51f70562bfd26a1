// The compiled runtime's object file that every candidate's package links:
// a path known up front, or the one the build's runtime compile makes, which
// may still be running beside the plan search when a candidate first needs
// it. Reading a pending one waits for the compile (helping it, so a pool task
// may wait), or runs the compile when no one has started it. Copies share
// one compile, whose outcome, failure included, is kept.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

class RuntimeObject {
 public:
  using Compile = std::function<std::expected<std::filesystem::path, PackageBuildError>()>;

  // A path known up front; implicit, so that a context names one directly.
  template <class P>
    requires(!std::same_as<std::remove_cvref_t<P>, RuntimeObject> && std::constructible_from<std::filesystem::path, P>)
  RuntimeObject(P&& path) : ready_(std::forward<P>(path)) {}

  // The path `compile` makes, run once by the first caller of `path`.
  static RuntimeObject compiled_by(Compile compile);

  // The object's path, or the compile's error.
  std::expected<std::filesystem::path, PackageBuildError> path() const;

 private:
  struct Pending;
  RuntimeObject() = default;

  std::filesystem::path ready_;
  std::shared_ptr<const Pending> pending_;
};

}  // namespace zur_codegen::package::local
