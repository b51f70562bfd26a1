/*
 * Serves a path stored up front or one made by a shared compile, with `pending_` deciding which.
 */
#include "zur-codegen/package/local/runtime_object.hpp"

#include "zur-common/once_cell.hpp"

namespace zur_codegen::package::local {

struct RuntimeObject::Pending {
  Compile compile;
  zur_common::OnceCell<std::expected<std::filesystem::path, PackageBuildError>> compiled;
};

RuntimeObject RuntimeObject::compiled_by(Compile compile) {
  auto pending = std::make_shared<Pending>();
  pending->compile = std::move(compile);
  RuntimeObject object;
  // `pending_` points to const, so `compile` has to be set before this assignment.
  object.pending_ = std::move(pending);
  return object;
}

std::expected<std::filesystem::path, PackageBuildError> RuntimeObject::path() const {
  if (!pending_) return ready_;
  return pending_->compiled.get_or_init([this] { return pending_->compile(); });
}

}  // namespace zur_codegen::package::local
