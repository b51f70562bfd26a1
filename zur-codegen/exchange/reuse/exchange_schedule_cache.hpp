// The optimised schedule recipes of one build, by exchange phase, and the
// road every phase's prepared transfers take to their schedule: replay the
// phase's recipe when it still fits the relocated transfers, otherwise
// optimise afresh and keep the new recipe for the next lowering. Copies
// share the recipes themselves; the map is guarded by the cache's own lock,
// which is never held while a schedule is computed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/reuse/schedule_recipe.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange::reuse {

class ExchangeScheduleCache {
 public:
  // `stream_words` goes to every optimisation; 0 means no compact streams.
  explicit ExchangeScheduleCache(std::uint32_t stream_words = 0, RecipeMap recipes = {});
  ExchangeScheduleCache(const ExchangeScheduleCache& other);
  ExchangeScheduleCache(ExchangeScheduleCache&& other) noexcept;
  ExchangeScheduleCache& operator=(const ExchangeScheduleCache& other);
  ExchangeScheduleCache& operator=(ExchangeScheduleCache&& other) noexcept;
  ~ExchangeScheduleCache() = default;

  // The phase's schedule: its recipe replayed on `pending` when the shape
  // digest and transfer count match and the replay encodes into the stored
  // rows (INFO "reused exchange optimization after validating relocated
  // rows"); otherwise the widths are chosen and the phase optimised, and the
  // new recipe replaces the old. A replay step that fails is logged at DEBUG
  // ("exchange choices require reoptimization after placement", `error`) and
  // the phase optimised; an optimisation error is returned and the stored
  // recipe kept.
  std::expected<ScheduledPending, ExchangeLoweringError> select(low::graph::ExchangePhaseId phase,
                                                              const zur_exchange::Topology& topology,
                                                              std::vector<PendingTransfer> pending,
                                                              std::uint16_t tile_count);

  std::uint32_t stream_words() const { return stream_words_; }
  // The phase's recipe, or null.
  std::shared_ptr<const ScheduleRecipe> recipe(low::graph::ExchangePhaseId phase) const;
  // A copy of the map; the recipes are shared.
  RecipeMap recipes() const;
  // Removes the phase's recipe and hands it over (null when there was none).
  std::shared_ptr<const ScheduleRecipe> take(low::graph::ExchangePhaseId phase);
  // Stores `recipe` under the phase, replacing any recipe there.
  void insert(low::graph::ExchangePhaseId phase, std::shared_ptr<const ScheduleRecipe> recipe);

  // Where every `select` records its lookup from now on, copies and split
  // caches included; null records nothing.
  void keep_journal(std::shared_ptr<SelectionJournal> journal);
  const std::shared_ptr<SelectionJournal>& journal() const { return journal_; }

 private:
  mutable std::mutex mutex_;
  RecipeMap recipes_;
  std::uint32_t stream_words_ = 0;
  std::shared_ptr<SelectionJournal> journal_;
};

}  // namespace zur_codegen::exchange::reuse
