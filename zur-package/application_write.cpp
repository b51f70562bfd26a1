// Writing a package file: validate, build the one message (header constants,
// then every list in schema order, empty lists as empty lists), write it in
// stream framing.
#include <limits.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/debug.h>
#include <kj/exception.h>

#include "zur-common/atomic_write.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/heap_policy.hpp"
#include "zur-common/log.hpp"
#include "zur-package/application.hpp"
#include "zur-package/application.capnp.h"
#include "zur-package/capnp_error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"
#include "zur-package/profile_step_message.hpp"

namespace zur_package {
namespace {

namespace schema = application_capnp;

constexpr std::uint32_t FORMAT_VERSION = 5;
// message_words_bound spells out this string's length as 5, so a longer name needs that number
// changed as well.
constexpr const char* TARGET = "zur21";
// Largest first segment asked of the message builder; bigger packages simply
// continue in further segments.
constexpr std::uint64_t MAX_FIRST_SEGMENT_WORDS = std::uint64_t{1} << 28;

// A borrowed view, not a copy; the setters it is passed to copy the characters into the message.
// Cap'n Proto expects a NUL just after a text's last character, which std::string guarantees.
capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

// A list length the message can hold; longer lists fail the write instead of
// being cut short.
unsigned count(std::size_t n) {
  // A Cap'n Proto list pointer has 29 bits for its element count, hence 536870911. The exception
  // is caught in write_message and becomes an ordinary PackageError.
  constexpr std::size_t MAX_LIST_ELEMENTS = (std::size_t{1} << 29) - 1;
  if (n > MAX_LIST_ELEMENTS) kj::throwFatalException(KJ_EXCEPTION(FAILED, "list has too many elements", n));
  return static_cast<unsigned>(n);
}

// Words a list of `count` elements of `words_each` words occupies, tag included.
std::uint64_t list_words(std::uint64_t count, std::uint64_t words_each) { return 1 + count * words_each; }
// Rounds up to whole words with one extra byte for a text's closing NUL: 7 bytes take 1 word, 8
// bytes take 2. Raw data has no NUL, so for it the result may be one word too many.
std::uint64_t blob_words(std::uint64_t bytes) { return (bytes + 1 + 7) / 8; }

// An upper bound of the message's size, so that it is usually built in one
// segment: reading one segment needs no far pointers and the builder never
// copies. Overestimating only reserves untouched memory.
std::uint64_t message_words_bound(const Application& app) {
  std::uint64_t words = 1 + 14 + blob_words(app.compiler_version.size()) + blob_words(5);
  // The second argument is the words one element takes, so it has to follow the schema when a
  // struct grows. Ten tiles count as 1 + 10 * 3 = 31 words here, before their segments. A bound
  // that falls short costs further segments, not a failed write.
  words += list_words(app.tiles.size(), 3);
  for (const auto& tile : app.tiles) {
    words += list_words(tile.segments.size(), 3);
    for (const auto& segment : tile.segments) words += blob_words(segment.data.size());
  }
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    words += list_words(list->size(), 4);
    for (const auto& binding : *list) {
      words += blob_words(binding.name.size()) + blob_words(binding.precision.size());
      // Two 32-bit values share a word and a list of plain integers has no tag, so a shape of 3
      // dimensions takes (3 + 1) / 2 = 2 words.
      words += (binding.shape.size() + 1) / 2 + list_words(binding.slices.size(), 3);
    }
  }
  const auto& exchange = app.host_exchange;
  words += 5 + list_words(exchange.pages.size(), 2) + (exchange.attached_pages.size() + 1) / 2;
  words += list_words(exchange.calls.size(), 7);
  for (const auto& call : exchange.calls) {
    words += blob_words(call.name.size()) + list_words(call.inputs.size(), 4) + list_words(call.outputs.size(), 4);
    words += (call.input_batch_ends.size() + 1) / 2 + (call.output_batch_ends.size() + 1) / 2;
  }
  words += list_words(app.entry_points.size(), 2);
  for (const auto& entry : app.entry_points) words += blob_words(entry.name.size());
  words += list_words(app.device_config_writes.size(), 1);
  words += list_words(app.profile_tiles.size(), 2);
  for (const auto& plan : app.profile_tiles) {
    words += list_words(plan.steps.size(), 7);
    for (const auto& step : plan.steps) {
      words += blob_words(step.name.size()) + blob_words(step.label.size());
      words += list_words(step.metadata.size(), 2) + list_words(step.exchange_activity.size(), 2);
      for (const auto& entry : step.metadata) words += blob_words(entry.key.size()) + blob_words(entry.value.size());
    }
  }
  words += list_words(app.debug_symbols.size(), 2);
  for (const auto& symbol : app.debug_symbols) words += blob_words(symbol.name.size());
  words += list_words(app.debug_regions.size(), 3);
  for (const auto& region : app.debug_regions) words += blob_words(region.name.size());
  return words;
}

// `out` must already have been made with values.size() elements. Callers size it through count(),
// which also keeps the unsigned index from wrapping.
void write_u32s(capnp::List<std::uint32_t>::Builder out, const std::vector<std::uint32_t>& values) {
  for (unsigned i = 0; i < values.size(); ++i) out.set(i, values[i]);
}

// Expects one element in `out` per tile. Nested lists are made through their parent's init call,
// which allocates them in the message at their final length, since such a list cannot grow
// afterwards.
void write_tiles(capnp::List<schema::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
  for (unsigned i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto b = out[i];
    b.setPhysicalTile(tile.physical_tile);
    b.setEntryAddress(tile.entry_address);
    b.setReserved(tile.reserved);
    b.setRuntimeStateAddress(tile.runtime_state_address);
    auto segments = b.initSegments(count(tile.segments.size()));
    for (unsigned k = 0; k < tile.segments.size(); ++k) {
      const Segment& segment = tile.segments[k];
      auto s = segments[k];
      s.setAddress(segment.address);
      s.setMemorySize(segment.memory_size);
      s.setFlags(segment.flags);
      // The reader only borrows the segment's bytes; the setter copies them into the message. Only
      // the stored data goes in, so a memory_size larger than the data is carried by its own
      // field.
      s.setData(capnp::Data::Reader(segment.data.data(), segment.data.size()));
    }
  }
}

// Shared by inputs, outputs and weights, which have the same schema type. Which of the three a
// binding belongs to is recorded only by the root list it is written to.
void write_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& bindings) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto b = out[i];
    b.setName(text(binding.name));
    b.setPrecision(text(binding.precision));
    write_u32s(b.initShape(count(binding.shape.size())), binding.shape);
    auto slices = b.initSlices(count(binding.slices.size()));
    for (unsigned k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      auto s = slices[k];
      s.setTile(slice.tile);
      s.setAddress(slice.address);
      s.setHostOffset(slice.host_offset);
      s.setLength(slice.length);
    }
  }
}

// The order must be kept: a call's batch ends are positions in this list, so moving a slice could
// put it in another batch.
void write_host_slices(capnp::List<schema::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    auto s = out[i];
    s.setPage(slices[i].page);
    s.setPageOffset(slices[i].page_offset);
    s.setHostOffset(slices[i].host_offset);
    s.setLength(slices[i].length);
  }
}

// Writes the scalars, then the page table, the attached page ids and the calls. Ids and offsets go
// in as they are, because validate() has already checked the references between them.
void write_host_exchange(schema::HostExchange::Builder out, const HostExchange& exchange) {
  out.setInitialMark(exchange.initial_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(count(exchange.pages.size()));
  for (unsigned i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setId(exchange.pages[i].id);
    pages[i].setSize(exchange.pages[i].size);
  }
  write_u32s(out.initAttachedPages(count(exchange.attached_pages.size())), exchange.attached_pages);
  auto calls = out.initCalls(count(exchange.calls.size()));
  for (unsigned i = 0; i < exchange.calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    auto c = calls[i];
    c.setCommand(call.command);
    c.setMarkCount(call.mark_count);
    c.setInvocations(call.invocations);  // the generated setter stores the XOR with 1
    c.setName(text(call.name));
    write_host_slices(c.initInputs(count(call.inputs.size())), call.inputs);
    write_host_slices(c.initOutputs(count(call.outputs.size())), call.outputs);
    // Written unchanged as exclusive end positions into the slice lists above; validation has made
    // sure the last one equals the number of slices.
    write_u32s(c.initInputBatchEnds(count(call.input_batch_ends.size())), call.input_batch_ends);
    write_u32s(c.initOutputBatchEnds(count(call.output_batch_ends.size())), call.output_batch_ends);
  }
}

void write_profile_tiles(capnp::List<schema::TileProfilePlan>::Builder out, const std::vector<TileProfilePlan>& plans) {
  for (unsigned i = 0; i < plans.size(); ++i) {
    const TileProfilePlan& plan = plans[i];
    auto p = out[i];
    p.setTile(plan.tile);
    auto steps = p.initSteps(count(plan.steps.size()));
    // Validation has made each step's index equal to k, so a step's place in the list agrees with
    // its index.
    for (unsigned k = 0; k < plan.steps.size(); ++k) write_profile_step(steps[k], plan.steps[k]);
  }
}

// Each init call takes the next free space in the message, so the order of calls decides the byte
// layout. Reordering them would keep the meaning but change the bytes of the file. A list that is
// too long throws from count() and abandons the whole message.
void build_message(schema::Application::Builder root, const Application& app) {
  root.setVersion(FORMAT_VERSION);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(TARGET);
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  // TILE_MEMORY_END is exclusive, as in the segment check, so the plain difference is the size.
  root.setTileMemorySize(TILE_MEMORY_END - TILE_MEMORY_BASE);
  write_tiles(root.initTiles(count(app.tiles.size())), app.tiles);
  write_bindings(root.initInputs(count(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(count(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(count(app.weights.size())), app.weights);
  write_host_exchange(root.initHostExchange(), app.host_exchange);

  auto entry_points = root.initEntryPoints(count(app.entry_points.size()));
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    entry_points[i].setReserved0(app.entry_points[i].reserved0);
    entry_points[i].setReserved1(app.entry_points[i].reserved1);
    entry_points[i].setName(text(app.entry_points[i].name));
  }
  auto config_writes = root.initDeviceConfigWrites(count(app.device_config_writes.size()));
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    config_writes[i].setOffset(app.device_config_writes[i].offset);
    config_writes[i].setValue(app.device_config_writes[i].value);
  }
  write_profile_tiles(root.initProfileTiles(count(app.profile_tiles.size())), app.profile_tiles);
  auto symbols = root.initDebugSymbols(count(app.debug_symbols.size()));
  for (unsigned i = 0; i < app.debug_symbols.size(); ++i) {
    symbols[i].setAddress(app.debug_symbols[i].address);
    symbols[i].setName(text(app.debug_symbols[i].name));
  }
  auto regions = root.initDebugRegions(count(app.debug_regions.size()));
  for (unsigned i = 0; i < app.debug_regions.size(); ++i) {
    regions[i].setTile(app.debug_regions[i].tile);
    regions[i].setStart(app.debug_regions[i].start);
    regions[i].setSize(app.debug_regions[i].size);
    regions[i].setName(text(app.debug_regions[i].name));
  }
}

// The message's bytes on a descriptor, keeping the system's error number of
// a failed write so that the file's writer can name the file with it.
class DescriptorStream final : public kj::OutputStream {
 public:
  // Borrows the descriptor: the stream never closes it, and whoever opened it remains responsible
  // for it.
  explicit DescriptorStream(int fd) : fd_(fd) {}

  // Wraps the buffer as a list of one piece, so that retries and partial writes are handled in one
  // place.
  void write(const void* buffer, size_t size) override {
    const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
    write(kj::arrayPtr(&piece, 1));
  }

  void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (const auto& piece : pieces) {
      // Empty pieces are dropped so that a writev result of 0 can only mean no progress. The
      // const_cast is needed because iovec has a non-const pointer; writev only reads through it.
      if (piece.size() > 0) vectors.push_back(iovec{const_cast<kj::byte*>(piece.begin()), piece.size()});
    }
    // Index of the first piece not yet written in full; everything before it is done.
    std::size_t next = 0;
    while (next < vectors.size()) {
      // The system refuses more than IOV_MAX pieces in one call, so longer lists go out over
      // several rounds.
      const int batch = static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
      const ssize_t n = ::writev(fd_, vectors.data() + next, batch);
      // An interrupted call has written nothing, so the same pieces are offered again.
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno and would make the loop spin forever, so it is treated as a
      // failure and recorded as EIO.
      if (n <= 0) {
        // Saved before the exception is built, since later calls may change errno.
        error_ = n < 0 ? errno : EIO;
        kj::throwFatalException(KJ_EXCEPTION(FAILED, "write failed", std::strerror(error_)));
      }
      // Skip what was written, then resume inside a partly written piece.
      auto written = static_cast<std::size_t>(n);
      while (next < vectors.size() && written >= vectors[next].iov_len) written -= vectors[next++].iov_len;
      // With pieces of 100 and 50 bytes and 120 written, the loop above moves to the second piece
      // with 20 left over; its base then advances by 20 and 30 bytes remain. When all 150 are
      // written, `written` is 0 here and `next`, now past the end, is not used as an index.
      if (written > 0) {
        vectors[next].iov_base = static_cast<kj::byte*>(vectors[next].iov_base) + written;
        vectors[next].iov_len -= written;
      }
    }
  }

  // Stays 0 unless a write failed. It can still be read after the exception, as long as the stream
  // itself is alive.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Builds the message and hands it to `output`, which writes it at the file's position.
template <class Output>
std::expected<void, PackageError> write_message(const Application& app, const Output& output) {
  // Only kj exceptions become a PackageError. A std::bad_alloc passes through to the caller, which
  // is why write_file catches it separately.
  try {
    // The cap also makes the cast to unsigned below lossless: 2^28 words fit easily and amount to
    // 2 GiB.
    auto first_segment = std::min(message_words_bound(app), MAX_FIRST_SEGMENT_WORDS);
    // The first segment is one mapping of nearly the package's size.
    zur_common::release_address_space();
    capnp::MallocMessageBuilder message(static_cast<unsigned>(first_segment));
    build_message(message.initRoot<schema::Application>(), app);
    // Called inside the try block, so a kj exception thrown while writing is turned into an error
    // in the same way as one thrown while building.
    output(message);
  } catch (const kj::Exception& e) {
    return std::unexpected(capnp_error(e));
  }
  return {};
}

// Both write paths call this after validation, so a rejected package logs no start.
void log_writing(const Application& app) {
  ZUR_LOG(Info, "zur_package", "writing application package", zur_common::log::field("tiles", app.tiles.size()));
}

void log_written() { ZUR_LOG(Info, "zur_package", "application package written"); }

}  // namespace

// Validates before touching the descriptor, so an invalid package writes nothing to it. The bytes
// start at the descriptor's current position, and the descriptor is left open for the caller.
std::expected<void, PackageError> Application::write(int fd) const {
  if (auto valid = validate(); !valid) return valid;
  log_writing(*this);
  const auto to_fd = [fd](capnp::MessageBuilder& message) { capnp::writeMessageToFd(fd, message); };
  if (auto written = write_message(*this, to_fd); !written) return written;
  log_written();
  return {};
}

// The callback cannot return a detailed error through the atomic writer, so it leaves the outcome
// in three variables outside itself. They are examined afterwards from the most specific cause to
// the most general.
std::expected<void, PackageError> Application::write_file(const std::filesystem::path& path) const {
  if (auto valid = validate(); !valid) return valid;
  log_writing(*this);

  // The package is read back after it is written, so it must be a regular file.
  std::expected<void, PackageError> message_written;
  // Copied out of the stream, which exists only while the callback runs.
  int write_error = 0;
  // An allocation refused while the message is built or written is thrown
  // on only once the writer has let the temporary file go.
  std::exception_ptr refused;
  auto written = zur_common::write_file_atomically(
      path,
      [&](int fd) {
        DescriptorStream stream(fd);
        const auto to_stream = [&](capnp::MessageBuilder& message) { capnp::writeMessage(stream, message); };
        try {
          message_written = write_message(*this, to_stream);
        } catch (const std::bad_alloc&) {
          // Holds on to the exception after the handler ends, so that the same one can be thrown
          // again below.
          refused = std::current_exception();
          return false;
        }
        // Read whether or not write_message succeeded, because the failing case is the one that
        // sets it.
        write_error = stream.error();
        return message_written.has_value();
      },
      zur_common::Streams::Refused);
  // Has to come first: message_written was never assigned in this case and still holds its initial
  // success.
  if (refused) std::rethrow_exception(refused);
  // A full disk is the file's failure, named with the file.
  if (write_error != 0) {
    return std::unexpected(PackageError::io(fmt::format("write {}: {}", path.string(), std::strerror(write_error))));
  }
  // What is left here are failures without a system error number, such as a list too long for
  // count().
  if (!message_written) return message_written;
  // The message itself went out correctly, so the failure came from the atomic writer's own work
  // and its message is passed on.
  if (!written) return std::unexpected(PackageError::io(written.error().message()));
  log_written();
  return {};
}

}  // namespace zur_package
