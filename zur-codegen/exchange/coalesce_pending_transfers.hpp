// Joins consecutive transfers of a phase that continue one another in the
// source shard, at every source address and at every destination, into one
// transfer of at most kMaxTransferWords words. A single pass that only ever
// looks at the last kept transfer.
#pragma once

#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange {

// A transfer joins the one kept before it when both come from the same tile,
// width and shard, it starts where that one ends (source offset, every source
// address, every destination on the same tile), the joined word count fits,
// and no destination on the sending tile would overlap a source range of the
// joined transfer. Arithmetic that would overflow refuses the join.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

}  // namespace zur_codegen::exchange
