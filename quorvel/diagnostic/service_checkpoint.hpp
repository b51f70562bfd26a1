// One diagnostic checkpoint serviced while every tile is stopped at it: a
// sample of each of the operator's result tensors read from tile memory (one
// word at a time, each word once), compared with the host reference, and the
// checkpoint's report line.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"

namespace quorvel::diagnostic {

// What the comparison of one checkpoint needs besides the device.
struct CheckpointComparison {
  const HostValueMap* host_values = nullptr;
  // Values below 1 count as 1.
  std::uint64_t sample_limit = 1;
  float atol = 0.0F;
  float rtol = 0.0F;
};

// Samples every tensor of `checkpoint` in order and prints
// "checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6}"
// with `index` as the checkpoint number. A sample fails when the device value
// is not finite or its difference exceeds |host| × rtol + atol (a NaN bound
// passes); the first tensor with failures fails the checkpoint, listing at
// most 16 of them in ascending index order.
std::expected<void, zur_common::Error> service_checkpoint(const zur_driver::Device& device,
                                                          const zur_codegen::package::DiagnosticCheckpoint& checkpoint,
                                                          std::uint64_t index, const CheckpointComparison& comparison,
                                                          std::ostream& out);

}  // namespace quorvel::diagnostic
