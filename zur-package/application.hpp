// A package in memory: plain, owned records mirroring the package file's
// structs field for field, plus the operations on a whole package (read,
// write, validate, tile images, program-counter names). The header constants
// of the file are not held here: the writer always writes them and the
// reader checks them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-common/file_descriptor.hpp"
#include "zur-package/package_error.hpp"

namespace zur_package {

using zur_common::FileDescriptor;

struct ProfileReport;

// One loadable piece of a tile image.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;  // at least data.size(); the rest reads as zero
  std::uint32_t flags = 0;        // carried through, never interpreted here
  std::vector<std::uint8_t> data{};

  bool operator==(const Segment&) const = default;
};

// The memory image of one physical tile.
struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_address = 0;
  std::uint32_t reserved = 0;  // carried through, never interpreted
  std::uint32_t runtime_state_address = 0;
  std::vector<Segment> segments{};

  bool operator==(const TileImage&) const = default;
};

// One contiguous piece of a binding's bytes on a tile.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint64_t host_offset = 0;
  std::uint64_t length = 0;

  bool operator==(const RegionSlice&) const = default;
};

// One host-visible tensor (input, output or weight).
struct Binding {
  std::string name{};
  std::string precision{};
  std::vector<std::uint32_t> shape{};
  std::vector<RegionSlice> slices{};

  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;

  bool operator==(const HostPage&) const = default;
};

// One contiguous copy between a host page and the caller's buffer.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t host_offset = 0;
  std::uint64_t length = 0;

  bool operator==(const HostSlice&) const = default;
};

// One named call the host can invoke ("initialize", "run").
struct HostCall {
  std::string name{};
  std::uint32_t command = 0;
  std::uint32_t mark_count = 0;
  std::uint32_t invocations = 1;
  std::vector<HostSlice> inputs{};
  std::vector<HostSlice> outputs{};
  std::vector<std::uint32_t> input_batch_ends{};
  std::vector<std::uint32_t> output_batch_ends{};

  bool operator==(const HostCall&) const = default;
};

// The host exchange protocol: pages, attached buffers and calls.
struct HostExchange {
  std::uint32_t initial_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages{};
  std::vector<std::uint32_t> attached_pages{};
  std::vector<HostCall> calls{};

  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name{};
  std::uint32_t reserved0 = 0;  // carried through, never interpreted
  std::uint32_t reserved1 = 0;  // carried through, never interpreted

  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  bool operator==(const DeviceConfigWrite&) const = default;
};

struct DebugSymbol {
  std::string name{};
  std::uint32_t address = 0;

  bool operator==(const DebugSymbol&) const = default;
};

// A named address range on one tile, or on every tile (ALL_TILES).
struct DebugRegion {
  std::string name{};
  std::uint32_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;

  bool operator==(const DebugRegion&) const = default;
};

// The `tile` of a debug region valid on every tile.
inline constexpr std::uint32_t ALL_TILES = 0xFFFFFFFF;

enum class ProfileWorkKind : std::uint8_t { Exchange = 0, Compute = 1, Sync = 2, Idle = 3 };
enum class ProfileActivityKind : std::uint8_t { Send = 0, Receive = 1, PartnerBusy = 2 };

struct ProfileMetadata {
  std::string key{};
  std::string value{};

  bool operator==(const ProfileMetadata&) const = default;
};

// One busy interval of a tile's exchange in a profiled exchange step.
struct ProfileExchangeActivity {
  ProfileActivityKind kind = ProfileActivityKind::Send;
  std::uint16_t partner = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool flag = false;

  bool operator==(const ProfileExchangeActivity&) const = default;
};

// One profiled step of a tile (stored in the file as a profile step plan).
struct ProfileStep {
  std::uint32_t index = 0;
  std::uint32_t source = 0;
  std::uint32_t depth = 0;
  ProfileWorkKind work_kind = ProfileWorkKind::Exchange;
  std::uint32_t exchange_phase = 0;
  std::string name{};
  std::string label{};
  std::vector<ProfileMetadata> metadata{};
  std::vector<ProfileExchangeActivity> exchange_activity{};

  bool operator==(const ProfileStep&) const = default;
};

// The cycle-profile plan of one tile.
struct TileProfilePlan {
  std::uint32_t tile = 0;
  std::vector<ProfileStep> steps{};

  bool operator==(const TileProfilePlan&) const = default;
};

// A whole package. The default value is the empty package builders start from.
struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles{};
  std::vector<Binding> inputs{};
  std::vector<Binding> outputs{};
  std::vector<Binding> weights{};
  HostExchange host_exchange{};
  std::vector<EntryPoint> entry_points{};
  std::vector<DeviceConfigWrite> device_config_writes{};
  std::vector<TileProfilePlan> profile_tiles{};
  std::vector<DebugSymbol> debug_symbols{};
  std::vector<DebugRegion> debug_regions{};

  // Reads one package from the file's current position, checks its header and
  // validates it. The file is closed on every path; nothing is kept on failure.
  static std::expected<Application, PackageError> read(FileDescriptor file);

  // Validates, then writes the package at the borrowed file's current
  // position. Nothing is written when validation fails.
  std::expected<void, PackageError> write(int fd) const;

  // Validates, then writes the package to a temporary file beside `path` and
  // renames it into place, so a failed write never destroys an earlier file.
  // Creating, closing or renaming the file fails with `Io`, writing it with
  // `Capnp` as in `write`.
  std::expected<void, PackageError> write_file(const std::filesystem::path& path) const;

  // The first structural rule the package breaks, as `Invalid`.
  std::expected<void, PackageError> validate() const;

  // The flat memory image of one tile; its first byte stands for the lowest
  // segment address.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;

  // "name+0x10" for the debug region (and common-code symbol) covering a
  // program counter of a tile; nothing when no region covers it.
  std::optional<std::string> symbolize_pc(std::uint32_t physical_tile, std::uint32_t pc) const;

  // The measured profile of one run: the run's collected host output (every
  // output binding's host bytes end to end, in list order) read through the
  // "profile.cycles" binding, every profile plan's step k paired with the
  // tile's counters k and k + 1, and the clock rate the caller measured with.
  // Each failure is `Invalid` with its rule (zur-package/profile_report.hpp
  // holds the report).
  std::expected<ProfileReport, PackageError> profile_report(std::span<const std::uint8_t> output,
                                                            std::uint64_t clock_hz) const;

  bool operator==(const Application&) const = default;
};

// Checks one kind ("input" or "output") of a host call's batch ends against
// its slice count: strictly increasing, each at least 1, the last covering
// every slice.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count);

void write_debug(zur_common::DebugWriter& w, const Segment& v);
void write_debug(zur_common::DebugWriter& w, const TileImage& v);
void write_debug(zur_common::DebugWriter& w, const RegionSlice& v);
void write_debug(zur_common::DebugWriter& w, const Binding& v);
void write_debug(zur_common::DebugWriter& w, const HostPage& v);
void write_debug(zur_common::DebugWriter& w, const HostSlice& v);
void write_debug(zur_common::DebugWriter& w, const HostCall& v);
void write_debug(zur_common::DebugWriter& w, const HostExchange& v);
void write_debug(zur_common::DebugWriter& w, const EntryPoint& v);
void write_debug(zur_common::DebugWriter& w, const DeviceConfigWrite& v);
void write_debug(zur_common::DebugWriter& w, const DebugSymbol& v);
void write_debug(zur_common::DebugWriter& w, const DebugRegion& v);
void write_debug(zur_common::DebugWriter& w, ProfileWorkKind v);
void write_debug(zur_common::DebugWriter& w, ProfileActivityKind v);
void write_debug(zur_common::DebugWriter& w, const ProfileMetadata& v);
void write_debug(zur_common::DebugWriter& w, const ProfileExchangeActivity& v);
void write_debug(zur_common::DebugWriter& w, const ProfileStep& v);
void write_debug(zur_common::DebugWriter& w, const TileProfilePlan& v);
void write_debug(zur_common::DebugWriter& w, const Application& v);

}  // namespace zur_package
