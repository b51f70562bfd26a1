/*
 * Collects the state of one tile into a record, going on after failed reads. The supervisor's
 * program counter comes first, because the symbol, the code window and the exchange row all depend
 * on it. The worker states in turn decide which workers are looked at more closely. The helpers
 * return a driver error inside their result instead of throwing it away, so the reads that follow
 * still run.
 */
#include "quorvel/tile_failure_record.hpp"

#include <algorithm>

#include "quorvel/exchange_row_comparison.hpp"
#include "zur-common/checked.hpp"

namespace quorvel {

namespace {

constexpr std::uint32_t kSegmentReadWorker = 1;
// Workers are contexts 1 to 6 and context 0 is the supervisor, so a zero-based worker index c
// stands for context c + 1. The record's array of worker states has the same length and must
// change with this.
constexpr std::uint32_t kWorkers = 6;
// Two words before the program counter and up to three from it.
constexpr std::uint32_t kWindowBefore = 8;
constexpr std::uint32_t kWindowAfter = 12;

const zur_package::Segment* segment_holding(const zur_package::TileImage& image, std::uint32_t pc) {
  for (const auto& s : image.segments) {
    // The end saturates so that a segment reaching the top of the 32-bit address space does not
    // wrap to a small end and lose its own addresses. The memory size is used, not the data size,
    // so a counter past the packaged data still finds its segment.
    if (s.address <= pc && pc < zur_common::saturating_add(s.address, s.memory_size)) return &s;
  }
  return nullptr;
}

// Gives neither part when no segment holds the counter or the window would end before it starts,
// the window alone when the device read fails or is too short, and both otherwise.
std::pair<std::optional<CodeWindow>, std::optional<CodeReadback>> read_code_window(const zur_driver::Device& device,
                                                                                   const zur_package::TileImage& image,
                                                                                   std::uint16_t tile,
                                                                                   std::uint32_t pc) {
  const zur_package::Segment* segment = segment_holding(image, pc);
  if (segment == nullptr) return {};
  const std::uint32_t offset = pc - segment->address;
  const std::uint64_t data_length = segment->data.size();
  // Both ends are rounded down to whole words. With offset 22 the start is 14 / 4 * 4 = 12 and the
  // end 34 / 4 * 4 = 32, which gives five words; near the segment start the window begins at 0.
  const std::uint64_t start = (offset >= kWindowBefore ? offset - kWindowBefore : 0) / 4 * 4;
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{offset} + kWindowAfter, data_length) / 4 * 4;
  // A counter well past the packaged data ends up here: offset 100 in 40 bytes of data gives start
  // 92 and end 40, and the subspan length below would wrap.
  if (end > data_length || end < start) return {};
  const auto window_bytes = std::span(segment->data).subspan(start, end - start);
  CodeWindow window{segment->address, segment->memory_size, static_cast<std::uint32_t>(start),
                    little_endian_words(window_bytes)};

  // Reads the whole segment, not just the window, so the number of words read describes the
  // segment while the differences cover the window.
  auto device_words = device.read_tile_words_from_inactive_context(tile, kSegmentReadWorker, segment->address,
                                                                   segment->memory_size / 4);
  // The window must lie inside what came back before a subspan of it is taken; the package's words
  // are still worth keeping.
  if (!device_words || end / 4 > device_words->size()) return {std::move(window), std::nullopt};
  const auto first = static_cast<std::uint32_t>(start / 4);
  const auto compared = std::span(*device_words).subspan(first, window.words.size());
  // Passing the window's first word makes the reported indices count from the segment start.
  WordDifferences differences = word_differences(window.words, compared, first);
  CodeReadback readback{device_words->size(), differences.count, std::move(differences.first)};
  return {std::move(window), std::move(readback)};
}

// Reads the supervisor's registers. The first failure replaces the whole result, so a partly
// filled array is never returned.
DeviceRead<std::array<std::uint32_t, 16>> read_registers(const zur_driver::Device& device, std::uint16_t tile) {
  std::array<std::uint32_t, 16> registers{};
  for (std::uint32_t r = 0; r < registers.size(); ++r) {
    auto value = device.read_tile_m_register(tile, 0, r);
    if (!value) return {std::unexpected(value.error())};
    registers[r] = *value;
  }
  return {registers};
}

// As with the registers, one failed context gives up all six states, and the caller then looks at
// no worker.
DeviceRead<std::array<std::uint32_t, 6>> read_worker_states(const zur_driver::Device& device, std::uint16_t tile) {
  std::array<std::uint32_t, kWorkers> states{};
  for (std::uint32_t c = 0; c < kWorkers; ++c) {
    auto state = device.tile_context_state(tile, c + 1);
    if (!state) return {std::unexpected(state.error())};
    states[c] = *state;
  }
  return {states};
}

DeviceRead<zur_driver::TileException> read_exception(const zur_driver::Device& device, std::uint16_t tile,
                                                     std::uint32_t context) {
  auto status = device.read_tile_context_status(tile, context);
  if (!status) return {std::unexpected(status.error())};
  return {zur_driver::tile_exception_of_status(*status)};
}

// Without a program counter there is no stop to report, so its error becomes the result. A failed
// exception read stays inside the stop, next to the counter and symbol already found.
DeviceRead<WorkerStop> read_worker_stop(const zur_driver::Device& device, const zur_package::Application& application,
                                        std::uint16_t tile, std::uint32_t context) {
  auto pc = device.read_tile_program_counter(tile, context);
  if (!pc) return {std::unexpected(pc.error())};
  return {WorkerStop{*pc, application.symbolize_pc(tile, *pc), read_exception(device, tile, context)}};
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const CodeWindow& v) {
  w.tuple().item(v.segment_address).item(v.segment_size).item(v.start_offset).item(v.words).finish();
}

void write_debug(zur_common::DebugWriter& w, const CodeReadback& v) {
  w.tuple().item(v.words_read).item(v.differing).item(v.first_differences).finish();
}

void write_debug(zur_common::DebugWriter& w, const WorkerStop& v) {
  w.tuple().item(v.program_counter).item(v.symbol).item(v.exception).finish();
}

void write_debug(zur_common::DebugWriter& w, const StoppedWorker& v) {
  w.tuple().item(v.context).item(v.stop).finish();
}

void write_debug(zur_common::DebugWriter& w, const TileFailureRecord& v) {
  w.tuple()
      .item(v.tile)
      .item(v.state)
      .item(v.exception)
      .item(v.program_counter)
      .item(v.symbol)
      .item(v.code_window)
      .item(v.code_readback)
      .item(v.exchange_row)
      .item(v.registers)
      .item(v.exchange_state)
      .item(v.receive_error)
      .item(v.worker_states)
      .item(v.stopped_workers)
      .finish();
}

TileFailureRecord read_tile_failure_record(const zur_driver::Device& device,
                                           const zur_package::Application& application,
                                           const zur_package::TileImage& image, SupervisorState supervisor) {
  const std::uint16_t tile = supervisor.tile;
  TileFailureRecord record;
  record.tile = tile;
  record.state = supervisor.state;
  if (is_faulted(supervisor.state)) record.exception = read_exception(device, tile, 0);
  record.program_counter = {device.read_tile_program_counter(tile, 0)};
  // Without a counter these fields stay empty, and the counter's own field keeps the error that
  // explains why.
  if (record.program_counter.value) {
    const std::uint32_t pc = *record.program_counter.value;
    record.symbol = application.symbolize_pc(tile, pc);
    std::tie(record.code_window, record.code_readback) = read_code_window(device, image, tile, pc);
    record.exchange_row = compare_exchange_row(device, application, image, tile, pc);
  }
  record.registers = read_registers(device, tile);
  record.exchange_state = {device.tile_exchange_state(tile)};
  record.receive_error = {device.tile_exchange_receive_error(tile)};
  record.worker_states = read_worker_states(device, tile);
  if (record.worker_states.value) {
    const auto& states = *record.worker_states.value;
    for (std::uint32_t c = 0; c < kWorkers; ++c) {
      // A worker in state 0 has nothing to report. For the others the context number is stored, so
      // states[2] appears as context 3.
      if (states[c] == 0) continue;
      record.stopped_workers.push_back(StoppedWorker{c + 1, read_worker_stop(device, application, tile, c + 1)});
    }
  }
  return record;
}

}  // namespace quorvel
