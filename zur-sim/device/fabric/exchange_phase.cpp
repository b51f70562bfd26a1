#include "zur-sim/device/fabric/exchange_phase.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zur-common/log.hpp"
#include "zur-driver/tile_exception.hpp"
#include "zur-sim/device/fabric/fabric_timing.hpp"
#include "zur-sim/device/fabric/fast_engine.hpp"
#include "zur-sim/device/fabric/latency.hpp"
#include "zur-sim/device/fabric/phase_return.hpp"
#include "zur-sim/device/fabric/plan_word.hpp"
#include "zur-sim/device/fabric/row_decode.hpp"
#include "zur-sim/device/instruction.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::fabric {
namespace {

using zur_common::log::field;
using zur_driver::TileException;
using zur_driver::TileExchangeReceiveError;

constexpr const char* kFabricTarget = "zur_sim::device::fabric";

// Words a sender issued, kept until no mux can still reach back to them: the
// largest latency is 112, so a capture looks back at most 113 cycles.
// A late tile taking paired items by itself samples them up to 112 + 1 + 52 +
// 44 cycles after their issue.
constexpr std::uint32_t kIssueHistory = 256;

// A phase whose tile runs this many words in a row without a cycle (a branch
// to itself, say) would never reach its Return.
constexpr std::uint32_t kZeroCycleWordLimit = 1u << 16;

struct IssuedWord {
  std::uint32_t value = 0;
  // A paired send issues 8-byte items: `second` is the item's upper word.
  bool paired = false;
  std::uint32_t second = 0;
  std::uint32_t send_control = 0;
  std::uint32_t address = 0;
  std::uint32_t program_counter = 0;
  bool captured = false;
};

struct Capture {
  std::uint16_t sender = 0;
  std::int64_t issue_cycle = 0;
  std::uint32_t write_cycle = 0;
  std::optional<std::uint32_t> value;
  // Where the receiver stood when its mux captured; a capture reaching ahead
  // of the sender (negative latency) is only checked at the issue cycle, and
  // a fault found then is reported here.
  std::uint32_t capture_cycle = 0;
  std::uint32_t capture_pc = 0;
  // A paired item is written into the tiles of the receiving pair that were
  // in paired format at its sample cycle, two cycles before the write.
  bool paired = false;
  std::uint32_t second = 0;
  std::uint32_t sample_cycle = 0;
  std::vector<std::uint16_t> targets;
};

// A paired item a late tile may take by itself when its early partner sits
// the phase out; decided at the sample cycle.
struct LoneCandidate {
  std::uint16_t sender = 0;
  std::uint32_t issue_cycle = 0;
  std::uint32_t sample_cycle = 0;
  std::uint32_t write_cycle = 0;
};

struct PendingControl {
  std::uint32_t cycle = 0;
  ReceiveControl control;
};

struct PhaseState {
  std::uint16_t id = 0;
  Tile* tile = nullptr;
  std::uint32_t pc = 0;
  std::uint32_t executing_pc = 0;  // the plan word executing now
  std::uint32_t next_fetch = 0;
  bool returned = false;
  bool stopped = false;
  std::uint32_t return_cycle = 0;
  std::uint32_t send_left = 0;
  std::uint32_t send_control = 0;
  bool armed = false;
  // The mux is idle at each phase start (A0 keeps its last value); a source
  // control starts its selection and a teardown ends it.
  bool selecting = false;
  // The selection is a PairedSource (the pair's sender, items of 8 bytes).
  bool paired_mux = false;
  // This tile issued a PairedSource in this phase.
  bool issued_paired_source = false;
  // This tile's row issues a PairedSource somewhere in this phase (nullopt:
  // the row is not plain plan words, so only what it issued so far counts).
  std::optional<bool> row_pairs;
  // 0 off, else the paired format value (the direction the items come from).
  std::uint32_t paired_format = 0;
  std::vector<LoneCandidate> lone;
  std::vector<PendingControl> controls;
  std::deque<Capture> captures;
  std::map<std::uint32_t, IssuedWord> issued;

  std::uint32_t zero_cycle_words = 0;
  // The word the tile's send read in the current cycle, for same-word races.
  std::optional<std::uint32_t> read_this_cycle;
  std::uint32_t read_bytes = 4;

  bool live() const { return !returned && !stopped; }
  std::uint32_t& csr(std::size_t i) { return tile->exchange_csr[i]; }
};

struct ViolationEffect {
  TileException exception;
  TileExchangeReceiveError receive_error;
};

ViolationEffect effect_of(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::BusClash: return {TileException::ExchangeError, TileExchangeReceiveError::InstructionClash};
    case ViolationKind::Address: return {TileException::ExchangeError, TileExchangeReceiveError::Address};
    case ViolationKind::ExecutingElement:
      return {TileException::ExchangeError, TileExchangeReceiveError::InstructionFetchClash};
    case ViolationKind::Configuration:
      return {TileException::InvalidExchangeConfiguration, TileExchangeReceiveError::Configuration};
    case ViolationKind::Race: return {TileException::MemoryConflict, TileExchangeReceiveError::DataBreak};
    case ViolationKind::MuxCapture:
    case ViolationKind::ReceiveWrite:
    case ViolationKind::Uncaptured:
    case ViolationKind::ReturnWhileReceiving:
      break;
  }
  return {TileException::ExchangeError, TileExchangeReceiveError::Configuration};
}

class PhaseEngine {
 public:
  PhaseEngine(std::span<const PhaseTile> tiles, PhaseObservation* observation) : observation_(observation) {
    if (observation_ != nullptr) {
      observation_->engine = EngineKind::Reference;
      observation_->tiles.clear();
      for (const PhaseTile& t : tiles) {
        TileObservation seen;
        seen.tile = t.id;
        observation_->tiles.push_back(std::move(seen));
      }
    }
    states_.reserve(tiles.size());
    for (const PhaseTile& t : tiles) {
      PhaseState s;
      s.id = t.id;
      s.tile = t.tile;
      s.pc = t.tile->supervisor().program_counter;
      s.executing_pc = s.pc;
      // The receive pointer is disarmed at each phase start; A2 and A8 persist.
      s.armed = false;
      s.row_pairs = row_issues_paired_source(t.tile->memory, s.pc);
      states_.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < states_.size(); ++i) by_id_.emplace(states_[i].id, i);
  }

  std::vector<Violation> run() {
    std::uint32_t cycle = 0;
    while (any_live()) {
      fetch(cycle);
      apply_controls(cycle);
      issue_sends(cycle);
      select_captures(cycle);
      resolve_captures(cycle);
      sample_paired(cycle);
      write_captures(cycle);
      retire_uncaptured(cycle, false);
      cycle = next_cycle(cycle);
    }
    retire_uncaptured(cycle, true);
    finish();
    return std::move(violations_);
  }

 private:
  bool any_live() const {
    return std::any_of(states_.begin(), states_.end(), [](const PhaseState& s) { return s.live(); });
  }

  void violate(PhaseState& s, std::uint32_t cycle, ViolationKind kind, std::string detail) {
    violate_at(s, cycle, s.executing_pc, kind, std::move(detail));
  }

  void violate_at(PhaseState& s, std::uint32_t cycle, std::uint32_t pc, ViolationKind kind, std::string detail) {
    s.executing_pc = pc;
    violations_.push_back(Violation{s.id, cycle, s.executing_pc, kind, detail});
    if (kind == ViolationKind::Uncaptured) return;
    const ViolationEffect effect = effect_of(kind);
    ZUR_LOG(Error, kFabricTarget, "exchange violation", field("tile", s.id), field("phase_cycle", cycle),
            field("program_counter", s.executing_pc), field("kind", static_cast<int>(kind)), field("detail", detail));
    s.stopped = true;
    s.send_left = 0;
    s.captures.clear();
    s.controls.clear();
    s.tile->debug.receive_error = static_cast<std::uint32_t>(effect.receive_error);
    raise_tile_fault(*s.tile, s.id, effect.exception, s.executing_pc,
                     fmt::format("exchange violation V{} at phase cycle {}: {}", static_cast<int>(kind), cycle, detail));
  }

  // Starts every word whose turn has come; words of no cycles start together.
  void fetch(std::uint32_t cycle) {
    for (PhaseState& s : states_) {
      while (s.live() && s.next_fetch == cycle) {
        const std::optional<std::uint32_t> word = s.tile->memory.load32(s.pc);
        const std::optional<std::uint32_t> second = s.tile->memory.load32(s.pc + 4);
        s.executing_pc = s.pc;
        if (!word || !executable_address(s.pc)) {
          raise_tile_fault(*s.tile, s.id, TileException::InvalidProgramCounter, s.pc, "exchange row outside memory");
          s.stopped = true;
          break;
        }
        const PlanWord p = decode_plan_word(*word, second.value_or(0));
        if (!start_word(s, p, cycle)) break;
      }
    }
  }

  // False when the tile stops fetching in this cycle.
  bool start_word(PhaseState& s, const PlanWord& p, std::uint32_t cycle) {
    switch (p.kind) {
      case PlanKind::Return:
        s.returned = true;
        s.return_cycle = cycle;
        if (s.selecting) {
          s.returned = false;
          violate(s, cycle, ViolationKind::ReturnWhileReceiving, "mux still selecting");
        } else if (s.paired_format != 0) {
          s.returned = false;
          violate(s, cycle, ViolationKind::ReturnWhileReceiving, "paired format open");
        } else if (!s.captures.empty()) {
          s.returned = false;
          violate(s, cycle, ViolationKind::ReturnWhileReceiving, "words in flight");
        }
        return false;
      case PlanKind::Sync:
        // Only the phase-entry sync leads a row; it takes no cycles here.
        s.pc += 4;
        return true;
      case PlanKind::Other:
        return execute_other(s);
      case PlanKind::Delay:
        break;
      case PlanKind::XpicControl:
      case PlanKind::PicControl:
        // A standalone control acts at the end of its advance.
        s.controls.push_back({cycle + p.cycles, *p.first});
        break;
      case PlanKind::Send:
        start_send(s, p, true);
        break;
      case PlanKind::SendOff:
        start_send(s, p, false);
        break;
      case PlanKind::SendPic:
        s.controls.push_back({cycle + 1, *p.first});
        // A SENDPIC continues the stream of the send before it.
        s.send_left = p.send_words;
        break;
      case PlanKind::SendPicPair:
        s.controls.push_back({cycle + 1, *p.first});
        s.controls.push_back({cycle + 1, *p.second});
        if (p.send_control != 0) start_send(s, p, true);
        break;
    }
    s.pc += p.kind == PlanKind::SendPicPair ? 8 : 4;
    s.next_fetch = cycle + p.cycles;
    if (p.cycles > 0) s.zero_cycle_words = 0;
    return true;
  }

  // Words between the Sync 3 and the row (the call into it, register and
  // control-register writes) run as tile code and take no phase cycles.
  bool execute_other(PhaseState& s) {
    if (++s.zero_cycle_words > kZeroCycleWordLimit) {
      stop_tile(s, TileException::InvalidInstruction, "exchange phase runs no plan word");
      return false;
    }
    const std::uint32_t word = *s.tile->memory.load32(s.pc);
    const Instruction i = decode(word);
    TileContext& context = s.tile->supervisor();
    switch (i.family) {
      case Family::Call:
      case Family::BranchRegister: {
        const std::uint32_t target = i.family == Family::Call ? i.value : read_register(context, i.a);
        if (target % 4 != 0 || target >= kTargetLimit) {
          stop_tile(s, TileException::InvalidProgramCounter, "call or branch target is unaligned or beyond the target range");
          return false;
        }
        if (i.family == Family::Call) write_register(context, i.a, s.pc + 4);
        s.pc = target;
        return true;
      }
      case Family::Setzi:
      case Family::AddImmediate:
      case Family::ShiftLeft:
      case Family::Load32:
      case Family::Store32:
      case Family::PutCsr:
      case Family::GetCsr:
        if (const auto exception = execute_data_instruction(*s.tile, context, i)) {
          stop_tile(s, *exception, "instruction in an exchange phase faulted");
          return false;
        }
        s.pc += 4;
        return true;
      default:
        stop_tile(s, TileException::InvalidInstruction, "word is no instruction of an exchange phase");
        return false;
    }
  }

  static void stop_tile(PhaseState& s, TileException exception, std::string reason) {
    raise_tile_fault(*s.tile, s.id, exception, s.pc, std::move(reason));
    s.stopped = true;
  }

  static void start_send(PhaseState& s, const PlanWord& p, bool addressed) {
    s.send_control = p.send_control;
    // SEND and a sending SENDPICP address the source afresh from the send
    // base; SENDOFF continues from A8.
    if (addressed) s.csr(kSendAddressCsr) = p.operand * send_unit(p.send_control) + s.csr(kSendBaseCsr);
    s.send_left = p.send_words;
  }

  void apply_controls(std::uint32_t cycle) {
    for (std::size_t i = 0; i < states_.size(); ++i) {
      PhaseState& s = states_[i];
      if (!s.live() || s.controls.empty()) continue;
      // Taken out first: a control that stops the tile clears the list.
      const std::vector<PendingControl> pending = std::exchange(s.controls, {});
      for (const PendingControl& pc : pending) {
        if (pc.cycle != cycle) {
          s.controls.push_back(pc);
          continue;
        }
        if (observation_ != nullptr) observation_->tiles[i].controls.push_back(ObservedControl{cycle, pc.control});
        apply_control(s, pc.control, cycle);
        if (!s.live()) {
          s.controls.clear();
          break;
        }
      }
    }
  }

  void apply_control(PhaseState& s, const ReceiveControl& control, std::uint32_t cycle) {
    if (control.xpic) {
      const bool paired = (control.value & kPairedSourceBit) != 0;
      std::uint32_t value = control.value & ~kPairedSourceBit;
      // A PairedSource carries the sender xor this tile's pair side.
      if (paired && value != kMuxNone) value ^= s.id & 2u;
      // The column's host-link port is a valid selection in host programs;
      // no tile sends on it, so the fabric captures nothing from it.
      const bool host_port = value == (0x600u | (s.id & 0x3Du));
      if (value != kMuxNone && value >= 0x600 && !host_port) {
        violate(s, cycle, ViolationKind::Configuration, fmt::format("invalid mux value {:#x}", control.value));
        return;
      }
      s.csr(kMuxCsr) = value;
      s.selecting = value != kMuxNone && !host_port;
      s.paired_mux = paired && s.selecting;
      if (s.paired_mux) {
        s.issued_paired_source = true;
        // The tile issuing the PairedSource is the early one of its pair.
        check_explicit_pairing(s, cycle, 1, static_cast<std::uint16_t>(value ^ 2));
      }
      return;
    }
    if ((control.value & kPairedFormatBit) != 0) {
      const std::uint32_t format = control.value & ~kPairedFormatBit;
      if (format > 2) {
        violate(s, cycle, ViolationKind::Configuration, fmt::format("paired format value {}", format));
        return;
      }
      // A tile opening the format without a PairedSource of its own is late.
      if (format != 0 && !s.issued_paired_source) check_explicit_pairing(s, cycle, 2, std::nullopt);
      s.paired_format = format;
      return;
    }
    s.csr(kReceivePointerCsr) = (control.value << 2) + s.csr(kReceiveBaseCsr);
    s.tile->debug.exchange[0] = s.csr(kReceivePointerCsr);
    s.armed = true;
  }

  // A1 (the sender's pair partner) and A3 (the order in the receiving pair)
  // follow from the controls; the fabric needs neither, but a value the
  // exchange step wrote must agree with them. 0 means not written.
  void check_explicit_pairing(PhaseState& s, std::uint32_t cycle, std::uint32_t order,
                              std::optional<std::uint16_t> sender_partner) {
    const std::uint32_t a3 = s.csr(kReceiverOrderCsr);
    const std::uint32_t a1 = s.csr(kSenderPartnerCsr);
    if (a3 != 0 && a3 != order) {
      violate(s, cycle, ViolationKind::Configuration, fmt::format("A3 {} disagrees with receiver order {}", a3, order));
    } else if (sender_partner && a1 != 0 && a1 != *sender_partner) {
      violate(s, cycle, ViolationKind::Configuration,
              fmt::format("A1 {:#x} disagrees with the sender's partner {:#x}", a1, *sender_partner));
    }
  }

  // The element holding the row being executed cannot be read or written by
  // the exchange: 16 KiB elements, 32 KiB from 0x80000.
  static bool in_executing_element(const PhaseState& s, std::uint32_t address) {
    return memory_element(address) == memory_element(s.executing_pc);
  }

  void issue_sends(std::uint32_t cycle) {
    // A paired send keeps both buses of its pair busy: paired senders claim
    // their buses first, and any other send on a claimed bus clashes.
    std::unordered_map<std::uint16_t, std::uint16_t> bus_owner;
    for (const bool paired_pass : {true, false}) {
      for (PhaseState& s : states_) {
        if (paired_pass) s.read_this_cycle.reset();
        if (!s.live() || s.send_left == 0 || ((s.send_control & 4) != 0) != paired_pass) continue;
        const std::uint16_t buses[2] = {s.id, static_cast<std::uint16_t>(s.id ^ 2)};
        bool clash = false;
        for (int b = 0; b < (paired_pass ? 2 : 1); ++b) clash = clash || !bus_owner.emplace(buses[b], s.id).second;
        if (clash) {
          violate(s, cycle, ViolationKind::BusClash, fmt::format("bus of {:#x} already carries a send", s.id));
          continue;
        }
        issue_one(s, cycle, paired_pass);
      }
    }
  }

  void issue_one(PhaseState& s, std::uint32_t cycle, bool paired) {
    const std::uint32_t address = s.csr(kSendAddressCsr);
    const std::uint32_t bytes = paired ? 8 : 4;
    std::optional<std::uint32_t> value, second;
    if (TileMemory::contains(address, bytes)) {
      value = s.tile->memory.load32(address);
      second = paired ? s.tile->memory.load32(address + 4) : std::optional<std::uint32_t>(0);
    }
    if (!value || !second) {
      violate(s, cycle, ViolationKind::Address, fmt::format("send read at {:#x}", address));
      return;
    }
    if (in_executing_element(s, address) || in_executing_element(s, address + bytes - 4)) {
      violate(s, cycle, ViolationKind::ExecutingElement, fmt::format("send read at {:#x}", address));
      return;
    }
    s.read_this_cycle = address;
    s.read_bytes = bytes;
    s.issued[cycle] = IssuedWord{*value, paired, *second, s.send_control, address, s.executing_pc, false};
    s.csr(kSendAddressCsr) = address + bytes;
    s.tile->debug.exchange[1] = s.csr(kSendAddressCsr);
    --s.send_left;
    if (paired) offer_to_lone_tiles(s, cycle);
  }

  // Every late tile the item travels towards may take it by itself; whether
  // it does is decided at the sample cycle.
  void offer_to_lone_tiles(const PhaseState& sender, std::uint32_t cycle) {
    for (PhaseState& l : states_) {
      if (!l.live() || l.id == sender.id || l.id == (sender.id ^ 2)) continue;
      if ((sender.send_control & direction(sender.id, l.id)) == 0) continue;
      const std::int32_t late = time_to_mux(sender.id, l.id);
      if (late <= time_to_mux(sender.id, static_cast<std::uint16_t>(l.id ^ 2))) continue;
      // The early partner would capture at issue + (late - 1) + 1; the item
      // is written one cycle after that plus the receive delay.
      const std::int64_t write = static_cast<std::int64_t>(cycle) + late + 1 + receive_write_delay(l.id);
      if (write < 2) continue;
      l.lone.push_back(LoneCandidate{sender.id, cycle, static_cast<std::uint32_t>(write - 2),
                                     static_cast<std::uint32_t>(write)});
    }
  }

  void select_captures(std::uint32_t cycle) {
    for (PhaseState& s : states_) {
      if (!s.live() || !s.selecting) continue;
      const auto sender = static_cast<std::uint16_t>(s.csr(kMuxCsr));
      // The mux selecting at cycle c takes what the sender issued at
      // c - latency - 1.
      const std::int64_t issue = static_cast<std::int64_t>(cycle) - time_to_mux(sender, s.id) - 1;
      Capture capture{sender, issue, cycle + receive_write_delay(s.id), std::nullopt, cycle, s.executing_pc, false, 0, 0, {}};
      if (s.paired_mux) {
        // Paired items are written at the late tile's time, one cycle on.
        capture.paired = true;
        capture.write_cycle += 1;
        capture.sample_cycle = capture.write_cycle - 2;
      } else {
        capture.targets = {s.id};
      }
      s.captures.push_back(std::move(capture));
    }
  }

  void resolve_captures(std::uint32_t cycle) {
    for (PhaseState& s : states_) {
      if (!s.live()) continue;
      for (Capture& capture : s.captures) {
        if (capture.value || capture.issue_cycle > static_cast<std::int64_t>(cycle)) continue;
        IssuedWord* word = issued_word(capture.sender, capture.issue_cycle);
        if (word == nullptr) {
          violate_at(s, capture.capture_cycle, capture.capture_pc, ViolationKind::MuxCapture,
                     fmt::format("mux selecting {:#x} captures a cycle it sends nothing", capture.sender));
          break;
        }
        if ((word->send_control & direction(capture.sender, s.id)) == 0) {
          violate_at(s, capture.capture_cycle, capture.capture_pc, ViolationKind::MuxCapture,
                     fmt::format("send of {:#x} does not travel towards this tile", capture.sender));
          break;
        }
        if (word->paired != capture.paired) {
          violate_at(s, capture.capture_cycle, capture.capture_pc, ViolationKind::MuxCapture,
                     fmt::format("send of {:#x} has the wrong width", capture.sender));
          break;
        }
        word->captured = true;
        capture.value = word->value;
        capture.second = word->second;
      }
    }
  }

  IssuedWord* issued_word(std::uint16_t sender, std::int64_t cycle) {
    if (cycle < 0) return nullptr;
    const auto it = by_id_.find(sender);
    if (it == by_id_.end()) return nullptr;
    auto& issued = states_[it->second].issued;
    const auto word = issued.find(static_cast<std::uint32_t>(cycle));
    return word == issued.end() ? nullptr : &word->second;
  }

  PhaseState* phase_state(std::uint16_t id) {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &states_[it->second];
  }

  // The paired format is sampled two cycles before each item's write, after
  // the controls of that cycle.
  void sample_paired(std::uint32_t cycle) {
    for (PhaseState& s : states_) {
      if (!s.live()) continue;
      for (Capture& capture : s.captures) {
        if (!capture.paired || capture.sample_cycle != cycle) continue;
        for (const std::uint16_t id : {s.id, static_cast<std::uint16_t>(s.id ^ 2)}) {
          const PhaseState* t = phase_state(id);
          if (t != nullptr && t->live() && t->paired_format != 0) capture.targets.push_back(id);
        }
        if (capture.targets.empty()) {
          violate(s, cycle, ViolationKind::ReceiveWrite, "paired item sampled while neither tile of the pair is in paired format");
          break;
        }
      }
    }
    for (PhaseState& l : states_) {
      if (l.lone.empty()) continue;
      std::vector<LoneCandidate> later;
      std::optional<std::uint16_t> taken_from;
      for (const LoneCandidate& candidate : l.lone) {
        if (candidate.sample_cycle != cycle) {
          later.push_back(candidate);
          continue;
        }
        // A pair selects through the PairedSource one of its tiles issues;
        // only when neither tile's row has one (the partner sits the phase
        // out) does the late tile select by itself. Latency alone does not
        // decide it: for traffic bound elsewhere, the selecting tile of a
        // pair may be the later one.
        const PhaseState* partner = phase_state(static_cast<std::uint16_t>(l.id ^ 2));
        const auto pairs = [](const PhaseState& t) { return t.issued_paired_source || t.row_pairs == true; };
        if (!l.live() || l.paired_format == 0 || pairs(l) || (partner != nullptr && pairs(*partner))) continue;
        if (taken_from && *taken_from != candidate.sender) {
          violate(l, cycle, ViolationKind::Configuration, "two paired sends reach a self-selecting late tile");
          break;
        }
        taken_from = candidate.sender;
        IssuedWord* word = issued_word(candidate.sender, candidate.issue_cycle);
        if (word == nullptr) continue;
        word->captured = true;
        Capture capture{candidate.sender, candidate.issue_cycle, candidate.write_cycle, word->value, cycle, l.executing_pc,
                        true, word->second, cycle, {l.id}};
        const auto at = std::upper_bound(l.captures.begin(), l.captures.end(), capture.write_cycle,
                                         [](std::uint32_t w, const Capture& c) { return w < c.write_cycle; });
        l.captures.insert(at, std::move(capture));
      }
      l.lone = std::move(later);
      if (l.stopped) l.lone.clear();
    }
  }

  void write_captures(std::uint32_t cycle) {
    for (PhaseState& s : states_) {
      while (s.live() && !s.captures.empty() && s.captures.front().write_cycle == cycle) {
        const Capture capture = s.captures.front();
        s.captures.pop_front();
        for (const std::uint16_t id : capture.targets) {
          PhaseState* t = phase_state(id);
          if (t == nullptr || !t->live()) continue;
          write_item(*t, capture, cycle);
        }
      }
    }
  }

  void write_item(PhaseState& s, const Capture& capture, std::uint32_t cycle) {
    if (!s.armed) {
      violate(s, cycle, ViolationKind::ReceiveWrite, "captured word finds the receive pointer disarmed");
      return;
    }
    const std::uint32_t address = s.csr(kReceivePointerCsr);
    const std::uint32_t bytes = capture.paired ? 8 : 4;
    if (!TileMemory::contains(address, bytes)) {
      violate(s, cycle, ViolationKind::Address, fmt::format("receive write at {:#x}", address));
      return;
    }
    if (in_executing_element(s, address) || in_executing_element(s, address + bytes - 4)) {
      violate(s, cycle, ViolationKind::ExecutingElement, fmt::format("receive write at {:#x}", address));
      return;
    }
    if (s.read_this_cycle && address < *s.read_this_cycle + s.read_bytes && *s.read_this_cycle < address + bytes) {
      violate(s, cycle, ViolationKind::Race, fmt::format("word {:#x} read and written in one cycle", address));
      return;
    }
    s.tile->memory.store32(address, *capture.value);
    if (capture.paired) s.tile->memory.store32(address + 4, capture.second);
    if (observation_ != nullptr) observe_write(observation_->tiles[by_id_.at(s.id)], cycle, address, 1, bytes);
    s.csr(kReceivePointerCsr) = address + bytes;
    s.tile->debug.exchange[0] = s.csr(kReceivePointerCsr);
  }

  // Words no mux can reach any more, or all words at the end, that nobody
  // captured: dropped, warned about and counted, without a stop.
  void retire_uncaptured(std::uint32_t cycle, bool all) {
    for (PhaseState& s : states_) {
      while (!s.issued.empty() && (all || s.issued.begin()->first + kIssueHistory < cycle)) {
        const auto [issued_at, word] = *s.issued.begin();
        if (!word.captured) {
          ZUR_LOG(Warn, kFabricTarget, "exchange word not captured", field("tile", s.id),
                  field("phase_cycle", issued_at), field("address", word.address));
          violations_.push_back(Violation{s.id, issued_at, word.program_counter, ViolationKind::Uncaptured,
                                          fmt::format("word from {:#x} nobody captured", word.address)});
        }
        s.issued.erase(s.issued.begin());
      }
    }
  }

  // The next cycle anything can happen; idle stretches (long delays) are
  // skipped in one step.
  std::uint32_t next_cycle(std::uint32_t cycle) const {
    std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
    for (const PhaseState& s : states_) {
      if (!s.live()) continue;
      if (s.send_left > 0 || s.selecting || !s.captures.empty() || !s.lone.empty()) return cycle + 1;
      next = std::min<std::uint64_t>(next, s.next_fetch);
      for (const PendingControl& pc : s.controls) next = std::min<std::uint64_t>(next, pc.cycle);
    }
    for (const PhaseState& s : states_) {
      if (!s.issued.empty()) next = std::min<std::uint64_t>(next, s.issued.begin()->first + kIssueHistory + 1);
    }
    if (next == std::numeric_limits<std::uint64_t>::max()) return cycle + 1;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(next, cycle + 1));
  }

  void finish() {
    for (std::size_t i = 0; i < states_.size(); ++i) {
      PhaseState& s = states_[i];
      if (!s.returned) continue;
      if (observation_ != nullptr) observation_->tiles[i].return_cycle = s.return_cycle;
      return_from_phase(*s.tile, s.id, s.pc, s.return_cycle);
    }
  }

  PhaseObservation* observation_ = nullptr;
  std::vector<PhaseState> states_;
  std::unordered_map<std::uint16_t, std::size_t> by_id_;
  std::vector<Violation> violations_;
};

}  // namespace

void write_debug(zur_common::DebugWriter& w, const Violation& v) {
  w.record("Violation")
      .field("tile", v.tile)
      .field("phase_cycle", v.phase_cycle)
      .field("program_counter", v.program_counter)
      .field("kind", static_cast<int>(v.kind))
      .field("detail", v.detail)
      .finish();
}

std::vector<Violation> run_reference_phase(std::span<const PhaseTile> tiles, PhaseObservation* observation) {
  return PhaseEngine(tiles, observation).run();
}

std::vector<Violation> run_exchange_phase(std::span<const PhaseTile> tiles, FabricChoice choice,
                                          PhaseObservation* observation) {
  if (choice == FabricChoice::Fast) {
    auto fast = run_fast_phase(tiles, observation);
    if (fast) {
      ZUR_LOG(Debug, kFabricTarget, "exchange phase ran", field("engine", "fast"), field("tiles", tiles.size()));
      return std::move(*fast);
    }
    ZUR_LOG(Debug, kFabricTarget, "exchange phase ran", field("engine", "reference"), field("tiles", tiles.size()),
            field("reason", fast.error().reason));
    if (observation != nullptr) {
      PhaseObservation reference;
      std::vector<Violation> found = run_reference_phase(tiles, &reference);
      reference.fallback_reason = std::move(fast.error().reason);
      *observation = std::move(reference);
      return found;
    }
    return run_reference_phase(tiles, nullptr);
  }
  ZUR_LOG(Debug, kFabricTarget, "exchange phase ran", field("engine", "reference"), field("tiles", tiles.size()),
          field("reason", "fabric=reference"));
  return run_reference_phase(tiles, observation);
}

}  // namespace zur_sim::device::fabric
