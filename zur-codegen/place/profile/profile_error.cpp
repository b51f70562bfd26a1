/*
 * Builds the four kinds of profile error and turns them into text. Message and debug output each
 * visit the variant with one overload per alternative, so a new alternative does not compile until
 * both visitors handle it.
 */
#include "zur-codegen/place/profile/profile_error.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::place::profile {
namespace {

using E = ProfileError;

struct MessageOf {
  std::string operator()(const E::Placement& e) const { return e.error.message(); }
  std::string operator()(const E::Storage& e) const { return e.error.message(); }
  std::string operator()(const E::Invalid& e) const { return e.reason; }
  std::string operator()(const E::Io& e) const { return e.what; }
};

struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Placement& e) const { w.tuple("Placement").item(e.error).finish(); }
  void operator()(const E::Storage& e) const { w.tuple("Storage").item(e.error).finish(); }
  void operator()(const E::Invalid& e) const { w.tuple("Invalid").item(e.reason).finish(); }
  // Shows the code's words only; the step and path in `what` are left out.
  void operator()(const E::Io& e) const { w.tuple("Io").item(e.code.message()).finish(); }
};

}  // namespace

// Naming the alternative inside the braces picks it explicitly; the outer braces fill `value`.
ProfileError ProfileError::placement(PlacementError error) { return {Placement{std::move(error)}}; }
ProfileError ProfileError::storage(storage::StorageError error) { return {Storage{std::move(error)}}; }
ProfileError ProfileError::invalid(std::string reason) { return {Invalid{std::move(reason)}}; }
ProfileError ProfileError::io(std::error_code code, std::string what) { return {Io{code, std::move(what)}}; }

std::string ProfileError::message() const { return std::visit(MessageOf{}, value); }

std::optional<zur_common::Error> ProfileError::source() const {
  // Made from the code rather than from `what`, so the source does not repeat the step that the
  // message gives.
  if (const auto* io = std::get_if<Io>(&value)) return zur_common::Error::msg(io->code.message());
  return std::nullopt;
}

void write_debug(zur_common::DebugWriter& w, const ProfileError& error) { std::visit(DebugOf{w}, error.value); }

}  // namespace zur_codegen::place::profile
