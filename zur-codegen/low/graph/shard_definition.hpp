// Where a shard's contents come from: a piece of a mid-level value, a buffer
// an exchange or a conversion fills, a copy or an alias of another shard, or
// nothing of its own (its views are redirected while the graph is built).
// The variant order is the tag order.
#pragma once

#include <variant>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct ShardDefinition {
  // A shard of a mid-level value, cut from that value's layout.
  struct Value {
    mid::MidValueId value;
    friend bool operator==(const Value&, const Value&) = default;
  };
  // Filled by an exchange phase, such as partial sums received for a reduction.
  struct ExchangeStaging {
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };
  // Holds a copy of the named shard's bytes.
  struct LocalCopy {
    BlockValueId source;
    friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
  };
  // Scratch of one conversion or reduction.
  struct Staging {
    friend bool operator==(const Staging&, const Staging&) = default;
  };
  // Shares the named shard's storage.
  struct Alias {
    BlockValueId target;
    friend bool operator==(const Alias&, const Alias&) = default;
  };
  // Shares the named shard's storage and overwrites it.
  struct WritableAlias {
    BlockValueId target;
    friend bool operator==(const WritableAlias&, const WritableAlias&) = default;
  };
  // No storage of its own.
  struct Unmaterialized {
    friend bool operator==(const Unmaterialized&, const Unmaterialized&) = default;
  };

  std::variant<Value, ExchangeStaging, LocalCopy, Staging, Alias, WritableAlias, Unmaterialized> value;

  friend bool operator==(const ShardDefinition&, const ShardDefinition&) = default;
};

// `Value(MidValueId(4))`, `ExchangeStaging`, `LocalCopy(BlockValueId(7))`,
// `Staging`, `Alias(..)`, `WritableAlias(..)`, `Unmaterialized`.
void write_debug(zur_common::DebugWriter& w, const ShardDefinition& definition);

}  // namespace zur_codegen::low::graph
