// An independent check of a finished exchange schedule, written from the
// rules a schedule must keep rather than from the scheduler's code: every
// transfer placed once, after every transfer it conflicts with in memory
// (found by brute force), one Send per transfer, one Receive per destination
// entry, a PartnerBusy for paired transfers, activities sorted by start, and
// on every tile no source read overlapping in time a write into one of its
// memory elements (touching allowed). Returns the violations found.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"

namespace schedule_check {

using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeItemWidth;
using zur_codegen::exchange::ExchangeMemoryElement;
using zur_codegen::exchange::MaterializedSchedule;
using zur_codegen::exchange::PendingTransfer;

std::vector<std::string> check_schedule(std::span<const PendingTransfer> transfers,
                                        const MaterializedSchedule& schedule);

}  // namespace schedule_check
