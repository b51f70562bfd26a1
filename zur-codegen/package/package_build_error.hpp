// The one error of a package build: every stage of the back end, package
// assembly and the build driver returns it. Variants that wrap a lower
// layer's error show it in their message and return it as their source.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::package {

struct PackageBuildError {
  // An operating-system I/O error.
  struct Io {
    std::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Placement {
    place::PlacementError error;
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };

  std::variant<Io, Invalid, Placement, Storage> value;

  static PackageBuildError io(std::error_code code) { return {Io{code}}; }
  static PackageBuildError invalid(std::string reason) { return {Invalid{std::move(reason)}}; }
  static PackageBuildError placement(place::PlacementError error) { return {Placement{std::move(error)}}; }
  static PackageBuildError storage(storage::StorageError error) { return {Storage{std::move(error)}}; }

  // "I/O error: {}", "invalid package build: {}", "placement failed: {}",
  // "storage layout failed: {}".
  std::string message() const;
  // The wrapped error; none for `Invalid`.
  std::optional<zur_common::Error> source() const;

  friend bool operator==(const PackageBuildError&, const PackageBuildError&) = default;
};

// The variant name with its payload: `Invalid("...")`, `Placement(Overflow)`.
void write_debug(zur_common::DebugWriter& w, const PackageBuildError& error);

}  // namespace zur_codegen::package
