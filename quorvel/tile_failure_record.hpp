// Everything the failure diagnostics read about one tile whose supervisor did
// not complete: where it stopped, the code around that point against the
// package, the exchange row it ran, its registers, exchange state and busy
// workers. A failed read is kept in its field, so one bad tile never hides
// the others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/printed_result.hpp"
#include "quorvel/supervisor_states.hpp"
#include "quorvel/word_differences.hpp"
#include "zur-common/debug.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

template <class T>
using DeviceRead = PrintedResult<T, zur_driver::DriverError>;

// The package words around the program counter inside the segment holding it.
struct CodeWindow {
  std::uint32_t segment_address = 0;
  std::uint32_t segment_size = 0;
  // Bytes from the segment start.
  std::uint32_t start_offset = 0;
  std::vector<std::uint32_t> words;

  bool operator==(const CodeWindow&) const = default;
};

// The segment as read back from the device, compared over the window.
struct CodeReadback {
  std::size_t words_read = 0;
  std::size_t differing = 0;
  // Indices are word indices in the segment.
  std::vector<WordDifference> first_differences;

  bool operator==(const CodeReadback&) const = default;
};

// Where a busy worker stands: its program counter, symbol and exception.
struct WorkerStop {
  std::uint32_t program_counter = 0;
  std::optional<std::string> symbol;
  DeviceRead<zur_driver::TileException> exception;

  bool operator==(const WorkerStop&) const = default;
};

struct StoppedWorker {
  std::uint32_t context = 0;
  DeviceRead<WorkerStop> stop;

  bool operator==(const StoppedWorker&) const = default;
};

struct TileFailureRecord {
  std::uint16_t tile = 0;
  std::uint32_t state = 0;
  // The supervisor's exception when it stopped on one (states 2 and 3).
  std::optional<DeviceRead<zur_driver::TileException>> exception;
  DeviceRead<std::uint32_t> program_counter;
  std::optional<std::string> symbol;
  std::optional<CodeWindow> code_window;
  std::optional<CodeReadback> code_readback;
  std::optional<std::string> exchange_row;
  DeviceRead<std::array<std::uint32_t, 16>> registers;
  DeviceRead<std::pair<std::uint32_t, std::uint32_t>> exchange_state;
  DeviceRead<zur_driver::TileExchangeReceiveError> receive_error;
  // Contexts 1..6.
  DeviceRead<std::array<std::uint32_t, 6>> worker_states;
  // Only the workers whose state is not 0; empty when their states were not read.
  std::vector<StoppedWorker> stopped_workers;
};

// Each prints as a tuple of its fields in declaration order.
void write_debug(zur_common::DebugWriter& w, const CodeWindow& v);
void write_debug(zur_common::DebugWriter& w, const CodeReadback& v);
void write_debug(zur_common::DebugWriter& w, const WorkerStop& v);
void write_debug(zur_common::DebugWriter& w, const StoppedWorker& v);
void write_debug(zur_common::DebugWriter& w, const TileFailureRecord& v);

// Reads one unfinished tile; `image` is the tile's image in the package.
// Only reads: worker context 1 serves the memory reads.
TileFailureRecord read_tile_failure_record(const zur_driver::Device& device,
                                           const zur_package::Application& application,
                                           const zur_package::TileImage& image, SupervisorState supervisor);

}  // namespace quorvel
