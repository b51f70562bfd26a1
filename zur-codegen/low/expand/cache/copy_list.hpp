// Computes the shard-free copy list that moves the bytes of one shard view
// onto another in a copy order, as the expansion cache stores it: one copy
// when both views are regular runs of equal rows that a single copy can
// carry, otherwise the coalesced copies of the lockstep span walk.
#pragma once

#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::low::expand::cache {

// Both views' shards index `values`. InvalidView when the two views hold
// different byte counts; the traversal and walk errors otherwise (WrongShard
// for a view whose shard entry carries another id).
std::expected<std::vector<copy::CopyOperation<std::monostate>>, storage::StorageError> compute_copy_list(
    std::span<const graph::BlockValue> values, const graph::ShardView& source, const graph::ShardView& destination,
    copy::CopyOrder order);

}  // namespace zur_codegen::low::expand::cache
