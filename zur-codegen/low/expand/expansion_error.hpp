// The error of every tile expansion step: values, results, plans and repeats
// the expansion cannot represent, running out of ids, and the layout and
// storage failures of the layer below, whose texts it embeds unchanged and
// which it reports as its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::expand {

struct ExpansionError {
  struct EmptyTileGroup {
    friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
  };
  struct UnknownValue {
    mid::MidValueId value;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
  };
  struct ResultArity {
    friend bool operator==(const ResultArity&, const ResultArity&) = default;
  };
  // Where the plan failed, as far as the failing step knows it: the graph
  // operation and the mid-level value of the step, and the tile whose shard
  // could not be built.
  struct InvalidOperatorPlan {
    std::optional<zur_codegen::graph::OperationId> operation;
    std::optional<mid::MidValueId> value;
    std::optional<std::uint16_t> tile;
    friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
  };
  struct InvalidConversionPlan {
    friend bool operator==(const InvalidConversionPlan&, const InvalidConversionPlan&) = default;
  };
  struct InvalidRepeat {
    friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
  };
  // The index of the carried value.
  struct RepeatRequiresInPlace {
    std::uint64_t carried;
    friend bool operator==(const RepeatRequiresInPlace&, const RepeatRequiresInPlace&) = default;
  };
  // The index of the iterated input.
  struct InvalidIteratedBlocks {
    std::uint64_t iterated;
    friend bool operator==(const InvalidIteratedBlocks&, const InvalidIteratedBlocks&) = default;
  };
  struct IdOverflow {
    friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
  };
  struct Layout {
    mid::layout::LayoutError error;
    friend bool operator==(const Layout&, const Layout&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };

  std::variant<EmptyTileGroup, UnknownValue, ResultArity, InvalidOperatorPlan, InvalidConversionPlan, InvalidRepeat,
               RepeatRequiresInPlace, InvalidIteratedBlocks, IdOverflow, Layout, Storage>
      value;

  // The fixed text with the payload filled in; the layout and storage texts
  // appear unchanged after their prefixes.
  std::string message() const;
  // The wrapped layout or storage error; none for the other variants.
  std::optional<zur_common::Error> source() const;

  friend bool operator==(const ExpansionError&, const ExpansionError&) = default;
};

// The variant name, with its payload in parentheses: `UnknownValue(MidValueId(3))`,
// `RepeatRequiresInPlace(1)`, `Layout(EmptyTileGroup)`, `IdOverflow`.
void write_debug(zur_common::DebugWriter& w, const ExpansionError& error);

}  // namespace zur_codegen::low::expand
