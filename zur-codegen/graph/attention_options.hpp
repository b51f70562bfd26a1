// Options of a flash-attention operation: causal masking and the factor the
// attention scores are scaled by. Shape inference ignores `causal`.
#pragma once

#include <cstdint>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct AttentionScale {
  // Scores scaled by 1 / sqrt(w), w the query's last dimension.
  struct InverseSqrtQueryWidth {
    friend bool operator==(const InverseSqrtQueryWidth&, const InverseSqrtQueryWidth&) = default;
  };
  // Scores scaled by the binary32 value whose bit pattern is `bits`.
  struct ValueBits {
    std::uint32_t bits;
    friend bool operator==(const ValueBits&, const ValueBits&) = default;
  };

  std::variant<InverseSqrtQueryWidth, ValueBits> value;

  friend bool operator==(const AttentionScale&, const AttentionScale&) = default;
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;

  friend bool operator==(const AttentionOptions&, const AttentionOptions&) = default;
};

void write_debug(zur_common::DebugWriter& w, const AttentionScale::InverseSqrtQueryWidth& scale);
void write_debug(zur_common::DebugWriter& w, const AttentionScale::ValueBits& scale);
void write_debug(zur_common::DebugWriter& w, const AttentionScale& scale);
void write_debug(zur_common::DebugWriter& w, const AttentionOptions& options);

}  // namespace zur_codegen::graph
