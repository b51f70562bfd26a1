/*
 * Prints where a shard's contents come from by dispatching on the alternative its definition
 * holds. Alternatives that name a value or shard print that id in parentheses, and those without
 * data print as a bare name.
 */
#include "zur-codegen/low/graph/shard_definition.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {
namespace {

using D = ShardDefinition;

void write_variant(zur_common::DebugWriter& w, const D::Value& d) { w.tuple("Value").item(d.value).finish(); }
// The parameter is unnamed because the type carries no data; its only role is to select this
// overload.
void write_variant(zur_common::DebugWriter& w, const D::ExchangeStaging&) { w.unit("ExchangeStaging"); }
void write_variant(zur_common::DebugWriter& w, const D::LocalCopy& d) { w.tuple("LocalCopy").item(d.source).finish(); }
void write_variant(zur_common::DebugWriter& w, const D::Staging&) { w.unit("Staging"); }
void write_variant(zur_common::DebugWriter& w, const D::Alias& d) { w.tuple("Alias").item(d.target).finish(); }
void write_variant(zur_common::DebugWriter& w, const D::WritableAlias& d) {
  w.tuple("WritableAlias").item(d.target).finish();
}
void write_variant(zur_common::DebugWriter& w, const D::Unmaterialized&) { w.unit("Unmaterialized"); }

}  // namespace

void write_debug(zur_common::DebugWriter& w, const ShardDefinition& definition) {
  // Overload resolution on the held type picks the printer, so each alternative of the variant
  // needs a write_variant above.
  std::visit([&](const auto& d) { write_variant(w, d); }, definition.value);
}

}  // namespace zur_codegen::low::graph
