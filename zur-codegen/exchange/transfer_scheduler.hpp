// The greedy list scheduler's state for one run: which transfers are ready,
// in one queue of heads keyed by `ReadyTransfer`, the remaining load of every
// resource, and when each transfer's predecessors end. Keys go stale as
// endpoints fill up; they are refreshed lazily at the top, or all at once
// when stale tops become frequent, and a transfer is taken only when its
// record is current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/ready_queue.hpp"
#include "zur-codegen/exchange/ready_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange {

// How the scheduler weighs resources: priority 0 becomes 4 when every
// transfer has one destination, else 1; 1 and 3 count whole tiles, 2 and 4
// the sending and receiving side of a tile apart; 2 keeps the pressures a
// transfer had when it became ready, 1 does so only for phases without
// multicasts; values above 4 act as 3.
struct LoadModel {
  std::uint32_t priority = 0;
  bool split_directions = false;
  bool refresh_pressure = false;

  friend bool operator==(const LoadModel&, const LoadModel&) = default;
};

LoadModel load_model(std::span<const PendingTransfer> transfers, std::uint32_t priority);

// Calls `f` with each resource occurrence of a transfer: the source tile and
// paired partner on the sending side, then each destination entry's tile on
// the receiving side; with split directions tile x sends as resource 2x and
// receives as 2x + 1.
template <class F>
void for_each_pressure_resource(const PendingTransfer& t, bool split_directions, F&& f) {
  const auto side = [&](std::uint16_t tile, std::size_t receiving) {
    f(split_directions ? 2 * std::size_t{tile} + receiving : std::size_t{tile});
  };
  side(t.source_tile, 0);
  if (t.paired_partner) side(*t.paired_partner, 0);
  for (const TransferDestination& d : t.destinations) side(d.tile, 1);
}

// How stale ready records are found. `AtTop` refreshes only the record that
// reaches the top, and every head when stale tops become frequent: the order
// that defines the list scheduler. `ByTile` refreshes a sending tile's whole
// bucket at once, the first time it surfaces after a placement used that
// tile, and never rebuilds. While no endpoint becomes free earlier than it
// was, keys only get worse, so a stale record never ranks below its current
// keys and the first current top is the best current record under either
// refresh: both place the same transfers. `placed` reports when an endpoint
// moved earlier; after that only `AtTop` is known to place the same.
enum class KeyRefresh : std::uint8_t { AtTop, ByTile };

class TransferScheduler {
 public:
  // Every transfer without predecessors is ready at start, grouped with the
  // others of identical endpoints so that one head stands for its group.
  TransferScheduler(const SchedulingProblem& problem, std::uint32_t priority,
                    KeyRefresh key_refresh = KeyRefresh::AtTop);

  // The transfer to place next with its record made current against the
  // schedule's endpoints; none when every transfer has been taken.
  std::optional<ReadyTransfer> take(const MaterializedSchedule& schedule);
  // Books a taken transfer that ends at `end`: its resources' loads shrink
  // (when pressures are refreshed) and successors whose last predecessor it
  // was become ready, released at the latest end of their predecessors.
  // False when, under `ByTile`, one of its endpoints became free earlier
  // than before: the run no longer follows `AtTop` and must start again.
  bool placed(const ReadyTransfer& taken, std::uint32_t end, const MaterializedSchedule& schedule);

  // The largest end of the transfer's placed predecessors.
  std::uint32_t release(std::size_t transfer) const { return release_[transfer]; }
  const LoadModel& model() const { return model_; }

 private:
  ReadyTransfer push_ready(std::size_t transfer, std::uint32_t start) const;
  // The transfer's estimated start against the given endpoint readiness.
  std::uint32_t start_against(std::size_t transfer, std::span<const EndpointReady> ready) const;
  // Under `ByTile`, after `placed` was placed: whether no head's start went
  // down; then records the new readiness and which tiles' buckets went stale.
  bool heads_kept_their_starts(std::size_t placed, const MaterializedSchedule& schedule);
  void index_sides(const SchedulingProblem& problem);
  // The record's start (and pressure, when refreshed) against the schedule.
  ReadyTransfer refresh(const ReadyTransfer& record, const MaterializedSchedule& schedule) const;
  std::uint64_t pressure_of(std::size_t transfer) const;

  // A transfer's tiles, read at every refresh: its destination tiles are
  // destination_tiles_[first, first + count).
  struct Endpoints {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint16_t source = 0;
    std::uint16_t partner = 0;
    bool paired = false;
  };

  // A transfer to one destination without a paired partner, as most are:
  // its refresh reads this and no other record of the transfer.
  struct PointToPoint {
    // The transfer's `release_`, final once it is ready.
    std::uint32_t release = 0;
    std::uint16_t destination = 0;
    bool single = false;
  };

  const SchedulingProblem& problem_;
  LoadModel model_;
  std::vector<Endpoints> endpoints_;
  std::vector<PointToPoint> point_to_point_;
  std::vector<std::uint16_t> destination_tiles_;
  std::vector<std::uint64_t> loads_;
  std::vector<std::size_t> remaining_predecessors_;
  std::vector<std::uint32_t> release_;
  // Max-heaps by `ReadyTransfer` order.
  std::vector<std::vector<ReadyTransfer>> groups_;
  std::vector<std::optional<std::size_t>> group_of_;
  ReadyQueue heads_;
  // Stale tops seen since the last placement.
  std::size_t stale_ = 0;

  KeyRefresh key_refresh_;
  // Under `ByTile`: per tile, how often the keys its bucket shares (its
  // sending side's readiness and load) changed, and how often they had
  // changed when the bucket was last refreshed whole.
  std::vector<std::uint32_t> tile_version_;
  std::vector<std::uint32_t> bucket_version_;
  // Under `ByTile`: the endpoint readiness seen after the last placement,
  // which transfers are heads, and per tile the transfers that send from it
  // (as source or paired partner) and those that write to it.
  std::vector<EndpointReady> seen_ready_;
  std::vector<bool> is_head_;
  struct Incidence {
    std::vector<std::uint32_t> first;
    std::vector<std::size_t> transfers;
  };
  Incidence sending_;
  Incidence receiving_;
};

}  // namespace zur_codegen::exchange
