#include "zur-driver/loader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"
#include "zur-driver/exchange_buffer_guard.hpp"
#include "zur-driver/host_buffer.hpp"

namespace zur_driver {
namespace {

using namespace std::chrono_literals;
using zur_common::log::field;

constexpr const char* kTarget = "zur_driver";
constexpr auto kHandshakeTimeout = 10s;
constexpr std::uint32_t kLastFrameFlag = 0x8000000;
constexpr std::uint32_t kTransportBufferId = 0;

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

DriverError elf_error() { return DriverError::elf(elf_errmsg(-1)); }

// The file bytes of the one non-empty load segment at the bootloader address.
std::expected<std::vector<std::uint8_t>, DriverError> bootloader_segment(std::span<const std::uint8_t> file) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(elf_error());
  // libelf only reads the memory; the cast is its interface.
  Elf* elf = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(file.data())), file.size());
  if (elf == nullptr) return std::unexpected(elf_error());
  struct Closer {
    Elf* e;
    ~Closer() { elf_end(e); }
  } closer{elf};
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(DriverError::elf("not an ELF file"));

  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return std::unexpected(elf_error());
  std::optional<std::vector<std::uint8_t>> found;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr) return std::unexpected(elf_error());
    if (header.p_type != PT_LOAD || header.p_vaddr != BOOTLOADER_ADDRESS || header.p_memsz == 0) continue;
    if (found) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    if (header.p_offset > file.size() || header.p_filesz > file.size() - header.p_offset) {
      return std::unexpected(DriverError::elf("load segment exceeds the file"));
    }
    found.emplace(file.begin() + static_cast<std::ptrdiff_t>(header.p_offset),
                  file.begin() + static_cast<std::ptrdiff_t>(header.p_offset + header.p_filesz));
  }
  if (!found) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  return std::move(*found);
}

// Detaches the transport buffer when the load ends, on every path.
struct TransportAttachment {
  const Device& device;
  ~TransportAttachment() { device.detach_buffer(kTransportBufferId); }
};

std::expected<void, DriverError> hand_over(const Device& device) {
  if (auto r = device.set_mark(1); !r) return r;
  return device.wait_mark(REG_HSP_MARK, 0, kHandshakeTimeout);
}

std::expected<void, DriverError> with_prefix(std::expected<void, DriverError> r, const std::string& prefix) {
  if (!r) return std::unexpected(DriverError::timeout(fmt::format("{}: {}", prefix, r.error().message())));
  return {};
}

// Writes the header and trailer of each of the `frames` frames of a tile at
// `out`; the payloads are left to `fill_payloads`.
void frame_shells(std::uint8_t* out, std::uint32_t physical_tile, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = out + i * LOADER_FRAME_BYTES;
    put32(frame, static_cast<std::uint32_t>(i));
    put32(frame + 4, physical_tile);
    put32(frame + 8, i + 1 == frames ? kLastFrameFlag : 0);
    std::memset(frame + 12, 0, 4);
    std::memset(frame + 16 + LOADER_PAYLOAD_BYTES, 0xFF, 16);
  }
}

// Writes image bytes [from, to) into the payloads of the frames at `out`, one
// block per frame they reach: the bytes of `source` (which holds image byte
// `from` first), or zeros without one.
void fill_payloads(std::uint8_t* out, std::size_t from, std::size_t to, const std::uint8_t* source) {
  for (std::size_t at = from; at < to;) {
    const std::size_t in_frame = at % LOADER_PAYLOAD_BYTES;
    const std::size_t n = std::min(to - at, LOADER_PAYLOAD_BYTES - in_frame);
    std::uint8_t* payload = out + (at / LOADER_PAYLOAD_BYTES) * LOADER_FRAME_BYTES + 16 + in_frame;
    if (source != nullptr) {
      std::memcpy(payload, source + (at - from), n);
    } else {
      std::memset(payload, 0, n);
    }
    at += n;
  }
}

// Where a tile's frames go in the transport buffer.
struct TilePlace {
  std::size_t offset = 0;
  std::uint32_t frames = 0;
};

// Places a tile's frames at the buffer's free offset: its image must start at
// the secondary loader's address, need no more frames than it accepts, and
// fit the buffer.
std::expected<TilePlace, DriverError> place_tile(const zur_package::TileImage& tile, std::size_t buffer_size,
                                                 std::size_t free_offset) {
  std::optional<std::uint32_t> lowest;
  std::uint64_t top = 0;
  for (const auto& segment : tile.segments) {
    lowest = std::min(lowest.value_or(segment.address), segment.address);
    top = std::max<std::uint64_t>(top, std::uint64_t{segment.address} + segment.memory_size);
  }
  if (lowest != LOADER_IMAGE_ADDRESS) {
    return std::unexpected(DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                                            tile.physical_tile, zur_common::debug_string(lowest),
                                                            LOADER_IMAGE_ADDRESS)));
  }
  const std::uint64_t image_bytes = std::max<std::uint64_t>(top - LOADER_IMAGE_ADDRESS, LOADER_MIN_IMAGE_BYTES);
  const std::uint64_t frames = zur_common::div_ceil<std::uint64_t>(image_bytes, LOADER_PAYLOAD_BYTES);
  if (frames > LOADER_MAX_FRAMES) {
    return std::unexpected(DriverError::invalid(
        fmt::format("tile {} application image needs {} frames, but the secondary loader accepts at most {}; image "
                    "ends beyond 0x{:x}",
                    tile.physical_tile, frames, LOADER_MAX_FRAMES,
                    LOADER_IMAGE_ADDRESS + LOADER_MAX_FRAMES * LOADER_PAYLOAD_BYTES)));
  }
  if (free_offset + frames * LOADER_FRAME_BYTES > buffer_size) {
    return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  return TilePlace{free_offset, static_cast<std::uint32_t>(frames)};
}

// Writes a placed tile's descriptor entry and frames. The frames are built in
// place from the tile's segments: they are what framing the tile's flat image
// (zeros between and after the segments) would give.
void write_tile(const zur_package::TileImage& tile, std::uint32_t slot, TilePlace place,
                std::span<std::uint8_t> buffer) {
  put32(buffer.data() + 8 * slot, static_cast<std::uint32_t>(place.offset));
  put32(buffer.data() + 8 * slot + 4, place.frames);
  std::uint8_t* out = buffer.data() + place.offset;
  frame_shells(out, tile.physical_tile, place.frames);
  // Validated segments never overlap: in address order, every payload byte is
  // written once, from a segment's data or as a zero between and after them.
  std::vector<const zur_package::Segment*> ordered;
  ordered.reserve(tile.segments.size());
  for (const auto& segment : tile.segments) ordered.push_back(&segment);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->address < b->address; });
  std::size_t written = 0;
  for (const zur_package::Segment* segment : ordered) {
    const std::size_t begin = segment->address - LOADER_IMAGE_ADDRESS;
    const std::size_t length = std::min<std::size_t>(segment->data.size(), segment->memory_size);
    // An empty segment may lie inside another one.
    if (length == 0) continue;
    fill_payloads(out, written, begin, nullptr);
    fill_payloads(out, begin, begin + length, segment->data.data());
    written = begin + length;
  }
  fill_payloads(out, written, std::size_t{place.frames} * LOADER_PAYLOAD_BYTES, nullptr);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::size_t frames = zur_common::div_ceil<std::size_t>(image.size(), LOADER_PAYLOAD_BYTES);
  std::vector<std::uint8_t> out(frames * LOADER_FRAME_BYTES);
  frame_shells(out.data(), physical_tile, frames);
  fill_payloads(out.data(), 0, image.size(), image.data());
  fill_payloads(out.data(), image.size(), frames * LOADER_PAYLOAD_BYTES, nullptr);
  return out;
}

std::expected<Loader, DriverError> Loader::create(const Device& device,
                                                  std::span<const std::uint8_t> bootloader_file) {
  auto segment = bootloader_segment(bootloader_file);
  if (!segment) return std::unexpected(segment.error());
  if (segment->size() > BOOTLOADER_MAX_BYTES) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  segment->resize(zur_common::div_ceil<std::size_t>(segment->size(), LOADER_FRAME_BYTES) * LOADER_FRAME_BYTES, 0);
  return Loader(device, std::move(*segment));
}

std::expected<void, DriverError> Loader::load(const zur_package::Application& application,
                                              std::uint32_t initial_mark) const {
  const Device& device = *device_;
  if (auto valid = application.validate(); !valid) return std::unexpected(DriverError::package_error(valid.error()));
  ZUR_LOG(Info, kTarget, "loading application", field("tile_count", application.tiles.size()),
          field("final_mark", initial_mark));
  std::size_t tile_count = application.tiles.size();
  if (tile_count < 1 || tile_count > 2048 || tile_count % LOADER_BATCH_TILES != 0) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = device.initialize_tile_memory(static_cast<std::uint32_t>(tile_count), bootloader_); !r) return r;
  device.write_register(REG_HOST_EXCHANGE_ENABLE, HOST_EXCHANGE_ENABLE_VALUE);

  // Released in reverse: the guard restores, buffer 0 is detached, the mapping goes.
  auto transport = HostBuffer::allocate(TRANSPORT_BUFFER_BYTES);
  if (!transport) return std::unexpected(transport.error());
  std::span<std::uint8_t> buffer = transport->bytes();
  if (auto r = device.attach_buffer(kTransportBufferId, transport->address(), transport->size()); !r) return r;
  TransportAttachment attachment{device};
  ExchangeBufferGuard guard(device);
  for (std::uint32_t i = 0; i < 8; ++i) device.write_register(exchange_buffer_a(i), guard.saved_group_a()[i]);

  std::size_t batches = tile_count / LOADER_BATCH_TILES;
  // Each batch finds the buffer as if it were cleared: its descriptor table
  // and frames are written whole, and what the previous batch used beyond
  // them is cleared; the rest was never written since the fresh mapping's zeros.
  std::size_t used = TRANSPORT_FRAMES_OFFSET;
  for (std::size_t b = 0; b < batches; ++b) {
    const auto batch = std::span(application.tiles).subspan(b * LOADER_BATCH_TILES, LOADER_BATCH_TILES);
    // The tiles are placed one after the other, failing at the first that
    // cannot be, and then written side by side: each to its own bytes.
    std::array<TilePlace, LOADER_BATCH_TILES> places;
    std::size_t free_offset = TRANSPORT_FRAMES_OFFSET;
    for (std::uint32_t k = 0; k < LOADER_BATCH_TILES; ++k) {
      auto place = place_tile(batch[k], buffer.size(), free_offset);
      if (!place) return std::unexpected(std::move(place.error()));
      places[k] = *place;
      free_offset += std::size_t{place->frames} * LOADER_FRAME_BYTES;
    }
    zur_common::parallel_map(batch.size(), [&](std::size_t k) {
      write_tile(batch[k], static_cast<std::uint32_t>(k), places[k], buffer);
    });
    if (used > free_offset) std::memset(buffer.data() + free_offset, 0, used - free_offset);
    used = free_offset;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ZUR_LOG(Debug, kTarget, "submitting application tile batch", field("batch", b),
            field("first_tile", b * LOADER_BATCH_TILES), field("transport_bytes", free_offset));
    if (auto r = with_prefix(hand_over(device), fmt::format("bootloader batch {}", b)); !r) return r;
  }

  transport->fill(0xFF);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = with_prefix(device.wait_mark(REG_HSP_MARK, 0, kHandshakeTimeout), "before execute sentinel"); !r) {
    return r;
  }
  if (auto r = with_prefix(hand_over(device), "execute sentinel"); !r) return r;
  std::uint32_t mark = initial_mark != 0 ? initial_mark : static_cast<std::uint32_t>(batches);
  if (auto r = device.set_mark(mark); !r) return r;
  if (auto r = with_prefix(device.wait_mark(REG_HSP_MARK, 0, kHandshakeTimeout), "application initial sync"); !r) {
    return r;
  }
  guard.restore_all();
  ZUR_LOG(Info, kTarget, "application loaded and initial synchronization completed", field("tile_count", tile_count));
  return {};
}

}  // namespace zur_driver
