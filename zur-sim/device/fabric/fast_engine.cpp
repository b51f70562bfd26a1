#include "zur-sim/device/fabric/fast_engine.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "zur-sim/device/fabric/fabric_timing.hpp"
#include "zur-sim/device/fabric/latency.hpp"
#include "zur-sim/device/fabric/phase_return.hpp"
#include "zur-sim/device/fabric/plan_word.hpp"
#include "zur-sim/device/fabric/row_decode.hpp"
#include "zur-sim/device/instruction.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::fabric {
namespace {

using Refused = std::unexpected<FastPhaseRefusal>;

Refused refuse(std::string reason) { return Refused(FastPhaseRefusal{std::move(reason)}); }

// Words a tile sends in one stretch: one per cycle in [start, end), read from
// consecutive addresses from `address`.
struct SendRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t address = 0;
  std::uint32_t item_bytes = 4;
  std::uint32_t control = 0;
};

// The mux selecting `sender` for captures at cycles [from, to).
struct MuxWindow {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint16_t sender = 0;
  bool paired = false;
};

struct CycleRange {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// Items a tile receives on consecutive cycles from one sender's consecutive
// addresses, which the sender read on consecutive cycles.
struct Delivery {
  std::uint32_t first_cycle = 0;  // when the first item is written
  std::uint32_t items = 0;
  std::uint32_t item_bytes = 4;
  std::size_t source = 0;  // index of the sending tile
  std::uint32_t source_address = 0;
  std::uint32_t first_issue = 0;  // when the sender read the first item
};

// A delivery with its receive address: one bulk copy.
struct Segment {
  Delivery delivery;
  std::uint32_t address = 0;
};

// Bytes of an item a tile sends that an earlier write of the phase landed:
// where they sit in the item, and where that write's bytes sit in the tile's
// gathered segments.
struct RelayPiece {
  std::uint32_t read_cycle = 0;
  std::uint32_t write_cycle = 0;
  std::uint32_t offset = 0;  // into the item
  std::uint32_t bytes = 0;
  std::size_t gathered_at = 0;
};

// An item a tile sends that carries bytes landed earlier in the phase: its
// pieces, in the order their writes landed.
struct RelayedRead {
  std::uint32_t read_cycle = 0;
  std::uint32_t first_piece = 0;
  std::uint32_t pieces = 0;
};

struct PointerSet {
  std::uint32_t cycle = 0;
  std::uint32_t address = 0;
};

struct PlannedTile {
  std::uint16_t id = 0;
  Tile* tile = nullptr;
  std::vector<RowInstruction> row;
  std::uint32_t return_cycle = 0;
  std::uint32_t return_pc = 0;
  // The call that reached the row from the code after the Sync 3: its link
  // register and the address it holds once the call has run.
  std::optional<std::pair<std::uint8_t, std::uint32_t>> entry_link;
  std::vector<SendRun> sends;
  std::vector<ObservedControl> controls;  // those that take effect, in order
  std::vector<MuxWindow> windows;
  std::vector<PointerSet> pointers;
  std::vector<CycleRange> formats;  // paired format open (after the controls of the cycle)
  std::optional<std::uint32_t> paired_source_cycle;
  std::optional<std::uint32_t> final_mux;
  std::uint32_t final_send_address = 0;
  std::vector<Delivery> deliveries;
  // Paired items this tile's mux took that land in its partner too, in the
  // order taken; the partner joins them to its own deliveries.
  std::vector<Delivery> partner_deliveries;
  std::vector<CycleRange> captured;  // issue cycles of this tile's sends that some mux took
  std::vector<Segment> segments;
  // Whether a segment it receives lands on bytes it sends: only then does the
  // phase change what its sends read, and only then must its receivers take
  // their bytes before the phase writes any.
  bool sends_overwritten = false;
  // The bytes of its segments as their senders held them before the phase,
  // when any sender's bytes change in the phase or it relays bytes itself
  // (else empty: the segments are copied straight from their senders' memory);
  // the items a sender relays are patched in afterwards.
  std::vector<std::uint8_t> gathered;
  std::uint32_t final_pointer = 0;
  // The bytes of its sent items that landed earlier in the phase, by read
  // cycle and then write cycle, and each relayed item's run of them.
  std::vector<RelayPiece> relay_pieces;
  std::vector<RelayedRead> relayed;

  bool format_open(std::uint32_t cycle) const {
    const auto it = std::upper_bound(formats.begin(), formats.end(), cycle,
                                     [](std::uint32_t c, const CycleRange& r) { return c < r.from; });
    return it != formats.begin() && cycle < std::prev(it)->to;
  }
  // Live at a cycle: it has not fetched its Return yet.
  bool live_at(std::uint32_t cycle) const { return cycle < return_cycle; }
};

bool fast_in_memory(std::uint64_t address, std::uint64_t bytes) {
  return address % 4 == 0 && address >= TileMemory::kBase && address + bytes <= TileMemory::kEnd;
}

// The row is read from consecutive words, so it spans one run of elements.
bool touches_row_element(const PlannedTile& t, std::uint32_t address, std::uint32_t bytes) {
  const RowInstruction& last = t.row.back();
  const std::uint32_t row_first = memory_element(t.row.front().address);
  const std::uint32_t row_last = memory_element(last.address + 4 * last.word_count - 1);
  return memory_element(address) <= row_last && row_first <= memory_element(address + bytes - 1);
}

// Appends a delivery, joining it to the one it continues.
void deliver(PlannedTile& t, const Delivery& d) {
  if (!t.deliveries.empty()) {
    Delivery& last = t.deliveries.back();
    if (last.source == d.source && last.item_bytes == d.item_bytes && last.first_cycle + last.items == d.first_cycle &&
        last.source_address + last.items * last.item_bytes == d.source_address &&
        last.first_issue + last.items == d.first_issue) {
      last.items += d.items;
      return;
    }
  }
  t.deliveries.push_back(d);
}

// A phase's tiles are planned and copied a few at a time on the pool: small
// tasks, so that a thread the system deschedules on a loaded machine holds up
// only a few tiles while the others take the rest.
constexpr std::size_t kTilesPerTask = 8;

template <class PerTile>
void for_each_tile(std::size_t tiles, PerTile&& per_tile) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, tiles, kTilesPerTask),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i < range.end(); ++i) per_tile(i);
      },
      tbb::simple_partitioner());
}

// Each tile's refusal of a stage, if any.
using Refusals = std::vector<std::optional<FastPhaseRefusal>>;

// The lowest refusing tile's refusal, as a loop over the tiles in order gives.
std::expected<void, FastPhaseRefusal> first_refusal(Refusals& refusals) {
  for (std::optional<FastPhaseRefusal>& refusal : refusals) {
    if (refusal) return std::unexpected(std::move(*refusal));
  }
  return {};
}

// Gathers a tile's segment bytes from their senders' memory, where they may
// change before the tile writes them: a sender's received bytes land on what
// it sends, or the tile relays, and its relayed items are patched into its
// receivers' gathered bytes.
void gather_segments(std::vector<PlannedTile>& tiles, std::size_t i) {
  PlannedTile& t = tiles[i];
  const bool needed = !t.relayed.empty() || std::ranges::any_of(t.segments, [&](const Segment& s) {
    return tiles[s.delivery.source].sends_overwritten || !tiles[s.delivery.source].relayed.empty();
  });
  if (!needed) return;
  std::size_t total = 0;
  for (const Segment& s : t.segments) total += std::size_t{s.delivery.items} * s.delivery.item_bytes;
  t.gathered.resize(total);
  std::size_t at = 0;
  for (const Segment& s : t.segments) {
    const std::size_t n = std::size_t{s.delivery.items} * s.delivery.item_bytes;
    tiles[s.delivery.source].tile->memory.read(s.delivery.source_address, std::span(t.gathered).subspan(at, n));
    at += n;
  }
}

class FastPlanner {
 public:
  explicit FastPlanner(std::span<const PhaseTile> tiles) {
    tiles_.reserve(tiles.size());
    for (const PhaseTile& t : tiles) {
      PlannedTile planned;
      planned.id = t.id;
      planned.tile = t.tile;
      tiles_.push_back(std::move(planned));
      index_.emplace(t.id, tiles_.size() - 1);
    }
  }

  // The stages run over the tiles on the pool and refuse with the lowest
  // refusing tile's reason, every tile's reason of an earlier stage first, as
  // planning the tiles stage by stage in tile order would. A tile's row and
  // controls are planned by the first task that needs them: its own, or that
  // of a receiver whose mux selects it, so captures need not wait for every
  // row.
  std::expected<void, FastPhaseRefusal> plan() {
    const std::size_t n = tiles_.size();
    row_planned_ = std::make_unique<std::once_flag[]>(n);
    row_refusals_.assign(n, std::nullopt);
    capture_locks_ = std::make_unique<std::mutex[]>(n);
    Refusals capture_refusals(n);
    for_each_tile(n, [&](std::size_t i) {
      plan_row_once(i);
      if (auto done = plan_captures(tiles_[i]); !done) capture_refusals[i] = std::move(done.error());
    });
    if (auto done = first_refusal(row_refusals_); !done) return done;
    if (auto done = first_refusal(capture_refusals); !done) return done;
    if (std::ranges::any_of(tiles_, [](const PlannedTile& t) { return !t.partner_deliveries.empty(); })) {
      for_each_tile(n, [&](std::size_t i) { take_partner_deliveries(i); });
    }
    if (auto done = plan_lone_items(); !done) return done;
    return check_senders_and_place_deliveries();
  }

  std::vector<PlannedTile>& tiles() { return tiles_; }

 private:
  const PlannedTile* find(std::uint16_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &tiles_[it->second];
  }
  std::optional<std::size_t> index_of(std::uint16_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }

  // The row's words: sends become runs, controls events at the cycle they act.
  std::expected<void, FastPhaseRefusal> plan_row(PlannedTile& t) {
    // Generated code releases its Sync 3 and then calls the row, a word of
    // tile code that takes no phase cycles; the row is planned from the
    // call's target and the link written when the phase is committed.
    std::uint32_t pc = t.tile->supervisor().program_counter;
    if (const std::optional<std::uint32_t> word = t.tile->memory.load32(pc)) {
      const Instruction call = decode(*word);
      if (call.family == Family::Call) {
        if (call.value % 4 != 0 || call.value >= kTargetLimit) return refuse("call into the row has a bad target");
        t.entry_link = std::pair{call.a, pc + 4};
        pc = call.value;
      }
    }
    auto row = decode_plan_row(t.tile->memory, pc);
    if (!row) return refuse("row holds words other than plan words");
    t.row = std::move(*row);
    const std::array<std::uint32_t, 9>& csr = t.tile->exchange_csr;
    std::uint32_t send_address = csr[kSendAddressCsr];
    std::uint32_t send_control = 0;
    std::vector<ObservedControl> controls;
    const auto run = [&](const RowInstruction& i) -> std::expected<void, FastPhaseRefusal> {
      if (send_control == 0) return refuse("send without a send control");
      const std::uint32_t bytes = send_unit(send_control);
      const std::uint64_t length = static_cast<std::uint64_t>(i.word.send_words) * bytes;
      if (!fast_in_memory(send_address, length)) return refuse("send reads outside memory");
      t.sends.push_back(SendRun{i.start_cycle, i.end_cycle, send_address, bytes, send_control});
      send_address += static_cast<std::uint32_t>(length);
      return {};
    };
    for (const RowInstruction& i : t.row) {
      const PlanWord& p = i.word;
      std::expected<void, FastPhaseRefusal> done;
      switch (p.kind) {
        case PlanKind::Return:
          t.return_cycle = i.start_cycle;
          t.return_pc = i.address;
          break;
        case PlanKind::Delay:
        case PlanKind::Sync:
        case PlanKind::Other:
          break;
        case PlanKind::XpicControl:
        case PlanKind::PicControl:
          controls.push_back({i.end_cycle, *p.first});
          break;
        case PlanKind::Send:
          send_control = p.send_control;
          send_address = p.operand * send_unit(p.send_control) + csr[kSendBaseCsr];
          done = run(i);
          break;
        case PlanKind::SendOff:
          send_control = p.send_control;
          done = run(i);
          break;
        case PlanKind::SendPic:
          controls.push_back({i.start_cycle + 1, *p.first});
          done = run(i);
          break;
        case PlanKind::SendPicPair:
          controls.push_back({i.start_cycle + 1, *p.first});
          controls.push_back({i.start_cycle + 1, *p.second});
          if (p.send_control != 0) {
            send_control = p.send_control;
            send_address = p.operand * send_unit(p.send_control) + csr[kSendBaseCsr];
            done = run(i);
          }
          break;
      }
      if (!done) return done;
    }
    t.final_send_address = send_address;
    // A control due at or after the Return never acts.
    std::stable_sort(controls.begin(), controls.end(),
                     [](const ObservedControl& a, const ObservedControl& b) { return a.cycle < b.cycle; });
    for (const ObservedControl& c : controls) {
      if (c.cycle < t.return_cycle) t.controls.push_back(c);
    }
    for (const SendRun& s : t.sends) {
      if (touches_row_element(t, s.address, (s.end - s.start) * s.item_bytes)) {
        return refuse("send reads the element of its own row");
      }
    }
    return {};
  }

  std::expected<void, FastPhaseRefusal> check_pairing(const PlannedTile& t, std::uint32_t order,
                                                      std::optional<std::uint16_t> sender_partner) const {
    const std::uint32_t a3 = t.tile->exchange_csr[kReceiverOrderCsr];
    const std::uint32_t a1 = t.tile->exchange_csr[kSenderPartnerCsr];
    if (a3 != 0 && a3 != order) return refuse("A3 disagrees with the receiver order");
    if (sender_partner && a1 != 0 && a1 != *sender_partner) return refuse("A1 disagrees with the sender's partner");
    return {};
  }

  // The controls in order: mux windows, pointer settings and format spans.
  std::expected<void, FastPhaseRefusal> plan_controls(PlannedTile& t) {
    std::optional<MuxWindow> open;
    // Where the open paired-format span began, if one is open.
    bool format_open = false;
    std::uint32_t format_from = 0;
    for (const ObservedControl& c : t.controls) {
      const std::uint32_t value = c.control.value;
      if (c.control.xpic) {
        const bool paired = (value & kPairedSourceBit) != 0;
        std::uint32_t selected = value & ~kPairedSourceBit;
        if (paired && selected != kMuxNone) selected ^= t.id & 2u;
        const bool host_port = selected == (0x600u | (t.id & 0x3Du));
        if (selected != kMuxNone && selected >= 0x600 && !host_port) return refuse("invalid mux value");
        if (open) {
          open->to = c.cycle;
          t.windows.push_back(*open);
          open.reset();
        }
        t.final_mux = selected;
        if (selected != kMuxNone && !host_port) {
          open = MuxWindow{c.cycle, 0, static_cast<std::uint16_t>(selected), paired};
          if (paired) {
            if (!t.paired_source_cycle) t.paired_source_cycle = c.cycle;
            if (auto ok = check_pairing(t, 1, static_cast<std::uint16_t>(selected ^ 2)); !ok) return ok;
          }
        }
      } else if ((value & kPairedFormatBit) != 0) {
        const std::uint32_t format = value & ~kPairedFormatBit;
        if (format > 2) return refuse("paired format value out of range");
        if (format != 0 && !t.paired_source_cycle) {
          if (auto ok = check_pairing(t, 2, std::nullopt); !ok) return ok;
        }
        if (format != 0 && !format_open) {
          format_open = true;
          format_from = c.cycle;
        }
        if (format == 0 && format_open) {
          if (format_from < c.cycle) t.formats.push_back(CycleRange{format_from, c.cycle});
          format_open = false;
        }
      } else {
        t.pointers.push_back(PointerSet{c.cycle, (value << 2) + t.tile->exchange_csr[kReceiveBaseCsr]});
      }
    }
    if (open) return refuse("Return with the mux still selecting");
    if (format_open) return refuse("Return with the paired format open");
    return {};
  }

  using Pieces = std::vector<std::pair<const SendRun*, CycleRange>>;

  // The sender's runs over issue cycles [from, to) into `out`; false where it
  // sends nothing.
  static bool issued_over(const PlannedTile& sender, std::int64_t from, std::int64_t to, Pieces& out) {
    out.clear();
    if (from < 0) return false;
    std::int64_t at = from;
    auto it = std::upper_bound(sender.sends.begin(), sender.sends.end(), at,
                               [](std::int64_t c, const SendRun& r) { return c < r.start; });
    if (it != sender.sends.begin()) --it;
    for (; at < to; ++it) {
      if (it == sender.sends.end() || it->start > at || it->end <= at) return false;
      const std::int64_t end = std::min<std::int64_t>(to, it->end);
      out.emplace_back(&*it, CycleRange{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end)});
      at = end;
    }
    return true;
  }

  void plan_row_once(std::size_t i) {
    std::call_once(row_planned_[i], [&] {
      if (auto row = plan_row(tiles_[i]); !row) {
        row_refusals_[i] = std::move(row.error());
      } else if (auto controls = plan_controls(tiles_[i]); !controls) {
        row_refusals_[i] = std::move(controls.error());
      }
    });
  }

  // A paired item can land in the receiver's partner as well; those
  // deliveries wait in the receiver's record and join the partner's own in
  // receiver order, as planning the receivers one after another would have
  // appended them.
  void take_partner_deliveries(std::size_t i) {
    PlannedTile& t = tiles_[i];
    const std::optional<std::size_t> partner = index_of(static_cast<std::uint16_t>(t.id ^ 2));
    if (!partner || tiles_[*partner].partner_deliveries.empty()) return;
    const std::vector<Delivery>& taken = tiles_[*partner].partner_deliveries;
    if (*partner > i) {
      for (const Delivery& d : taken) deliver(t, d);
      return;
    }
    std::vector<Delivery> own = std::move(t.deliveries);
    t.deliveries.clear();
    for (const Delivery& d : taken) deliver(t, d);
    for (const Delivery& d : own) deliver(t, d);
  }

  // What every mux window of `r` captures and where each captured item is
  // written. The issue cycles it takes go to their sender's record under the
  // sender's lock: their order there does not count, as the sender check
  // sorts and merges them.
  std::expected<void, FastPhaseRefusal> plan_captures(PlannedTile& r) {
    Pieces pieces;
    for (const MuxWindow& w : r.windows) {
      const std::optional<std::size_t> source = index_of(w.sender);
      if (!source) return refuse("mux selects a tile outside the phase");
      plan_row_once(*source);
      const PlannedTile& sender = tiles_[*source];
      const std::int32_t latency = time_to_mux(w.sender, r.id);
      // A word is written well after it is read on every pair of device
      // tiles; other ids are left to the cycle order.
      if (latency + 1 + static_cast<std::int32_t>(receive_write_delay(r.id)) < 2) {
        return refuse("receive write before the send's read");
      }
      const std::uint8_t towards = direction(w.sender, r.id);
      if (!issued_over(sender, static_cast<std::int64_t>(w.from) - latency - 1,
                       static_cast<std::int64_t>(w.to) - latency - 1, pieces)) {
        return refuse("mux captures a cycle in which its sender sends nothing");
      }
      for (const auto& [run, issues] : pieces) {
        if ((run->item_bytes == 8) != w.paired) return refuse("mux captures a send of the wrong width");
        if ((run->control & towards) == 0) return refuse("mux captures a send that does not travel towards it");
        {
          std::lock_guard lock(capture_locks_[*source]);
          tiles_[*source].captured.push_back(issues);
        }
        const std::uint32_t capture = issues.from + latency + 1;
        const std::uint32_t address = run->address + (issues.from - run->start) * run->item_bytes;
        const std::uint32_t items = issues.to - issues.from;
        if (!w.paired) {
          const std::uint32_t write = capture + receive_write_delay(r.id);
          if (!r.live_at(write + items - 1)) return refuse("Return with words in flight");
          deliver(r, Delivery{write, items, 4, *source, address, issues.from});
          continue;
        }
        if (auto done = deliver_paired(r, *source, capture, address, items, issues.from); !done) return done;
      }
    }
    return {};
  }

  // Paired items the early tile's mux captured: each is written one cycle
  // later than an ordinary word, into every tile of the pair that is in
  // paired format two cycles before the write.
  std::expected<void, FastPhaseRefusal> deliver_paired(PlannedTile& early, std::size_t source, std::uint32_t capture,
                                                       std::uint32_t address, std::uint32_t items,
                                                       std::uint32_t first_issue) {
    const std::optional<std::size_t> late_index = index_of(static_cast<std::uint16_t>(early.id ^ 2));
    if (late_index) plan_row_once(*late_index);
    for (std::uint32_t k = 0; k < items; ++k) {
      const std::uint32_t write = capture + k + receive_write_delay(early.id) + 1;
      const std::uint32_t sample = write - 2;
      if (!early.live_at(write)) return refuse("Return with words in flight");
      bool any = false;
      for (const PlannedTile* target : {&early, late_index ? &tiles_[*late_index] : nullptr}) {
        if (target == nullptr || !target->live_at(sample) || !target->format_open(sample)) continue;
        if (!target->live_at(write)) return refuse("paired item written after its tile's Return");
        const Delivery item{write, 1, 8, source, address + 8 * k, first_issue + k};
        if (target == &early) {
          deliver(early, item);
        } else {
          early.partner_deliveries.push_back(item);
        }
        any = true;
      }
      if (!any) return refuse("paired item sampled while neither tile of its pair is in paired format");
    }
    return {};
  }

  // A late tile in paired format whose early partner issued no PairedSource
  // takes by itself every paired item travelling towards it.
  std::expected<void, FastPhaseRefusal> plan_lone_items() {
    // A pair one of whose tiles issues a PairedSource selects through it,
    // before that PairedSource as well: only a pair with none leaves the
    // selection to its late tile.
    std::vector<std::size_t> formatted;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
      const PlannedTile& lone = tiles_[i];
      const PlannedTile* partner = find(static_cast<std::uint16_t>(lone.id ^ 2));
      if (lone.formats.empty() || lone.paired_source_cycle || (partner != nullptr && partner->paired_source_cycle)) {
        continue;
      }
      formatted.push_back(i);
    }
    if (formatted.empty()) return {};
    for (std::size_t x = 0; x < tiles_.size(); ++x) {
      PlannedTile& sender = tiles_[x];
      for (const SendRun& run : sender.sends) {
        if (run.item_bytes != 8) continue;
        for (const std::size_t li : formatted) {
          PlannedTile& lone = tiles_[li];
          if (lone.id == sender.id || lone.id == (sender.id ^ 2)) continue;
          if ((run.control & direction(sender.id, lone.id)) == 0) continue;
          const std::int32_t late = time_to_mux(sender.id, lone.id);
          if (late <= time_to_mux(sender.id, static_cast<std::uint16_t>(lone.id ^ 2))) continue;
          // Sample cycles of the run's items, two before their writes; only
          // those inside a format span of the tile and before its Return are
          // taken.
          const std::int64_t shift = static_cast<std::int64_t>(late) + 1 + receive_write_delay(lone.id) - 2;
          // An item is offered when it is issued, so a sample before then is
          // never taken (no pair of device tiles is that close).
          if (shift < 0) continue;
          const std::int64_t last = std::min<std::int64_t>(run.end + shift, lone.return_cycle);
          for (const CycleRange& span : lone.formats) {
            const std::int64_t from = std::max<std::int64_t>({run.start + shift, span.from, 0});
            const std::int64_t to = std::min<std::int64_t>(last, span.to);
            for (std::int64_t sample = from; sample < to; ++sample) {
              const auto issue = static_cast<std::uint32_t>(sample - shift);
              const auto write = static_cast<std::uint32_t>(sample + 2);
              if (!lone.live_at(write)) return refuse("Return with words in flight");
              sender.captured.push_back(CycleRange{issue, issue + 1});
              deliver(lone, Delivery{write, 1, 8, x, run.address + 8 * (issue - run.start), issue});
            }
          }
        }
      }
    }
    return {};
  }

  // Every word sent is captured, and a paired send has both buses of its
  // pair; then each tile's deliveries are placed. The stages touch different
  // records of a tile, so one pass runs them all; every tile's sender check
  // still comes before any placement in the refusal's order. Once every
  // tile's placement shows whether its sends are overwritten, the bytes that
  // could change are gathered (no tile writes before every tile has gathered).
  std::expected<void, FastPhaseRefusal> check_senders_and_place_deliveries() {
    Refusals unsent(tiles_.size()), unplaced(tiles_.size());
    for_each_tile(tiles_.size(), [&](std::size_t i) {
      if (auto done = check_sender(tiles_[i]); !done) unsent[i] = std::move(done.error());
      if (auto done = place_deliveries(tiles_[i]); !done) unplaced[i] = std::move(done.error());
    });
    if (auto done = first_refusal(unsent); !done) return done;
    if (auto done = first_refusal(unplaced); !done) return done;
    for_each_tile(tiles_.size(), [&](std::size_t i) { gather_segments(tiles_, i); });
    return {};
  }

  // Sorts only the tile's own captures and reads its partner's sends.
  std::expected<void, FastPhaseRefusal> check_sender(PlannedTile& t) const {
    std::sort(t.captured.begin(), t.captured.end(),
              [](const CycleRange& a, const CycleRange& b) { return a.from < b.from; });
    std::vector<CycleRange> merged;
    for (const CycleRange& r : t.captured) {
      if (!merged.empty() && r.from <= merged.back().to) {
        merged.back().to = std::max(merged.back().to, r.to);
      } else {
        merged.push_back(r);
      }
    }
    for (const SendRun& run : t.sends) {
      auto it = std::upper_bound(merged.begin(), merged.end(), run.start,
                                 [](std::uint32_t c, const CycleRange& r) { return c < r.from; });
      if (it == merged.begin() || std::prev(it)->to < run.end) return refuse("a sent word nobody captures");
    }
    const PlannedTile* partner = find(static_cast<std::uint16_t>(t.id ^ 2));
    if (partner == nullptr) return {};
    for (const SendRun& run : t.sends) {
      if (run.item_bytes != 8) continue;
      for (const SendRun& other : partner->sends) {
        if (other.start < run.end && run.start < other.end) return refuse("two senders on one bus");
      }
    }
    return {};
  }

  // The receive pointer over the deliveries in cycle order: each delivery is
  // split where a Pointer control resets the address.
  std::expected<void, FastPhaseRefusal> place_deliveries(PlannedTile& t) {
    std::sort(t.deliveries.begin(), t.deliveries.end(),
              [](const Delivery& a, const Delivery& b) { return a.first_cycle < b.first_cycle; });
    for (std::size_t i = 1; i < t.deliveries.size(); ++i) {
      const Delivery& before = t.deliveries[i - 1];
      if (before.first_cycle + before.items > t.deliveries[i].first_cycle) {
        return refuse("two receive writes into one tile in one cycle");
      }
    }
    std::uint32_t pointer = t.tile->exchange_csr[kReceivePointerCsr];
    bool armed = false;
    std::size_t next = 0;
    for (const Delivery& d : t.deliveries) {
      std::uint32_t at = d.first_cycle;
      std::uint32_t left = d.items;
      std::uint32_t source_address = d.source_address;
      std::uint32_t issue = d.first_issue;
      while (left > 0) {
        while (next < t.pointers.size() && t.pointers[next].cycle <= at) {
          pointer = t.pointers[next++].address;
          armed = true;
        }
        if (!armed) return refuse("captured word finds the receive pointer disarmed");
        std::uint32_t items = left;
        if (next < t.pointers.size() && t.pointers[next].cycle < at + left) items = t.pointers[next].cycle - at;
        const std::uint64_t bytes = static_cast<std::uint64_t>(items) * d.item_bytes;
        if (!fast_in_memory(pointer, bytes)) return refuse("receive write outside memory");
        if (touches_row_element(t, pointer, static_cast<std::uint32_t>(bytes))) {
          return refuse("receive write into the element of the tile's row");
        }
        t.segments.push_back(Segment{Delivery{at, items, d.item_bytes, d.source, source_address, issue}, pointer});
        pointer += static_cast<std::uint32_t>(bytes);
        source_address += static_cast<std::uint32_t>(bytes);
        at += items;
        issue += items;
        left -= items;
      }
    }
    for (; next < t.pointers.size(); ++next) pointer = t.pointers[next].address;
    t.final_pointer = pointer;
    return overlap_check(t);
  }

  // A tile may receive into bytes it sends from. A byte landing after it is
  // read is sent as it stood before the phase; a byte landing earlier is
  // relayed, and the item carrying it gets a piece naming the write it takes
  // (the latest such write wins, as pieces are applied in write order). A
  // byte written in the cycle it is read is a race, which only the reference
  // engine reports.
  static std::expected<void, FastPhaseRefusal> overlap_check(PlannedTile& t) {
    if (t.sends.empty() || t.segments.empty()) return {};
    std::vector<const SendRun*> reads;
    for (const SendRun& s : t.sends) reads.push_back(&s);
    std::sort(reads.begin(), reads.end(), [](const SendRun* a, const SendRun* b) { return a->address < b->address; });
    std::size_t gathered_at = 0;
    for (const Segment& s : t.segments) {
      const std::uint32_t to = s.address + s.delivery.items * s.delivery.item_bytes;
      auto it = std::lower_bound(reads.begin(), reads.end(), to,
                                 [](const SendRun* r, std::uint32_t v) { return r->address < v; });
      // Every read starting before `to` could reach into the segment.
      for (auto r = reads.begin(); r != it; ++r) {
        const SendRun& read = **r;
        if (read.address + std::uint64_t{read.end - read.start} * read.item_bytes > s.address) {
          t.sends_overwritten = true;
        }
        if (!relay_pieces(s, gathered_at, read, t.relay_pieces)) {
          return refuse("a tile's receive writes overlap its send reads in one cycle");
        }
      }
      gathered_at += std::size_t{s.delivery.items} * s.delivery.item_bytes;
    }
    if (t.relay_pieces.empty()) return {};
    std::sort(t.relay_pieces.begin(), t.relay_pieces.end(), [](const RelayPiece& a, const RelayPiece& b) {
      return a.read_cycle != b.read_cycle ? a.read_cycle < b.read_cycle : a.write_cycle < b.write_cycle;
    });
    for (std::uint32_t p = 0; p < t.relay_pieces.size(); ++p) {
      if (t.relayed.empty() || t.relayed.back().read_cycle != t.relay_pieces[p].read_cycle) {
        t.relayed.push_back(RelayedRead{t.relay_pieces[p].read_cycle, p, 0});
      }
      ++t.relayed.back().pieces;
    }
    return {};
  }

  // The pieces of the bytes both `write` (whose bytes start at `gathered_at`
  // in the tile's gathered segments) stores and `read` sends that land before
  // they are read; false where one lands in the cycle it is read. Both cycles
  // are step functions of the address, so stepping where either steps covers
  // every byte.
  static bool relay_pieces(const Segment& write, std::size_t gathered_at, const SendRun& read,
                           std::vector<RelayPiece>& out) {
    const std::uint64_t read_end = read.address + std::uint64_t{read.end - read.start} * read.item_bytes;
    const std::uint64_t write_end = write.address + std::uint64_t{write.delivery.items} * write.delivery.item_bytes;
    const std::uint64_t to = std::min(read_end, write_end);
    for (std::uint64_t b = std::max(read.address, write.address); b < to;) {
      const std::uint64_t w = (b - write.address) / write.delivery.item_bytes;
      const std::uint64_t r = (b - read.address) / read.item_bytes;
      const std::uint64_t written = write.delivery.first_cycle + w, sent = read.start + r;
      const std::uint64_t next =
          std::min(write.address + (w + 1) * write.delivery.item_bytes, read.address + (r + 1) * read.item_bytes);
      if (written == sent) return false;
      if (written < sent) {
        out.push_back(RelayPiece{static_cast<std::uint32_t>(sent), static_cast<std::uint32_t>(written),
                                 static_cast<std::uint32_t>(b - read.address - r * read.item_bytes),
                                 static_cast<std::uint32_t>(next - b), gathered_at + (b - write.address)});
      }
      b = next;
    }
    return true;
  }

  std::vector<PlannedTile> tiles_;
  std::unordered_map<std::uint16_t, std::size_t> index_;
  std::unique_ptr<std::once_flag[]> row_planned_;
  Refusals row_refusals_;
  std::unique_ptr<std::mutex[]> capture_locks_;
};

// Writes a tile's segments into its own SRAM in the order they land, so a
// byte written twice keeps the later write: from its gathered bytes, every
// segment of which was gathered, and every relayed item patched, before the
// phase wrote any; or, without them, straight from the senders' memory, whose
// sent bytes no tile writes in the phase. The senders are named by the
// phase's tiles, whose planned records other tasks let go of meanwhile.
void write_segments(std::span<const PhaseTile> tiles, PlannedTile& t) {
  std::size_t at = 0;
  for (const Segment& s : t.segments) {
    const std::size_t n = std::size_t{s.delivery.items} * s.delivery.item_bytes;
    if (t.gathered.empty()) {
      const TileMemory& source = tiles[s.delivery.source].tile->memory;
      t.tile->memory.write(s.address, source.view(s.delivery.source_address, static_cast<std::uint32_t>(n)));
    } else {
      t.tile->memory.write(s.address, std::span<const std::uint8_t>(t.gathered).subspan(at, n));
    }
    at += n;
  }
}

// Leaves the tile as the phase leaves it: its exchange registers, the link
// of the call into its row, and its Return.
void commit_tile(PlannedTile& t, TileObservation* seen) {
  std::array<std::uint32_t, 9>& csr = t.tile->exchange_csr;
  if (t.final_mux) csr[kMuxCsr] = *t.final_mux;
  if (!t.pointers.empty() || !t.segments.empty()) {
    csr[kReceivePointerCsr] = t.final_pointer;
    t.tile->debug.exchange[0] = t.final_pointer;
  }
  csr[kSendAddressCsr] = t.final_send_address;
  if (!t.sends.empty()) t.tile->debug.exchange[1] = t.final_send_address;
  if (seen != nullptr) {
    seen->tile = t.id;
    seen->controls = t.controls;
    seen->return_cycle = t.return_cycle;
    for (const Segment& s : t.segments) {
      observe_write(*seen, s.delivery.first_cycle, s.address, s.delivery.items, s.delivery.item_bytes);
    }
  }
  if (t.entry_link) write_register(t.tile->supervisor(), t.entry_link->first, t.entry_link->second);
  return_from_phase(*t.tile, t.id, t.return_pc, t.return_cycle);
}

// Every item a tile relays, copied into its receivers' gathered segments in
// the order the items are read. A relayed item takes the bytes that its
// sender's earlier writes landed: each of those writes carries an item read
// in an earlier cycle still, so its bytes in the sender's gathered segments
// are final by then. Only these items are ordered; every other byte was
// gathered before the phase wrote any, as the sender held it when it sent it.
void patch_relayed_items(std::vector<PlannedTile>& tiles) {
  // A segment that carries relayed items, and the next of them to patch: a
  // run of its sender's relayed items, read in increasing cycles.
  struct Cursor {
    std::uint32_t receiver = 0;
    std::uint32_t sender = 0;
    std::uint32_t next = 0;  // in the sender's relayed items
    std::uint32_t end = 0;
    std::uint32_t first_issue = 0;
    std::uint32_t item_bytes = 0;
    std::size_t gathered_at = 0;  // the segment's first byte in the receiver's gathered segments
  };
  std::vector<Cursor> cursors;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    std::size_t at = 0;
    for (const Segment& s : tiles[i].segments) {
      const Delivery& d = s.delivery;
      const std::vector<RelayedRead>& relayed = tiles[d.source].relayed;
      const auto by_cycle = [](const RelayedRead& x, std::uint32_t cycle) { return x.read_cycle < cycle; };
      const auto first = std::lower_bound(relayed.begin(), relayed.end(), d.first_issue, by_cycle);
      const auto last = std::lower_bound(first, relayed.end(), d.first_issue + d.items, by_cycle);
      if (first != last) {
        cursors.push_back(Cursor{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(d.source),
                                 static_cast<std::uint32_t>(first - relayed.begin()),
                                 static_cast<std::uint32_t>(last - relayed.begin()), d.first_issue, d.item_bytes, at});
      }
      at += std::size_t{d.items} * d.item_bytes;
    }
  }
  if (cursors.empty()) return;
  const auto cycle_of = [&](const Cursor& c) { return tiles[c.sender].relayed[c.next].read_cycle; };
  // Patches the cursor's next item and moves it on; false once it is done.
  const auto patch = [&](Cursor& c) {
    const PlannedTile& sender = tiles[c.sender];
    const RelayedRead& read = sender.relayed[c.next];
    std::uint8_t* item =
        tiles[c.receiver].gathered.data() + c.gathered_at + std::size_t{read.read_cycle - c.first_issue} * c.item_bytes;
    for (std::uint32_t p = read.first_piece; p < read.first_piece + read.pieces; ++p) {
      const RelayPiece& piece = sender.relay_pieces[p];
      std::memcpy(item + piece.offset, sender.gathered.data() + piece.gathered_at, piece.bytes);
    }
    return ++c.next < c.end;
  };
  // The items are patched in the order they are read: a phase that relays
  // most of what it sends has millions of them, so they are never listed or
  // sorted. Each cursor waits in the bucket of its next item's read cycle (a
  // bucket spans several cycles only where the phase has many more cycles
  // than cursors), and a bucket's cursors take their turns through a heap by
  // cycle.
  std::uint32_t latest = 0;
  for (const PlannedTile& t : tiles) {
    if (!t.relayed.empty()) latest = std::max(latest, t.relayed.back().read_cycle);
  }
  unsigned shift = 0;
  while ((std::uint64_t{latest} >> shift) >= 4 * std::uint64_t{cursors.size()}) ++shift;
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> head((std::size_t{latest} >> shift) + 1, kNone), link(cursors.size(), kNone);
  const auto queue = [&](std::uint32_t k) {
    const std::size_t b = std::size_t{cycle_of(cursors[k])} >> shift;
    link[k] = head[b];
    head[b] = k;
  };
  for (std::uint32_t k = 0; k < cursors.size(); ++k) queue(k);
  // Items read in one cycle take nothing from each other (what one lands is
  // read in a later cycle), so a cycle's items go in any order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> heap;  // (cycle, cursor)
  const auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
  for (std::size_t b = 0; b < head.size(); ++b) {
    std::uint32_t k = std::exchange(head[b], kNone);
    for (; k != kNone; k = link[k]) heap.emplace_back(cycle_of(cursors[k]), k);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const std::uint32_t c = heap.back().second;
      heap.pop_back();
      if (!patch(cursors[c])) continue;
      if ((std::size_t{cycle_of(cursors[c])} >> shift) == b) {
        heap.emplace_back(cycle_of(cursors[c]), c);
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        queue(c);
      }
    }
  }
}

}  // namespace

std::expected<std::vector<Violation>, FastPhaseRefusal> run_fast_phase(std::span<const PhaseTile> tiles,
                                                                       PhaseObservation* observation) {
  FastPlanner planner(tiles);
  if (auto planned = planner.plan(); !planned) return std::unexpected(std::move(planned.error()));
  std::vector<PlannedTile>& planned = planner.tiles();
  if (std::ranges::any_of(planned, [](const PlannedTile& t) { return !t.relayed.empty(); })) {
    patch_relayed_items(planned);
  }
  // Each task writes, commits and lets go of its own tiles only.
  std::vector<TileObservation> seen(observation != nullptr ? planned.size() : 0);
  for_each_tile(planned.size(), [&](std::size_t i) {
    write_segments(tiles, planned[i]);
    commit_tile(planned[i], observation != nullptr ? &seen[i] : nullptr);
    planned[i] = PlannedTile{};
  });
  if (observation != nullptr) {
    observation->engine = EngineKind::Fast;
    observation->fallback_reason.clear();
    observation->tiles = std::move(seen);
  }
  return std::vector<Violation>{};
}

}  // namespace zur_sim::device::fabric
