// Hand-built host-phase packages for the host link's tests: each tile runs a
// list of host phases (idle, host to tile or tile to host, with the exchange
// requests it issues for other tiles) built with the exchange encoder's host
// programs, with the control blocks and descriptor tables the host-phase
// routine reads, and the host exchange record a session drives.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "zur-exchange/host_programs.hpp"
#include "zur-package/application.hpp"
#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device::testing {

inline constexpr std::uint32_t kIdleProgram = 0x5E000;
inline constexpr std::uint32_t kStaging = 0x50180;
inline constexpr std::uint32_t kHeaders = 0x50008;
inline constexpr std::uint32_t kRequests = 0x50000;
inline constexpr std::uint32_t kCompletion = 0x50160;

// One tile's part of a host phase.
struct HostChunk {
  bool to_host = false;
  std::uint32_t tile_address = 0;  // destination (host to tile, staged) or source (tile to host)
  std::uint32_t host_address = 0;
  std::uint32_t length = 0;
  // The packets' headers name this tile (the tile itself unless a test forges them).
  std::optional<std::uint16_t> header_tile{};
  // Where host-to-tile packets land (the staging buffer unless a test moves it).
  std::uint32_t aperture = 0x50180;
};

struct TilePhase {
  std::optional<HostChunk> chunk{};
  std::vector<std::uint16_t> request_targets{};
};

inline void must(bool ok, const char* what) {
  if (!ok) fail_fixture(what);
}

// Places the code and data of tile `tile`'s host phases into `p`; `between`
// adds code after the phase with its index.
class HostProgramBuilder {
 public:
  explicit HostProgramBuilder(std::uint16_t tile) : tile_(tile) {
    program_.data.push_back({kIdleProgram, {0x40C00001, 0x41800001, 0x43A00000}});
  }

  HostProgramBuilder& phase(const TilePhase& phase) {
    Code& code = program_.code;
    if (!phase.chunk && phase.request_targets.empty()) {
      code.setzi(2, 1).setzi(3, kIdleProgram).call("tarnwick_static_repeat_call", 9);
      return *this;
    }
    std::vector<std::uint32_t> target_program, descriptors;
    if (!phase.request_targets.empty()) {
      auto request = zur_exchange::assemble_host_xreq_program_for_targets(phase.request_targets, kRequests);
      must(request.has_value(), "request program");
      descriptors = {request->target_mask[0], request->target_mask[1]};
      target_program = request->program;
    }
    std::uint32_t staged_words = 0, destination = 0;
    std::vector<std::uint32_t> program;
    if (phase.chunk) {
      const HostChunk& c = *phase.chunk;
      const std::uint16_t header_tile = c.header_tile.value_or(tile_);
      std::vector<std::uint32_t> op, headers;
      if (c.to_host) {
        auto t = zur_exchange::assemble_tile_to_host_target_program(header_tile, c.tile_address, c.host_address,
                                                                    c.length, kHeaders, kCompletion);
        must(t.has_value(), "tile-to-host program");
        op = t->program;
        headers = t->headers;
      } else {
        auto t = zur_exchange::assemble_host_to_tile_target_program(header_tile, c.aperture, c.host_address, c.length,
                                                                    kHeaders);
        must(t.has_value(), "host-to-tile program");
        op = t->program;
        headers = t->headers;
        staged_words = c.length / 4;
        destination = c.tile_address;
      }
      descriptors.insert(descriptors.end(), headers.begin(), headers.end());
      auto wrapped = phase.request_targets.empty() ? zur_exchange::wrap_host_target_operation(tile_, op)
                                                   : zur_exchange::wrap_combined_host_operation(tile_, op, kRequests);
      must(wrapped.has_value(), "wrapped host program");
      program = *wrapped;
    } else {
      auto wrapped = zur_exchange::wrap_host_xreq_operation(tile_, target_program);
      must(wrapped.has_value(), "request host program");
      program = *wrapped;
    }
    const std::uint32_t program_address = program_cursor_;
    program_cursor_ += (4 * static_cast<std::uint32_t>(program.size()) + 7) & ~7u;
    program_.data.push_back({program_address, program});
    const std::uint32_t table = data_cursor_;
    data_cursor_ += 4 * static_cast<std::uint32_t>(descriptors.size());
    program_.data.push_back({table, descriptors});
    const std::uint32_t control = data_cursor_;
    data_cursor_ += 12;
    const std::uint32_t word1 = (static_cast<std::uint32_t>(descriptors.size()) << 24) |
                                (phase.request_targets.empty() ? 1u << 23 : 0) | staged_words;
    program_.data.push_back({control, {destination, word1, table}});
    code.setzi(2, 1).setzi(3, control).setzi(4, program_address).call("tarnwick_static_host_run", 9);
    return *this;
  }

  // A contiguous word copy on the tile.
  HostProgramBuilder& copy_words(std::uint32_t destination, std::uint32_t source, std::uint32_t words) {
    program_.code.setzi(2, destination).setzi(3, source).setzi(4, words).call("static_copy_u32");
    return *this;
  }
  HostProgramBuilder& word(std::uint32_t w) {
    program_.code.word(w);
    return *this;
  }

  TileProgram finish() {
    program_.code.complete();
    return program_;
  }

 private:
  std::uint16_t tile_;
  TileProgram program_{};
  std::uint32_t program_cursor_ = kIdleProgram + 16;
  std::uint32_t data_cursor_ = 0x62000;
};

// A host slice between page 1 and the call's buffer.
inline zur_package::HostSlice page1_slice(std::uint64_t page_offset, std::uint64_t host_offset, std::uint64_t length) {
  return {1, page_offset, host_offset, length};
}

// Pages 0 (the command page) and 1 (the tiles' windows, 4,096 bytes each),
// attached in that order, so window R lies at host address 4,096 x (R + 1).
inline zur_package::HostExchange host_exchange(std::uint32_t windows, std::vector<zur_package::HostCall> calls) {
  zur_package::HostExchange x;
  x.pages = {{0, 4096}, {1, 4096ull * std::max<std::uint32_t>(windows, 1)}};
  x.attached_pages = {0, 1};
  x.calls = std::move(calls);
  return x;
}

}  // namespace zur_sim::device::testing
