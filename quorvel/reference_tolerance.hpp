// The rule a device output must meet against its host reference: per element
// (abs(device - host) <= rtol × abs(host) + atol), or per row (the smallest
// cosine similarity between device and host rows strictly above a minimum).
#pragma once

#include <variant>

namespace quorvel {

struct ReferenceTolerance {
  struct Elementwise {
    float atol = 0.0f;
    float rtol = 0.0f;
  };
  struct Cosine {
    double minimum = 0.0;
  };

  std::variant<Elementwise, Cosine> value;
};

}  // namespace quorvel
