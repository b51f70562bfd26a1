// Spreads the chunks of one chunk index over the endpoint tiles: within each
// chunk index, the stream chunk whose endpoints are free earliest goes
// first, and of equally free ones the chunk on the most heavily loaded
// endpoint. Endpoint times and loads carry over from one chunk index to the
// next, so a stream that ran long in one chunk yields in the next.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/replay/stream_record.hpp"

namespace zur_codegen::exchange::replay {

// `records` are the transfers' unbalanced records (`stream_records`). The
// result gives every transfer group words 0 and, as group order, the place
// its chunk took within its chunk index; chunk and rank are kept.
std::vector<StreamRecord> balance_stream_chunks(std::span<const PendingTransfer> transfers,
                                                std::vector<StreamRecord> records);

}  // namespace zur_codegen::exchange::replay
