// A scheduled phase together with the transfers it schedules: the schedule's
// transfer indices refer to `transfers`, and `receive_configuration` is the
// one every placement of it used. Finishing a phase needs all three.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"

namespace zur_codegen::exchange {

struct ScheduledPending {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive_configuration;
  // The fields of the `OptimizedSchedule` that scheduled `transfers`.
  MaterializedSchedule schedule;
  std::string_view selected_kind;
  std::uint64_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

}  // namespace zur_codegen::exchange
