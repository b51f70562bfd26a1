/*
 * Turns a graph error into text in two forms: a sentence for the user and a structural form for
 * debug output. Both go through std::visit with a visitor that has one overload per alternative,
 * so a new alternative does not compile until both visitors handle it. The sentences embed ids in
 * their debug form, which keeps the kind of id visible.
 */
#include "zur-codegen/graph/graph_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::graph {
namespace {

using zur_common::dbg;

struct MessageOf {
  std::string operator()(const GraphError::EmptyName&) const { return "graph name must not be empty"; }
  std::string operator()(const GraphError::UnknownValue& e) const {
    return fmt::format("value {} is not available in this operation list", dbg(e.value));
  }
  std::string operator()(const GraphError::UnknownSequence& e) const {
    return fmt::format("value sequence {} does not exist", dbg(e.sequence));
  }
  std::string operator()(const GraphError::EmptyRepeat&) const { return "repeat count must be nonzero"; }
  // With 2 entries and a repeat count of 3 the text ends in "has 2 entries for 3 iterations": what
  // exists comes first, what is needed second.
  std::string operator()(const GraphError::ShortSequence& e) const {
    return fmt::format("value sequence {} has {} entries for {} iterations", dbg(e.sequence), e.available, e.required);
  }
  std::string operator()(const GraphError::YieldArity& e) const {
    return fmt::format("repeat body yielded {} values for {} carried values", e.actual, e.expected);
  }
  std::string operator()(const GraphError::InvalidShape& e) const {
    return fmt::format("operation has invalid shapes: {}", e.text);
  }
  std::string operator()(const GraphError::SequenceShape& e) const {
    return fmt::format("value sequence entry {} has a different shape from its first entry", e.entry);
  }
  // The index appears twice because yields and carried values pair by position: yield 1 must have
  // the shape of carried value 1.
  std::string operator()(const GraphError::YieldShape& e) const {
    return fmt::format("repeat yield {} does not have the shape of carried value {}", e.index, e.index);
  }
};

// Holds the writer by reference, so it must not outlive that writer; write_debug builds one for a
// single visit. Alternatives without data are written as a bare name.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const GraphError::EmptyName&) const { w.unit("EmptyName"); }
  void operator()(const GraphError::UnknownValue& e) const { w.tuple("UnknownValue").item(e.value).finish(); }
  void operator()(const GraphError::UnknownSequence& e) const {
    w.tuple("UnknownSequence").item(e.sequence).finish();
  }
  void operator()(const GraphError::EmptyRepeat&) const { w.unit("EmptyRepeat"); }
  void operator()(const GraphError::ShortSequence& e) const {
    w.record("ShortSequence")
        .field("sequence", e.sequence)
        .field("available", e.available)
        .field("required", e.required)
        .finish();
  }
  void operator()(const GraphError::YieldArity& e) const {
    w.record("YieldArity").field("expected", e.expected).field("actual", e.actual).finish();
  }
  void operator()(const GraphError::InvalidShape& e) const { w.tuple("InvalidShape").item(e.text).finish(); }
  void operator()(const GraphError::SequenceShape& e) const { w.record("SequenceShape").field("entry", e.entry).finish(); }
  void operator()(const GraphError::YieldShape& e) const { w.record("YieldShape").field("index", e.index).finish(); }
};

}  // namespace

std::string GraphError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const GraphError& error) { std::visit(DebugOf{w}, error.value); }

}  // namespace zur_codegen::graph
