// Drives a package's host calls on a loaded device: owns the page arena the
// tiles and the host exchange data through, attaches the package's pages,
// performs the start handshake, and runs a named call as a sequence of
// host-synchronisation marks, copying input batches in and output batches out
// between marks. Its exchange need not come from a validated package: every
// command offset, batch and slice is checked before a byte moves. Dropping it
// detaches its pages in reverse order and unmaps the arena. It borrows the
// device, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zur-driver/device.hpp"
#include "zur-driver/driver_error.hpp"
#include "zur-driver/host_buffer.hpp"
#include "zur-package/application.hpp"

namespace zur_driver {

// Where a host page lies in the arena.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The output buffer of the call in flight and how many of its slices are copied.
struct OutputCapture {
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;
};

// Index ranges [begin, end) of the slices of each batch.
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> batch_ends);

class HostSession {
 public:
  static std::expected<HostSession, DriverError> create(const Device& device, zur_package::HostExchange exchange);

  HostSession(HostSession&& other) noexcept
      : exchange_(std::move(other.exchange_)),
        attached_(std::exchange(other.attached_, {})),
        output_capture_(std::move(other.output_capture_)),
        poll_interval_(other.poll_interval_),
        poll_timeout_(other.poll_timeout_),
        device_(std::exchange(other.device_, nullptr)),
        page_ranges_(std::move(other.page_ranges_)),
        arena_(std::move(other.arena_)) {}
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // The start handshake with the loaded program, attaching the pages.
  std::expected<void, DriverError> start();
  // Runs a call's marks; the trailing output batches stay in the capture. A
  // call whose batches or slices do not fit its pages and buffers is refused
  // before anything reaches the device.
  std::expected<zur_package::HostCall, DriverError> invoke_streaming_deferred(std::string_view name,
                                                                              std::span<const std::uint8_t> input);
  // The same, calling `callback` after every read of the acknowledgement
  // register that does not yet see 0; each of its waits lasts up to the
  // poll timeout. A callback error ends the call with that error unchanged.
  // A wait after an acknowledgement that runs out of time ends the call as
  // `Timeout` "host call {name} phase {m}/{mark_count}: {the wait's text}",
  // so the caller learns which phase the device stopped in.
  std::expected<zur_package::HostCall, DriverError> invoke_streaming_deferred_with_poll(
      std::string_view name, std::span<const std::uint8_t> input, const PollCallback& callback);
  // How long each wait of a call, and the last acknowledgement of `finish`,
  // lasts (10 s unless set): a callback's own work, such as servicing
  // checkpoints, counts against it.
  void set_poll_timeout(std::chrono::nanoseconds timeout) { poll_timeout_ = timeout; }
  // The call's output bytes.
  std::expected<std::vector<std::uint8_t>, DriverError> collect(const zur_package::HostCall& call);
  // Completes a pending last mark, then collects.
  std::expected<std::vector<std::uint8_t>, DriverError> finish(const zur_package::HostCall& call);

  // Single steps of the above.
  std::expected<void, DriverError> attach();
  std::expected<void, DriverError> write_command(const zur_package::HostCall& call);
  void acknowledge_device() const;

  const std::vector<std::uint32_t>& attached() const { return attached_; }
  std::span<const std::uint8_t> arena() const { return arena_.bytes(); }
  const std::unordered_map<std::uint32_t, HostPageRange>& page_ranges() const { return page_ranges_; }

 private:
  HostSession(const Device& device, zur_package::HostExchange exchange,
              std::unordered_map<std::uint32_t, HostPageRange> ranges, HostBuffer arena)
      : exchange_(std::move(exchange)), device_(&device), page_ranges_(std::move(ranges)), arena_(std::move(arena)) {}

  zur_package::HostExchange exchange_;
  std::vector<std::uint32_t> attached_;
  std::optional<OutputCapture> output_capture_;
  std::chrono::nanoseconds poll_interval_ = std::chrono::microseconds(100);
  std::chrono::nanoseconds poll_timeout_ = std::chrono::seconds(10);
  const Device* device_;
  std::unordered_map<std::uint32_t, HostPageRange> page_ranges_;
  HostBuffer arena_;
};

// Copies input bytes host_offset..+length of one slice into its page. A slice
// that does not lie inside its page and the input is `Invalid`, and nothing
// is copied: "missing input page", "input slice outside page {}", "input
// slice outside the call's input".
std::expected<void, DriverError> copy_input_slice(std::span<std::uint8_t> arena,
                                                  const std::unordered_map<std::uint32_t, HostPageRange>& ranges,
                                                  const zur_package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input);
// Copies one output slice from its page into the capture and counts it; the
// same checks as for inputs, with "output" in the messages.
std::expected<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena,
                                                      const std::unordered_map<std::uint32_t, HostPageRange>& ranges,
                                                      const zur_package::HostSlice& slice, OutputCapture& capture);

}  // namespace zur_driver
