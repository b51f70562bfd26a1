// Dealing one list's chunks into host phases: each round every tile that
// still has chunks moves its next one through its window in host page 1, so
// a list needs as many phases as its busiest tile has chunks. The host copies
// of a round form one batch of the list's host slices.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zur-codegen/host/pending_transfer.hpp"
#include "zur-codegen/host/phase.hpp"
#include "zur-codegen/host/host_plan_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::host {

struct BatchedTransfers {
  std::vector<Phase> phases;
  // One per chunk, in phase order.
  std::vector<zur_package::HostSlice> slices;
  // After each phase, the number of slices so far: strictly increasing, the
  // last one the slice count.
  std::vector<std::uint32_t> batch_ends;

  friend bool operator==(const BatchedTransfers&, const BatchedTransfers&) = default;
};

// `windows` maps every physical tile that has chunks to its window index.
std::expected<BatchedTransfers, HostPlanError> batch(
    std::span<const PendingTransfer> chunks, const std::map<std::uint16_t, std::uint32_t>& windows);

}  // namespace zur_codegen::host
