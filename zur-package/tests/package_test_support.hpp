// Shared fixtures of the package tests: packages to write, and files held in
// memory so that reads and writes need no disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <vector>

#include "zur-package/application.hpp"

namespace zur_package {

// Test failures print errors and records in their debug form.
void PrintTo(const PackageError& e, std::ostream* out);
void PrintTo(const Application& a, std::ostream* out);

}  // namespace zur_package

namespace zur_package::testing {

// An anonymous in-memory file positioned at its start.
FileDescriptor memory_file(std::span<const std::uint8_t> bytes = {});

std::vector<std::uint8_t> contents(const FileDescriptor& file);

// The file bytes of a package; fails the test when the write fails.
std::vector<std::uint8_t> package_bytes(const Application& app);

std::expected<Application, PackageError> read_bytes(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed);

// A valid package touching every record type: `tiles` physical tiles (at
// least 8), bindings, two host calls, an entry point, configuration writes, a
// profile plan with metadata and exchange activity, and debug maps.
Application full_package(std::uint32_t tiles);

}  // namespace zur_package::testing
