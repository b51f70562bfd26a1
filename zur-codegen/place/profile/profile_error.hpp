// Why the placement profile of a build could not be collected or written:
// the placement analysis or a shard's storage refused, the placed program
// and its images disagree, or a directory or file could not be written. The
// package build reports each kind as its own placement, storage, invalid
// build or I/O failure, with this text.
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

namespace zur_codegen::place::profile {

struct ProfileError {
  struct Placement {
    PlacementError error;
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // `what` is the failed step with the path as given and the system's words
  // ("create {path}: {reason}").
  struct Io {
    std::error_code code;
    std::string what;
    friend bool operator==(const Io&, const Io&) = default;
  };

  // Alternative order is part of the error's identity.
  std::variant<Placement, Storage, Invalid, Io> value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static ProfileError placement(PlacementError error);
  static ProfileError storage(storage::StorageError error);
  static ProfileError invalid(std::string reason);
  static ProfileError io(std::error_code code, std::string what);

  // The wrapped error's text, the reason itself, or the I/O step's text.
  std::string message() const;
  // The system's words for `Io`; otherwise empty, the wrapped error being
  // shown in the message.
  std::optional<zur_common::Error> source() const;

  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

// `Placement(Overflow)`, `Storage(...)`, `Invalid("...")`, `Io("Not a directory")`.
void write_debug(zur_common::DebugWriter& w, const ProfileError& error);

}  // namespace zur_codegen::place::profile
