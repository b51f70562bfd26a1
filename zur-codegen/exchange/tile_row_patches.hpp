// One tile's row made fit for every structured-repeat iteration: each send
// address word holds iteration 0's address (relative to the tile's
// iteration bases when it has an outgoing base), and every word whose
// address differs in some iteration gets a patch with its value in each.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-exchange/row_patching.hpp"

namespace zur_codegen::exchange {

struct PatchedRow {
  // The row as it runs in iteration 0.
  std::vector<std::uint32_t> row;
  // In group order, then in the order of the group's words.
  std::vector<ExchangeRowPatch> patches;
};

// `groups` are the row's send groups, the k-th belonging to the k-th Send
// of `activities` (the tile's sorted activities; their transfer indices name
// `transfers`); their numbers must already agree. Without iteration bases a
// send whose source addresses are all equal is left alone; with them every
// send is rewritten. Errors: a source address below its iteration base, or
// an address or word index beyond 32 bits, Overflow; an address the word
// cannot carry, Exchange with the encoder's Address error; without bases, an
// iteration 0 word other than the encoded one, IncompatibleRepeatRows
// ("relocation changes the first iteration").
std::expected<PatchedRow, ExchangeLoweringError> tile_row_patches(std::vector<std::uint32_t> row,
                                                                  std::span<const zur_exchange::AddressGroup> groups,
                                                                  std::span<const ExchangeActivity> activities,
                                                                  std::span<const PendingTransfer> transfers,
                                                                  std::span<const std::uint32_t> iteration_bases);

}  // namespace zur_codegen::exchange
