/*
 * Holds one recipe per phase and turns pending transfers into a schedule, either by replaying the
 * recipe or by optimising afresh and storing what was chosen. Recipes are shared and const, so a
 * lookup copies a pointer that stays valid after the entry is replaced or taken. The mutex covers
 * the map but not the journal pointer that `select` reads, so `keep_journal` must not run
 * alongside `select` on the same cache.
 */
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"

#include <utility>

#include "zur-codegen/exchange/reuse/normalized_rows.hpp"
#include "zur-codegen/exchange/reuse/replay_recipe.hpp"
#include "zur-codegen/exchange/reuse/schedule_fingerprint.hpp"
#include "zur-codegen/exchange/select_transfer_widths.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange::reuse {

ExchangeScheduleCache::ExchangeScheduleCache(std::uint32_t stream_words, RecipeMap recipes)
    : recipes_(std::move(recipes)), stream_words_(stream_words) {}

ExchangeScheduleCache::ExchangeScheduleCache(const ExchangeScheduleCache& other)
    : recipes_(other.recipes()), stream_words_(other.stream_words_), journal_(other.journal_) {}

// The map is assigned in the body, not in the initializer list, because the other cache's lock has
// to be held first.
ExchangeScheduleCache::ExchangeScheduleCache(ExchangeScheduleCache&& other) noexcept
    : stream_words_(other.stream_words_), journal_(std::move(other.journal_)) {
  const std::lock_guard lock(other.mutex_);
  recipes_ = std::move(other.recipes_);
}

ExchangeScheduleCache& ExchangeScheduleCache::operator=(const ExchangeScheduleCache& other) {
  if (this == &other) return *this;
  // Copied under the other cache's lock before this one's is taken. The two are not held together,
  // so threads assigning two caches to each other cannot deadlock.
  RecipeMap copy = other.recipes();
  const std::lock_guard lock(mutex_);
  recipes_ = std::move(copy);
  stream_words_ = other.stream_words_;
  journal_ = other.journal_;
  return *this;
}

ExchangeScheduleCache& ExchangeScheduleCache::operator=(ExchangeScheduleCache&& other) noexcept {
  if (this == &other) return *this;
  // `scoped_lock` acquires both mutexes without risking deadlock. The self-check must come first,
  // as locking one mutex twice is undefined.
  const std::scoped_lock lock(mutex_, other.mutex_);
  recipes_ = std::move(other.recipes_);
  stream_words_ = other.stream_words_;
  journal_ = std::move(other.journal_);
  return *this;
}

std::shared_ptr<const ScheduleRecipe> ExchangeScheduleCache::recipe(low::graph::ExchangePhaseId phase) const {
  const std::lock_guard lock(mutex_);
  const auto at = recipes_.find(phase);
  return at == recipes_.end() ? nullptr : at->second;
}

RecipeMap ExchangeScheduleCache::recipes() const {
  const std::lock_guard lock(mutex_);
  return recipes_;
}

std::shared_ptr<const ScheduleRecipe> ExchangeScheduleCache::take(low::graph::ExchangePhaseId phase) {
  const std::lock_guard lock(mutex_);
  const auto at = recipes_.find(phase);
  if (at == recipes_.end()) return nullptr;
  std::shared_ptr<const ScheduleRecipe> taken = std::move(at->second);
  recipes_.erase(at);
  return taken;
}

void ExchangeScheduleCache::insert(low::graph::ExchangePhaseId phase, std::shared_ptr<const ScheduleRecipe> recipe) {
  ZUR_ASSERT(recipe != nullptr);
  std::shared_ptr<const ScheduleRecipe> replaced;
  {
    const std::lock_guard lock(mutex_);
    // For a new phase `operator[]` first creates a null entry, so `replaced` is then null.
    replaced = std::exchange(recipes_[phase], std::move(recipe));
  }
  // `replaced` is released here, outside the lock.
}

void ExchangeScheduleCache::keep_journal(std::shared_ptr<SelectionJournal> journal) { journal_ = std::move(journal); }

std::expected<ScheduledPending, ExchangeLoweringError> ExchangeScheduleCache::select(
    low::graph::ExchangePhaseId phase, const zur_exchange::Topology& topology, std::vector<PendingTransfer> pending,
    std::uint16_t tile_count) {
  // Taken from the transfers as they arrive, before widths are chosen and before `pending` is
  // moved away, so that the next lowering's input is compared like with like.
  const std::uint64_t fingerprint = schedule_fingerprint(tile_count, pending);

  // The lookup holds the lock only to copy the pointer: the replay and the
  // optimisation below run without it.
  const std::shared_ptr<const ScheduleRecipe> stored = recipe(phase);
  RecipeLookup lookup{phase, stored, fingerprint, pending.size()};
  // `stored` may be null, which gives no replay. Holding it here keeps the recipe alive even if
  // another thread replaces the entry meanwhile.
  if (auto replayed = taken_replay(stored.get(), fingerprint, topology, pending, tile_count, phase.index)) {
    lookup.replayed = true;
    if (journal_) journal_->record(std::move(lookup));
    return std::move(*replayed);
  }
  // Recorded ahead of the optimisation, so a selection that ends in an error still leaves its
  // lookup in the journal.
  if (journal_) journal_->record(std::move(lookup));

  auto kept = select_transfer_widths(std::move(pending), topology, tile_count, phase.index, stream_words_);
  if (!kept) return std::unexpected(std::move(kept.error()));
  auto rows = normalized_rows(kept->schedule);
  if (!rows) return std::unexpected(std::move(rows.error()));

  auto made = std::make_shared<ScheduleRecipe>();
  made->widths.reserve(kept->transfers.size());
  // Widths come from the chosen transfers, not the incoming ones; `replay_recipe` applies them to
  // later transfers index by index.
  for (const PendingTransfer& transfer : kept->transfers) made->widths.push_back(transfer.width);
  // Copied, not moved, because the schedule is still to be returned.
  made->order = kept->schedule.order;
  made->rows = std::move(*rows);
  made->fingerprint = fingerprint;
  insert(phase, std::move(made));
  return kept;
}

}  // namespace zur_codegen::exchange::reuse
