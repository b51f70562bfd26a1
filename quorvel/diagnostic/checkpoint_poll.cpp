/*
 * Advances a diagnostic run by at most one checkpoint per call, keeping its place in the
 * CheckpointRun between calls. A poll returns success without acting while tiles are still running
 * or the last stop is still showing. Once all tiles are stopped with the expected code, it
 * services the checkpoint, patches and releases each tile, and moves the counter on. Failures
 * inside use the common error type and are flattened to one driver error at the outer edge.
 */
#include "quorvel/diagnostic/checkpoint_poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/physical_tile_ids.hpp"
#include "zur-driver/tile_exception.hpp"

namespace quorvel::diagnostic {

using zur_common::Error;

namespace {

constexpr std::uint32_t kSupervisor = 0;
constexpr std::uint32_t kStoppedState = 2;

// Keeps bits 4 to 7 of the status: 0x35 gives 3.
std::uint32_t exception_code_of(std::uint32_t status) { return (status >> 4) & 0xF; }

// The message and every cause, joined by ": ".
std::string inline_error_text(const Error& error) {
  std::string text = error.message;
  for (const Error* cause = error.source.get(); cause != nullptr; cause = cause->source.get()) {
    text += ": ";
    text += cause->message;
  }
  return text;
}

template <class T>
std::expected<T, Error> device_result(std::expected<T, zur_driver::DriverError> result) {
  if (!result) return std::unexpected(zur_common::chain_of(result.error()));
  // A void result has no value to dereference, so success is returned on its own.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// An empty application is refused here because poll_once takes the front tile without a further
// check.
std::expected<std::vector<std::uint16_t>, Error> application_tiles(const zur_package::Application& application) {
  if (application.tiles.empty()) return std::unexpected(Error::msg("diagnostic application has no tiles"));
  return physical_tile_ids(application);
}

// Writes the resume word over each tile's checkpoint instruction and lets its
// supervisor go on.
std::expected<void, Error> resume_tiles(const zur_driver::Device& device, const std::vector<std::uint16_t>& tiles) {
  // The order matters for each tile: the program counter tells where to write, the write goes
  // through the still stopped context, and only then is the exception cleared. Cleared earlier,
  // the supervisor could meet the old instruction again. A failure partway leaves the earlier
  // tiles already released.
  for (std::uint16_t tile : tiles) {
    auto pc = device_result(device.read_tile_program_counter(tile, kSupervisor));
    if (!pc) return std::unexpected(std::move(pc).error());
    auto written =
        device_result(device.write_tile_word_from_stopped_context(tile, kSupervisor, *pc, kCheckpointResumeWord));
    if (!written) return written;
    auto cleared = device_result(device.clear_tile_exception(tile, kSupervisor));
    if (!cleared) return cleared;
  }
  return {};
}

std::expected<void, Error> poll_once(const zur_driver::Device& device, CheckpointRun& run) {
  ZUR_ASSERT(run.application != nullptr && run.out != nullptr);
  auto tiles = application_tiles(*run.application);
  if (!tiles) return std::unexpected(std::move(tiles).error());
  const std::uint16_t first = tiles->front();

  // The first tile serves as a cheap probe, so most of the waiting costs one state read instead of
  // one for each tile.
  auto state = device_result(device.tile_context_state(first, kSupervisor));
  if (!state) return std::unexpected(std::move(state).error());
  // After a release, a stopped first tile may be showing the old stop or already the next one. If
  // it is seen running, the flag is cleared and the next stop counts as new. If it is stopped,
  // only the exception code can tell, which works because the code follows parity: neighbouring
  // checkpoints need different parities, or a quick new stop would pass for the old one.
  if (run.resumed) {
    if (*state != kStoppedState) {
      run.resumed = false;
      return {};
    }
    auto status = device_result(device.read_tile_context_status(first, kSupervisor));
    if (!status) return std::unexpected(std::move(status).error());
    // The counter already points at the next checkpoint: after the first is serviced it is 1, and
    // the stop to compare with is index 0.
    const std::uint64_t previous = run.counter == 0 ? 0 : run.counter - 1;
    if (previous >= run.checkpoints.size()) {
      return std::unexpected(Error::msg("previous diagnostic checkpoint is missing"));
    }
    if (exception_code_of(*status) == checkpoint_exception_code(run.checkpoints[previous])) return {};
    run.resumed = false;
  } else if (*state != kStoppedState) {
    return {};
  }

  for (std::uint16_t tile : *tiles) {
    auto tile_state = device_result(device.tile_context_state(tile, kSupervisor));
    if (!tile_state) return std::unexpected(std::move(tile_state).error());
    // A tile that has not arrived yet is no error; the next poll looks again, and nothing has been
    // changed on the device.
    if (*tile_state != kStoppedState) return {};
  }
  if (run.counter >= run.checkpoints.size()) {
    return std::unexpected(Error::msg(fmt::format("unexpected extra device checkpoint {}", run.counter)));
  }
  const auto& checkpoint = run.checkpoints[run.counter];
  const std::uint32_t expected_code = checkpoint_exception_code(checkpoint);
  // The codes of all tiles are compared before any servicing, so a tile stopped for another reason
  // ends the run before the checkpoint is handled or a tile is patched.
  for (std::uint16_t tile : *tiles) {
    auto status = device_result(device.read_tile_context_status(tile, kSupervisor));
    if (!status) return std::unexpected(std::move(status).error());
    if (exception_code_of(*status) != expected_code) {
      return std::unexpected(Error::msg(fmt::format("tile {} stopped at operator {} with {} (status {:#x})", tile,
                                                    checkpoint.operation.index,
                                                    zur_driver::tile_exception_of_status(*status), *status)));
    }
  }
  if (auto serviced = service_checkpoint(device, checkpoint, run.counter, run.comparison, *run.out); !serviced) {
    return serviced;
  }
  if (auto resumed = resume_tiles(device, *tiles); !resumed) return resumed;
  // State changes only after every tile was released, so a failed service or resume leaves the
  // counter at the checkpoint that failed.
  run.resumed = true;
  ++run.counter;
  return {};
}

}  // namespace

// Any parity other than 0 gives code 3.
std::uint32_t checkpoint_exception_code(const zur_codegen::package::DiagnosticCheckpoint& checkpoint) {
  return checkpoint.parity == 0 ? 2 : 3;
}

std::expected<void, zur_driver::DriverError> checkpoint_poll(const zur_driver::Device& device, CheckpointRun& run) {
  auto polled = poll_once(device, run);
  // The driver error takes a single text, so the chain of causes is joined into it rather than
  // lost.
  if (!polled) return std::unexpected(zur_driver::DriverError::invalid(inline_error_text(polled.error())));
  return {};
}

}  // namespace quorvel::diagnostic
