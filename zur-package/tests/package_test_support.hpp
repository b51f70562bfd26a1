// Shared fixtures of the package tests: packages to write, and files held in
// memory so that reads and writes need no disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zur-common/debug.hpp"
#include "zur-package/application.hpp"

namespace zur_package {

// Test failures print errors and records in their debug form.
inline void PrintTo(const PackageError& e, std::ostream* out) { *out << zur_common::debug_string(e); }
inline void PrintTo(const Application& a, std::ostream* out) { *out << zur_common::debug_string(a); }

}  // namespace zur_package

namespace zur_package::testing {

// An anonymous in-memory file positioned at its start.
inline FileDescriptor memory_file(std::span<const std::uint8_t> bytes = {}) {
  FileDescriptor file(::memfd_create("package", MFD_CLOEXEC));
  EXPECT_GE(file.get(), 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(file.get(), 0, SEEK_SET);
  return file;
}

inline std::vector<std::uint8_t> contents(const FileDescriptor& file) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(file.get(), 0, SEEK_END)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The file bytes of a package; fails the test when the write fails.
inline std::vector<std::uint8_t> package_bytes(const Application& app) {
  auto file = memory_file();
  auto written = app.write(file.get());
  EXPECT_TRUE(written.has_value()) << (written ? std::string() : written.error().message());
  return contents(file);
}

inline std::expected<Application, PackageError> read_bytes(std::span<const std::uint8_t> bytes) {
  return Application::read(memory_file(bytes));
}

inline std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// A valid package touching every record type: `tiles` physical tiles (at
// least 8), bindings, two host calls, an entry point, configuration writes, a
// profile plan with metadata and exchange activity, and debug maps.
inline Application full_package(std::uint32_t tiles) {
  Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(TileImage{
        .physical_tile = t,
        .entry_address = 0x4C010,
        .reserved = t % 3,
        .runtime_state_address = 0x58000,
        .segments = {Segment{0x4C010, 8, 5, filled(8, static_cast<std::uint8_t>(t))},
                     Segment{0x58000, 0x6E0, 3, {}},
                     Segment{0x60000, 64, 1, filled(24 + t % 9, static_cast<std::uint8_t>(t + 1))}},
    });
  }
  app.inputs = {Binding{"input.0", "f16", {2, 3}, {RegionSlice{0, 0x61000, 0, 6}, RegionSlice{1, 0x61000, 6, 6}}}};
  app.outputs = {Binding{"output.0", "f32", {4}, {RegionSlice{2, 0x62000, 0, 16}}},
                 Binding{"completion", "u32", {1}, {RegionSlice{0, 0x58000, 0, 4}}},
                 Binding{"profile.cycles", "u32", {3}, {RegionSlice{0, 0x63000, 0, 12}}}};
  app.weights = {Binding{"weight.0", "f8f143", {}, {}}};
  app.host_exchange = HostExchange{
      .initial_mark = 3,
      .command_page = 0,
      .command_offset = 8,
      .pages = {HostPage{0, 4096}, HostPage{1, 65536}},
      .attached_pages = {0, 1},
      .calls = {HostCall{"initialize", 1, 2, 1, {HostSlice{1, 0, 0, 6}, HostSlice{1, 8, 6, 6}}, {}, {2}, {}},
                HostCall{"run", 2, 5, 3, {}, {HostSlice{1, 64, 0, 16}, HostSlice{1, 128, 16, 4}}, {}, {1, 2}}},
  };
  app.entry_points = {EntryPoint{"run", 1, 2}};
  app.device_config_writes = {DeviceConfigWrite{0x3044, 5}, DeviceConfigWrite{0x3048, 0xFFFFFFFF}};
  app.profile_tiles = {TileProfilePlan{
      0,
      {ProfileStep{0, 0x80000004, 0, ProfileWorkKind::Exchange, 4, "", "exchange",
                   {ProfileMetadata{"pattern", "all-to-all"}},
                   {ProfileExchangeActivity{ProfileActivityKind::Send, 3, 10, 20, false},
                    ProfileExchangeActivity{ProfileActivityKind::PartnerBusy, 65535, 20, 25, true}}},
       ProfileStep{1, 7, 1, ProfileWorkKind::Compute, 0, "operation.3", "gemm",
                   {ProfileMetadata{"kernelSpec", "k"}, ProfileMetadata{"uniformInvocations", "true"}}, {}},
       ProfileStep{2, 8, 0, ProfileWorkKind::Idle, 0, "", "idle", {}, {}}}}};
  app.debug_symbols = {DebugSymbol{"runtime_main", 0x4C100}, DebugSymbol{"kernel_gemm", 0x5C000}};
  app.debug_regions = {DebugRegion{"runtime", ALL_TILES, 0x4C000, 0x34000},
                       DebugRegion{"tile code", 5, 0x60000, 0x100}};
  return app;
}

}  // namespace zur_package::testing
