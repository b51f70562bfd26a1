// Helpers of the host data path tests: readable host tensors in failure
// messages and small shard records of each element order.
#pragma once

#include <ostream>

#include "quorvel/diagnostic/host_tensor.hpp"

namespace quorvel::diagnostic {

inline void PrintTo(const HostTensor& tensor, std::ostream* out) {
  *out << "HostTensor { shape: [";
  for (std::size_t i = 0; i < tensor.shape.size(); ++i) *out << (i == 0 ? "" : ", ") << tensor.shape[i];
  *out << "], values: [";
  for (std::size_t i = 0; i < tensor.values.size() && i < 32; ++i) *out << (i == 0 ? "" : ", ") << tensor.values[i];
  *out << (tensor.values.size() > 32 ? ", ..]" : "]") << " }";
}

}  // namespace quorvel::diagnostic
