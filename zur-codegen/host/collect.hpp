// The chunks of one binding list: every slice cut into pieces of at most
// 4,096 bytes, in binding and slice order. The bindings of a list lie back
// to back in the list's host data, each starting where the previous one's
// largest slice end lies.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/host/pending_transfer.hpp"
#include "zur-codegen/host/host_plan_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::host {

// `host_offset` is the list's running host offset: where the first binding
// starts on entry, behind the last one on success.
std::expected<std::vector<PendingTransfer>, HostPlanError> collect(
    std::span<const zur_package::Binding> bindings, Direction direction, std::uint64_t& host_offset);

}  // namespace zur_codegen::host
