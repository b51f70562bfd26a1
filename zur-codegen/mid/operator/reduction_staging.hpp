// How the partial sums of a parallel reduction reach the reduction: all at
// once, streamed, or in batches of a nonzero count (a batch of 0 cannot be built).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {
class Hasher;
}

namespace zur_codegen::mid::op {

struct ReductionStaging {
  struct Complete {
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  struct Streamed {
    friend bool operator==(const Streamed&, const Streamed&) = default;
  };
  class Batched {
   public:
    // Nothing for a count of 0.
    static std::optional<Batched> create(std::uint16_t count) {
      if (count == 0) return std::nullopt;
      return Batched(count);
    }
    std::uint16_t count() const { return count_; }
    friend bool operator==(const Batched&, const Batched&) = default;

   private:
    explicit Batched(std::uint16_t count) : count_(count) {}
    std::uint16_t count_;
  };

  std::variant<Complete, Streamed, Batched> value;

  friend bool operator==(const ReductionStaging&, const ReductionStaging&) = default;
};

// `Complete`, `Streamed`, `Batched(4)`.
void write_debug(zur_common::DebugWriter& w, const ReductionStaging& staging);
void hash_append(layout::Hasher& h, const ReductionStaging& staging);

}  // namespace zur_codegen::mid::op
