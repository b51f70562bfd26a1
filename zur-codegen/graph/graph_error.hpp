// The error of every graph-building operation. It has no underlying cause;
// callers pass it on unchanged, so its messages reach the user as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "zur-codegen/graph/ids.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct GraphError {
  struct EmptyName {
    friend bool operator==(const EmptyName&, const EmptyName&) = default;
  };
  struct UnknownValue {
    ValueId value;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
  };
  struct UnknownSequence {
    ValueSequenceId sequence;
    friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
  };
  struct EmptyRepeat {
    friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
  };
  struct ShortSequence {
    ValueSequenceId sequence;
    std::size_t available;
    std::uint32_t required;
    friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
  };
  struct YieldArity {
    std::size_t expected;
    std::size_t actual;
    friend bool operator==(const YieldArity&, const YieldArity&) = default;
  };
  // The text of shape inference (or of split_heads).
  struct InvalidShape {
    std::string text;
    friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
  };
  struct SequenceShape {
    std::size_t entry;
    friend bool operator==(const SequenceShape&, const SequenceShape&) = default;
  };
  struct YieldShape {
    std::size_t index;
    friend bool operator==(const YieldShape&, const YieldShape&) = default;
  };

  std::variant<EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence, YieldArity, InvalidShape,
               SequenceShape, YieldShape>
      value;

  std::string message() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;
};

// The variant name with its payload: `UnknownValue(ValueId(9))`, `YieldArity { expected: 1, actual: 2 }`.
void write_debug(zur_common::DebugWriter& w, const GraphError& error);

}  // namespace zur_codegen::graph
