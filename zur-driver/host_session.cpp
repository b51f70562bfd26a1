/*
 * Runs named calls on the device through one arena of host memory cut into pages. create lays out
 * the arena, start shakes hands over the mark registers and attaches the pages, and a call then
 * writes its command word and steps through its marks. Each mark is a wait, an optional batch copy
 * and an acknowledgement, so mark count and batch lists are checked against each other before the
 * command is written. output_capture_ carries the outputs gathered during the marks over to
 * collect, which copies the slices still left.
 */
#include "zur-driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_driver {
namespace {

using namespace std::chrono_literals;
using zur_common::checked_add;
using zur_common::log::field;

constexpr const char* kTarget = "zur_driver";
// Bounds each of the two waits in start separately, not their sum.
constexpr auto kStartTimeout = 10s;

// Keeps the compiler and the processor from moving arena accesses across the points where host and
// device hand over to each other.
void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// The largest host_offset + length over the slices (0 without slices), or
// nothing when a sum leaves the 64-bit range.
std::optional<std::uint64_t> host_extent(const std::vector<zur_package::HostSlice>& slices) {
  // Slices may come in any order and leave gaps: (offset 64, length 8) followed by (0, 16) gives
  // 72.
  std::uint64_t extent = 0;
  for (const auto& s : slices) {
    auto end = checked_add(s.host_offset, s.length);
    if (!end) return std::nullopt;
    extent = std::max(extent, *end);
  }
  return extent;
}

// Where a slice's bytes begin in the arena. The page must exist and hold the
// whole slice, and the host bytes must lie within `host_bytes`; the exchange
// may come from a package nobody validated, so the sums are checked, never
// wrapped, and nothing is copied for a slice that fails.
std::expected<std::uint64_t, DriverError> slice_in_arena(const std::unordered_map<std::uint32_t, HostPageRange>& ranges,
                                                         const zur_package::HostSlice& slice, std::uint64_t host_bytes,
                                                         std::string_view direction) {
  auto page = ranges.find(slice.page);
  if (page == ranges.end()) return std::unexpected(DriverError::invalid(fmt::format("missing {} page", direction)));
  // The end is measured within the page, so a slice at 4000 of length 100 fails on a page of 4096
  // bytes even if the arena goes on behind it.
  auto page_end = checked_add(slice.page_offset, slice.length);
  auto at = checked_add(page->second.offset, slice.page_offset);
  if (!page_end || *page_end > page->second.length || !at) {
    return std::unexpected(DriverError::invalid(fmt::format("{} slice outside page {}", direction, slice.page)));
  }
  auto host_end = checked_add(slice.host_offset, slice.length);
  if (!host_end || *host_end > host_bytes) {
    return std::unexpected(DriverError::invalid(fmt::format("{} slice outside the call's {}", direction, direction)));
  }
  return *at;
}

// Refuses a call whose batches or slices do not fit its pages and buffers,
// before anything reaches the device.
std::expected<void, DriverError> check_call(const zur_package::HostCall& call,
                                            const std::unordered_map<std::uint32_t, HostPageRange>& ranges,
                                            std::uint64_t input_bytes, std::uint64_t output_bytes) {
  // The tuples hold pointers to the batch lists, so the lists are not copied. This check runs
  // before the ranges are used, because host_batch_ranges takes the ends as they come.
  for (auto [kind, ends, count] : {std::tuple{"input", &call.input_batch_ends, call.inputs.size()},
                                   std::tuple{"output", &call.output_batch_ends, call.outputs.size()}}) {
    if (auto r = zur_package::validate_host_batch_ends(call, kind, *ends, count); !r) {
      return std::unexpected(DriverError::package_error(r.error()));
    }
  }
  for (const auto& slice : call.inputs) {
    if (auto r = slice_in_arena(ranges, slice, input_bytes, "input"); !r) return std::unexpected(r.error());
  }
  for (const auto& slice : call.outputs) {
    if (auto r = slice_in_arena(ranges, slice, output_bytes, "output"); !r) return std::unexpected(r.error());
  }
  return {};
}

// The first call of that name wins. The pointer leads into the exchange and is good only as long
// as its call list stays unchanged.
const zur_package::HostCall* find_call(const zur_package::HostExchange& exchange, std::string_view name) {
  for (const auto& call : exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

}  // namespace

// Turns end indices into half-open ranges that follow each other from 0 without gaps: ends {2, 5,
// 5} give (0, 2), (2, 5) and the empty (5, 5). Ends must not decrease, which is not checked here.
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> batch_ends) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  for (auto end : batch_ends) {
    out.emplace_back(begin, end);
    begin = end;
  }
  return out;
}

// Checks the slice itself, although a streaming call has already done so, because the function can
// also be called on its own. The size of input is the bound for the host side.
std::expected<void, DriverError> copy_input_slice(std::span<std::uint8_t> arena,
                                                  const std::unordered_map<std::uint32_t, HostPageRange>& ranges,
                                                  const zur_package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input) {
  auto at = slice_in_arena(ranges, slice, input.size(), "input");
  if (!at) return std::unexpected(at.error());
  // The ranges were laid out inside this arena.
  ZUR_ASSERT(*at <= arena.size() && slice.length <= arena.size() - *at);
  std::memcpy(arena.data() + *at, input.data() + slice.host_offset, slice.length);
  return {};
}

std::expected<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena,
                                                      const std::unordered_map<std::uint32_t, HostPageRange>& ranges,
                                                      const zur_package::HostSlice& slice, OutputCapture& capture) {
  auto at = slice_in_arena(ranges, slice, capture.bytes.size(), "output");
  if (!at) return std::unexpected(at.error());
  ZUR_ASSERT(*at <= arena.size() && slice.length <= arena.size() - *at);
  // Stands before the copy so that the arena is read after the wait that announced the data, not
  // earlier.
  fence();
  std::memcpy(capture.bytes.data() + slice.host_offset, arena.data() + *at, slice.length);
  // Counts only slices that were really copied. collect uses the number as the index of the next
  // slice, so slices must be captured in the order of call.outputs.
  ++capture.captured;
  return {};
}

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            zur_package::HostExchange exchange) {
  long page_size = ::sysconf(_SC_PAGESIZE);
  // The masks below round correctly only when the page size is a power of two.
  if (page_size <= 0 || !std::has_single_bit(static_cast<unsigned long>(page_size))) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  auto page = static_cast<std::uint64_t>(page_size);
  std::unordered_map<std::uint32_t, HostPageRange> ranges;
  std::uint64_t end = 0;
  for (const auto& p : exchange.pages) {
    // Each page starts on a host page boundary. With 4096-byte host pages, exchange pages of 100
    // and 5000 bytes land at offsets 0 and 4096, the end is 9096, and the arena rounds up to
    // 12288.
    auto rounded = checked_add(end, page - 1);
    if (!rounded) return std::unexpected(DriverError::invalid("host page arena is too large"));
    std::uint64_t offset = *rounded & ~(page - 1);
    auto page_end = checked_add(offset, p.size);
    if (!page_end) return std::unexpected(DriverError::invalid("host page arena is too large"));
    // The recorded length is the unrounded size, so slices cannot reach into the padding. A
    // repeated id keeps the range of its last entry.
    ranges[p.id] = HostPageRange{offset, p.size};
    end = *page_end;
  }
  auto total = checked_add(end, page - 1);
  if (!total || (*total & ~(page - 1)) > SIZE_MAX) {
    return std::unexpected(DriverError::invalid("host page arena is too large"));
  }
  // At least one byte, because mmap refuses a length of zero and an exchange may have no pages.
  std::uint64_t arena_bytes = std::max<std::uint64_t>(*total & ~(page - 1), 1);
  auto arena = HostBuffer::allocate(static_cast<std::size_t>(arena_bytes));
  if (!arena) return std::unexpected(arena.error());
  return HostSession(device, std::move(exchange), std::move(ranges), std::move(*arena));
}

// Detaches in reverse order of attaching. The body runs before the members are destroyed, so the
// device lets go of the pages while the arena is still mapped.
HostSession::~HostSession() {
  if (device_ == nullptr) return;
  for (auto id = attached_.rbegin(); id != attached_.rend(); ++id) device_->detach_buffer(*id);
  attached_.clear();
}

std::expected<void, DriverError> HostSession::attach() {
  ZUR_LOG(Info, kTarget, "attaching host exchange pages", field("pages", exchange_.attached_pages.size()));
  // Starts from an empty table, so buffers left attached on the device do not mix with the pages
  // of this session.
  if (auto r = device_->detach_all_buffers(); !r) return r;
  for (auto id : exchange_.attached_pages) {
    auto range = page_ranges_.find(id);
    if (range == page_ranges_.end()) return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", id)));
    device_->write_register(REG_HOST_EXCHANGE_ENABLE, HOST_EXCHANGE_ENABLE_VALUE);
    auto r = device_->attach_buffer(id, arena_.address() + range->second.offset, range->second.length);
    if (!r) {
      // A refused page undoes the ones before it, newest first. Clearing the list matters too:
      // invoking compares its size with the number of pages to attach.
      for (auto a = attached_.rbegin(); a != attached_.rend(); ++a) device_->detach_buffer(*a);
      attached_.clear();
      return r;
    }
    attached_.push_back(id);
  }
  return {};
}

// The order is the handshake: enable the exchange, raise the HSP mark, wait for the acknowledge
// mark to read 0, and only then attach the pages. The acknowledgement after attach is answered by
// the same mark falling back to 0.
std::expected<void, DriverError> HostSession::start() {
  ZUR_LOG(Info, kTarget, "starting host exchange session", field("startup_mark", exchange_.initial_mark));
  device_->write_register(REG_HOST_EXCHANGE_ENABLE, HOST_EXCHANGE_ENABLE_VALUE);
  if (auto r = device_->write_sync_mark(REG_HSP_MARK, 1); !r) return r;
  if (auto r = device_->wait_mark(REG_HSP_ACK, 0, kStartTimeout); !r) return r;
  if (auto r = attach(); !r) return r;
  acknowledge_device();
  if (auto r = device_->wait_mark(REG_HSP_ACK, 0, kStartTimeout); !r) return r;
  ZUR_LOG(Info, kTarget, "host exchange session started");
  return {};
}

// The write's result is dropped; in this code a wait on the device follows each call.
void HostSession::acknowledge_device() const { (void)device_->write_sync_mark(REG_HSP_ACK, 1); }

std::expected<void, DriverError> HostSession::write_command(const zur_package::HostCall& call) {
  auto page = page_ranges_.find(exchange_.command_page);
  if (page == page_ranges_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  // The four bytes must fit in the page: on a page of 4096 bytes, offset 4092 is the last one
  // accepted.
  auto end = checked_add(exchange_.command_offset, std::uint64_t{4});
  if (!end || *end > page->second.length) {
    return std::unexpected(DriverError::invalid("command word outside command page"));
  }
  std::uint8_t* at = arena_.data() + page->second.offset + exchange_.command_offset;
  // Stored byte by byte, lowest first, whatever the byte order of the host: 0x01020304 becomes 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  fence();
  return {};
}

std::expected<zur_package::HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  PollCallback keep_waiting = [](const Device&) -> std::expected<void, DriverError> { return {}; };
  return invoke_streaming_deferred_with_poll(name, input, keep_waiting);
}

// Performs all marks of the call but does not return the outputs: the caller passes the returned
// HostCall on to finish or collect. Everything that can be checked is checked before the command
// word is written, so a refused call leaves arena and device untouched and keeps an earlier
// capture.
std::expected<zur_package::HostCall, DriverError> HostSession::invoke_streaming_deferred_with_poll(
    std::string_view name, std::span<const std::uint8_t> input, const PollCallback& callback) {
  if (attached_.size() != exchange_.attached_pages.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  const zur_package::HostCall* found = find_call(exchange_, name);
  if (found == nullptr) return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  zur_package::HostCall call = *found;
  auto required = host_extent(call.inputs);
  auto produced = host_extent(call.outputs);
  if (!required) return std::unexpected(DriverError::invalid("input slice outside the call's input"));
  if (!produced) return std::unexpected(DriverError::invalid("output slice outside the call's output"));
  // The size must match exactly; a call without input slices accepts only an empty input.
  if (input.size() != *required) {
    return std::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, *required)));
  }
  if (auto r = check_call(call, page_ranges_, *required, *produced); !r) return std::unexpected(r.error());
  auto inputs = host_batch_ranges(call.input_batch_ends);
  auto outputs = host_batch_ranges(call.output_batch_ends);
  // A hand-edited package may ask for more marks than its batches can serve:
  // refuse it before anything reaches the device.
  if (call.mark_count > 0) {
    // Index of the batch step belonging to the last even mark. With 2 input batches and 1 output
    // batch, 7 marks give step 3, which is output batch 0 and passes; 9 marks give step 4, output
    // batch 1, and are refused.
    std::uint64_t last_batch = (std::uint64_t{call.mark_count} - 1) / 2;
    if (last_batch > inputs.size() && last_batch - inputs.size() - 1 >= outputs.size()) {
      return std::unexpected(DriverError::invalid(
          fmt::format("host call {} has {} marks for {} input and {} output batches", call.name, call.mark_count,
                      inputs.size(), outputs.size())));
    }
  }

  // Zero-filled, so bytes that no output slice covers are returned as 0. This also drops a capture
  // that was never collected.
  output_capture_ = OutputCapture{std::vector<std::uint8_t>(*produced, 0), 0};
  if (auto r = write_command(call); !r) return std::unexpected(r.error());
  ZUR_LOG(Info, kTarget, "invoking streaming host exchange call", field("call", call.name),
          field("command", call.command), field("phases", call.mark_count));

  for (std::uint32_t m = 0; m < call.mark_count; ++m) {
    if (auto r = device_->wait_mark_poll(poll_interval_, callback, poll_timeout_); !r)
      return std::unexpected(r.error());
    // Only even marks move data; odd ones are just waited for and acknowledged. With 2 input
    // batches, marks 0 and 2 copy them in, mark 4 copies nothing, and output batch 0 is taken at
    // mark 6.
    if (m % 2 == 0) {
      std::size_t k = m / 2;
      if (k < inputs.size()) {
        for (std::size_t s = inputs[k].first; s < inputs[k].second; ++s) {
          if (auto r = copy_input_slice(arena_.bytes(), page_ranges_, call.inputs[s], input); !r) {
            return std::unexpected(r.error());
          }
        }
      } else if (k > inputs.size()) {
        auto batch = outputs[k - inputs.size() - 1];
        for (std::size_t s = batch.first; s < batch.second; ++s) {
          if (auto r = capture_output_slice(arena_.bytes(), page_ranges_, call.outputs[s], *output_capture_); !r) {
            return std::unexpected(r.error());
          }
        }
      }
      // Makes the input bytes visible before the acknowledgement below tells the device to go on.
      fence();
    }
    acknowledge_device();
    if (auto r = device_->wait_mark_poll(poll_interval_, callback, poll_timeout_); !r) {
      // Only a wait that ran out of time is a timeout; a callback's own error
      // (a failed check on the host, a refused request) keeps its kind.
      if (r.error().kind != DriverError::Kind::Timeout) return std::unexpected(r.error());
      return std::unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, m, call.mark_count, r.error().message())));
    }
  }
  return call;
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(const zur_package::HostCall& call) {
  if (output_capture_) {
    // Taking the capture out makes it usable once: a second collect for the same call reads all
    // outputs from the arena again.
    OutputCapture capture = std::move(*output_capture_);
    output_capture_.reset();
    // Marks may end before all output batches were taken; the remaining slices are read from the
    // arena now.
    for (std::size_t s = capture.captured; s < call.outputs.size(); ++s) {
      if (auto r = capture_output_slice(arena_.bytes(), page_ranges_, call.outputs[s], capture); !r) {
        return std::unexpected(r.error());
      }
    }
    return std::move(capture.bytes);
  }
  auto produced = host_extent(call.outputs);
  if (!produced) return std::unexpected(DriverError::invalid("output slice outside the call's output"));
  OutputCapture fresh{std::vector<std::uint8_t>(*produced, 0), 0};
  fence();
  for (const auto& slice : call.outputs) {
    if (auto r = capture_output_slice(arena_.bytes(), page_ranges_, slice, fresh); !r) return std::unexpected(r.error());
  }
  return std::move(fresh.bytes);
}

// A call with outputs and an odd mark count needs one more acknowledgement, and the wait after it
// must end before collect reads the arena. With 7 marks the extra round happens, with 8 it does
// not.
std::expected<std::vector<std::uint8_t>, DriverError> HostSession::finish(const zur_package::HostCall& call) {
  if (!call.outputs.empty() && call.mark_count % 2 == 1) {
    acknowledge_device();
    if (auto r = device_->wait_mark(REG_HSP_ACK, 0, poll_timeout_); !r) return std::unexpected(r.error());
  }
  return collect(call);
}

}  // namespace zur_driver
