/*
 * Gives CodegenError its text, its cause and its debug form, each by visiting the variant with a
 * small function object. Each visitor has one overload per alternative, so a new alternative does
 * not compile until all three handle it.
 */
#include "zur-codegen/emit/codegen_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::emit {
namespace {

using E = CodegenError;

struct MessageOf {
  std::string operator()(const E::Invalid& e) const { return fmt::format("invalid tile program: {}", e.reason); }
  std::string operator()(const E::Exchange& e) const {
    return fmt::format("exchange encoding failed: {}", e.error.message());
  }
};

// Invalid holds only a text, so it has no cause to hand on.
struct SourceOf {
  std::optional<zur_common::Error> operator()(const E::Invalid&) const { return std::nullopt; }
  std::optional<zur_common::Error> operator()(const E::Exchange& e) const { return zur_common::chain_of(e.error); }
};

// Refers to the caller's writer, so it must not outlive the visit.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Invalid& e) const { w.tuple("Invalid").item(e.reason).finish(); }
  void operator()(const E::Exchange& e) const { w.tuple("Exchange").item(e.error).finish(); }
};

}  // namespace

std::string CodegenError::message() const { return std::visit(MessageOf{}, value); }

std::optional<zur_common::Error> CodegenError::source() const { return std::visit(SourceOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const CodegenError& error) { std::visit(DebugOf{w}, error.value); }

}  // namespace zur_codegen::emit
