// Reading a package file: one message in stream framing, its header checked,
// every record copied out of the message (texts checked as UTF-8, enumerations
// checked against the schema), then the whole package validated.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <kj/io.h>

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-package/application.hpp"
#include "zur-package/application.capnp.h"
#include "zur-package/capnp_error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"
#include "zur-package/utf8.hpp"

namespace zur_package {
namespace {

namespace schema = application_capnp;

template <class T>
using Result = std::expected<T, PackageError>;

// Compared for equality, so a package with version 4 is refused just as one with version 6 is.
constexpr std::uint32_t FORMAT_VERSION = 5;
constexpr std::string_view TARGET = "zur21";
// Bounds how deep the message reader follows pointers into one another, so a message whose
// pointers form a loop ends in an error instead of endless descent.
constexpr unsigned NESTING_LIMIT = 64;
// The message reader charges every word it hands out against a budget. A
// well-formed package is read once and so stays within its own size; pointers
// that share data would make a small file expand without end, so the budget
// is this multiple of the message's size instead of unlimited (a fixed budget
// would refuse large, honest packages).
constexpr std::uint64_t TRAVERSAL_BUDGET_PER_WORD = 4;
// Growth step while the file's size is unknown (pipes and the like).
constexpr std::size_t MIN_READ_WORDS = 8192;

// Reads exactly the bytes of the one message at the file's position: the
// segment table first, then as much as it announces. The buffer grows only as
// data actually arrives, so a forged table cannot make the reader reserve
// more memory than the file holds.
Result<std::vector<capnp::word>> read_message_words(int fd) {
  // A regular file tells its remaining size, so the buffer is sized once.
  std::size_t file_words = 0;
  struct stat st{};
  // Pipes and the like have no useful size; for them, or when fstat fails, file_words stays 0 and
  // the buffer grows in steps.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Moving by 0 only asks for the position. The package need not start at the beginning of the
    // file, so the bytes before it must not count.
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    // A position past the end would make the difference negative, which turns into a huge size
    // once cast to an unsigned type.
    if (position >= 0 && st.st_size >= position) {
      // The extra word covers a trailing part of a word: 83 bytes left give 10 full words and 1
      // more. It only sizes the buffer; the segment table decides how much is read.
      file_words = static_cast<std::size_t>(st.st_size - position) / sizeof(capnp::word) + 1;
    }
  }

  kj::FdInputStream in(fd);
  std::vector<capnp::word> words;
  // One word is enough to start with, since it holds the segment count and the size of the first
  // segment.
  std::size_t expected = 1;
  while (true) {
    if (words.size() >= expected) {
      // While the segment table is incomplete this is only a lower bound, so it is computed again
      // each time the words asked for have arrived, until the answer no longer exceeds what is
      // held.
      expected = capnp::expectedSizeInWordsFromPrefix(kj::arrayPtr(words.data(), words.size()));
      if (words.size() >= expected) break;
    }
    // Never asks for more than the message needs, so bytes after it stay unread in the file. For a
    // message of 20001 words from a pipe, the buffer grows to 1, 8192, 16384 and then 20001 words.
    std::size_t target = std::min(expected, std::max({words.size() * 2, MIN_READ_WORDS, file_words}));
    std::size_t have = words.size();
    words.resize(target);
    auto* buffer = reinterpret_cast<kj::byte*>(words.data() + have);
    std::size_t wanted = (target - have) * sizeof(capnp::word);
    // Minimum and maximum are the same, so short reads from a pipe are continued inside the call
    // and a smaller result means the end of the file. A failing read throws, and read_message
    // catches it.
    std::size_t got = in.tryRead(buffer, wanted, wanted);
    if (got < wanted) {
      // An empty file is reported here as needing 8 bytes and ending after 0. The multiplication
      // saturates because the expected size comes from the file's own table.
      return std::unexpected(PackageError::capnp(
          fmt::format("premature end of file: the message needs {} bytes, the file ends after {}",
                      zur_common::saturating_mul<std::uint64_t>(expected, sizeof(capnp::word)),
                      have * sizeof(capnp::word) + got)));
    }
  }
  words.resize(expected);
  return words;
}

// Copies the text so that it outlives the message buffer. The view takes its length from the
// reader, so a zero byte inside the text does not cut it short.
Result<std::string> read_text(capnp::Text::Reader text) {
  std::string_view view(text.cStr(), text.size());
  if (auto why = utf8_error(view)) return std::unexpected(PackageError::utf8(std::move(*why)));
  return std::string(view);
}

// The braces choose the constructor that copies a range, because the two pointers cannot be
// elements of a byte vector.
std::vector<std::uint8_t> read_data(capnp::Data::Reader data) { return {data.begin(), data.end()}; }

std::vector<std::uint32_t> read_u32s(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (auto value : list) values.push_back(value);
  return values;
}

// Numbers are taken over without a range check; validate() judges them once the whole package has
// been read. Nothing here returns an error, but a malformed pointer throws out of the loop.
Result<std::vector<TileImage>> read_tiles(capnp::List<schema::TileImage>::Reader list) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (auto tile : list) {
    TileImage& out = tiles.emplace_back();
    out.physical_tile = tile.getPhysicalTile();
    out.entry_address = tile.getEntryAddress();
    out.reserved = tile.getReserved();
    out.runtime_state_address = tile.getRuntimeStateAddress();
    auto segments = tile.getSegments();
    out.segments.reserve(segments.size());
    for (auto segment : segments) {
      out.segments.push_back(Segment{segment.getAddress(), segment.getMemorySize(), segment.getFlags(),
                                     read_data(segment.getData())});
    }
  }
  return tiles;
}

// Serves inputs, outputs and weights alike. Slice order is kept, and the first invalid text drops
// the bindings read so far.
Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (auto binding : list) {
    Binding& out = bindings.emplace_back();
    auto name = read_text(binding.getName());
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    auto precision = read_text(binding.getPrecision());
    if (!precision) return std::unexpected(precision.error());
    out.precision = std::move(*precision);
    out.shape = read_u32s(binding.getShape());
    auto slices = binding.getSlices();
    out.slices.reserve(slices.size());
    for (auto slice : slices) {
      out.slices.push_back(RegionSlice{slice.getTile(), slice.getAddress(), slice.getHostOffset(), slice.getLength()});
    }
  }
  return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (auto slice : list) {
    slices.push_back(HostSlice{slice.getPage(), slice.getPageOffset(), slice.getHostOffset(), slice.getLength()});
  }
  return slices;
}

// Page numbers and batch ends are copied without looking at the pages or slices they refer to.
// List order is kept, so the batch ends still match their slices.
Result<HostExchange> read_host_exchange(schema::HostExchange::Reader exchange) {
  HostExchange out;
  out.initial_mark = exchange.getInitialMark();
  out.command_page = exchange.getCommandPage();
  out.command_offset = exchange.getCommandOffset();
  auto pages = exchange.getPages();
  out.pages.reserve(pages.size());
  for (auto page : pages) out.pages.push_back(HostPage{page.getId(), page.getSize()});
  out.attached_pages = read_u32s(exchange.getAttachedPages());
  auto calls = exchange.getCalls();
  out.calls.reserve(calls.size());
  for (auto call : calls) {
    HostCall& record = out.calls.emplace_back();
    auto name = read_text(call.getName());
    if (!name) return std::unexpected(name.error());
    record.name = std::move(*name);
    record.command = call.getCommand();
    record.mark_count = call.getMarkCount();
    record.invocations = call.getInvocations();  // the generated getter undoes the XOR with 1
    record.inputs = read_host_slices(call.getInputs());
    record.outputs = read_host_slices(call.getOutputs());
    record.input_batch_ends = read_u32s(call.getInputBatchEnds());
    record.output_batch_ends = read_u32s(call.getOutputBatchEnds());
  }
  return out;
}

Result<ProfileStep> read_profile_step(schema::ProfileStepPlan::Reader step) {
  ProfileStep out;
  auto name = read_text(step.getName());
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  // Schema enumerations are 16 bits wide and the getter lets unknown values through, so the check
  // is made on the raw number.
  auto work_kind = static_cast<std::uint16_t>(step.getWorkKind());
  // Must come before the cast to the 8-bit enumeration, where 256 would turn into 0 and pass for
  // Exchange. The bound is the last enumerator and has to move when one is added after Idle.
  if (work_kind > static_cast<std::uint16_t>(ProfileWorkKind::Idle)) {
    return std::unexpected(PackageError::schema_enum(work_kind));
  }
  out.work_kind = static_cast<ProfileWorkKind>(work_kind);
  auto label = read_text(step.getLabel());
  if (!label) return std::unexpected(label.error());
  out.label = std::move(*label);

  auto metadata = step.getMetadata();
  out.metadata.reserve(metadata.size());
  for (auto entry : metadata) {
    auto key = read_text(entry.getKey());
    if (!key) return std::unexpected(key.error());
    auto value = read_text(entry.getValue());
    if (!value) return std::unexpected(value.error());
    out.metadata.push_back(ProfileMetadata{std::move(*key), std::move(*value)});
  }

  auto activity = step.getExchangeActivity();
  out.exchange_activity.reserve(activity.size());
  for (auto interval : activity) {
    auto kind = static_cast<std::uint16_t>(interval.getKind());
    // The same rule as for the work kind: 0 to 2 are accepted, while 258 is refused here instead
    // of shrinking to 2, PartnerBusy.
    if (kind > static_cast<std::uint16_t>(ProfileActivityKind::PartnerBusy)) {
      return std::unexpected(PackageError::schema_enum(kind));
    }
    out.exchange_activity.push_back(ProfileExchangeActivity{static_cast<ProfileActivityKind>(kind),
                                                            interval.getPartner(), interval.getStart(),
                                                            interval.getEnd(), interval.getFlag()});
  }

  out.index = step.getIndex();
  out.source = step.getSource();
  out.depth = step.getDepth();
  out.exchange_phase = step.getExchangePhase();
  return out;
}

Result<std::vector<TileProfilePlan>> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader list) {
  std::vector<TileProfilePlan> plans;
  plans.reserve(list.size());
  for (auto plan : list) {
    TileProfilePlan& out = plans.emplace_back();
    out.tile = plan.getTile();
    auto steps = plan.getSteps();
    out.steps.reserve(steps.size());
    for (auto step : steps) {
      auto record = read_profile_step(step);
      if (!record) return std::unexpected(record.error());
      out.steps.push_back(std::move(*record));
    }
  }
  return plans;
}

// Shared by the header checks for version, target and memory range, so the error does not tell
// which of them failed.
PackageError incompatible_header() { return PackageError::invalid("incompatible package header"); }

// Steps 3 to 6 of a read: everything that touches the message. The message
// reader reports malformed input by throwing; the caller turns that into
// `Capnp`.
Result<Application> read_records(schema::Application::Reader root) {
  // The header is checked before any other record is copied, because the records mean what this
  // code expects only for the same format, target and memory range.
  if (root.getVersion() != FORMAT_VERSION) return std::unexpected(incompatible_header());
  auto target = read_text(root.getTarget());
  // A target that is not valid UTF-8 gives the text error, not the header error.
  if (!target) return std::unexpected(target.error());
  if (*target != TARGET) return std::unexpected(incompatible_header());
  if (root.getTileMemoryBase() != TILE_MEMORY_BASE) return std::unexpected(incompatible_header());
  // The package stores a size while the memory map gives an end address, so the difference is
  // compared. With the base check before it, this fixes both ends of the range.
  if (root.getTileMemorySize() != TILE_MEMORY_END - TILE_MEMORY_BASE) return std::unexpected(incompatible_header());

  auto compiler_version = read_text(root.getCompilerVersion());
  if (!compiler_version) return std::unexpected(compiler_version.error());
  // Filled step by step as a local value; any early return below discards it, so a caller never
  // sees a half-read package.
  Application app;
  app.compiler_version = std::move(*compiler_version);

  auto tiles = read_tiles(root.getTiles());
  if (!tiles) return std::unexpected(tiles.error());
  app.tiles = std::move(*tiles);
  auto inputs = read_bindings(root.getInputs());
  if (!inputs) return std::unexpected(inputs.error());
  app.inputs = std::move(*inputs);
  auto outputs = read_bindings(root.getOutputs());
  if (!outputs) return std::unexpected(outputs.error());
  app.outputs = std::move(*outputs);
  auto weights = read_bindings(root.getWeights());
  if (!weights) return std::unexpected(weights.error());
  app.weights = std::move(*weights);

  auto exchange = read_host_exchange(root.getHostExchange());
  if (!exchange) return std::unexpected(exchange.error());
  app.host_exchange = std::move(*exchange);

  auto entry_points = root.getEntryPoints();
  app.entry_points.reserve(entry_points.size());
  for (auto entry : entry_points) {
    auto name = read_text(entry.getName());
    if (!name) return std::unexpected(name.error());
    app.entry_points.push_back(EntryPoint{std::move(*name), entry.getReserved0(), entry.getReserved1()});
  }

  auto config_writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(config_writes.size());
  for (auto write : config_writes) {
    app.device_config_writes.push_back(DeviceConfigWrite{write.getOffset(), write.getValue()});
  }

  auto profile_tiles = read_profile_tiles(root.getProfileTiles());
  if (!profile_tiles) return std::unexpected(profile_tiles.error());
  app.profile_tiles = std::move(*profile_tiles);

  // Symbols keep their file order, because symbolize_pc takes the last listed one among symbols at
  // the same address.
  auto symbols = root.getDebugSymbols();
  app.debug_symbols.reserve(symbols.size());
  for (auto symbol : symbols) {
    auto name = read_text(symbol.getName());
    if (!name) return std::unexpected(name.error());
    app.debug_symbols.push_back(DebugSymbol{std::move(*name), symbol.getAddress()});
  }

  // Order matters here as well: symbolize_pc uses the first listed region that covers the counter.
  auto regions = root.getDebugRegions();
  app.debug_regions.reserve(regions.size());
  for (auto region : regions) {
    auto name = read_text(region.getName());
    if (!name) return std::unexpected(name.error());
    app.debug_regions.push_back(DebugRegion{std::move(*name), region.getTile(), region.getStart(), region.getSize()});
  }
  return app;
}

Result<Application> read_message(int fd) {
  // Covers reading the bytes as well as the records, since the input stream and the message reader
  // both report failure by throwing kj exceptions.
  try {
    auto words = read_message_words(fd);
    if (!words) return std::unexpected(words.error());
    capnp::ReaderOptions options;
    // A message of 1000 words may be traversed for 4000 words. The product saturates, so a huge
    // size cannot wrap round to a small budget.
    options.traversalLimitInWords =
        zur_common::saturating_mul<std::uint64_t>(words->size(), TRAVERSAL_BUDGET_PER_WORD);
    options.nestingLimit = NESTING_LIMIT;
    // The reader works directly on the words without copying them, so the vector must stay alive
    // and unchanged while records are read. It also provides the word alignment that the reader
    // needs.
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words->data(), words->size()), options);
    // The result owns copies of everything, so it stays valid when the reader and the words are
    // destroyed on return.
    return read_records(reader.getRoot<schema::Application>());
  } catch (const kj::Exception& e) {
    return std::unexpected(capnp_error(e));
  }
}

}  // namespace

std::expected<Application, PackageError> Application::read(FileDescriptor file) {
  ZUR_LOG(Info, "zur_package", "reading application package");
  auto app = read_message(file.get());
  // Gives up the file as soon as the message is in memory, before the outcome is looked at, so
  // that success and failure release it alike.
  file = FileDescriptor();
  if (!app) return app;
  // Runs on the complete package because structural rules can span several records. A package that
  // breaks one is dropped and only the error is returned.
  if (auto valid = app->validate(); !valid) return std::unexpected(valid.error());
  ZUR_LOG(Info, "zur_package", "application package read", zur_common::log::field("tiles", app->tiles.size()),
          zur_common::log::field("compiler", app->compiler_version));
  return app;
}

}  // namespace zur_package
