// The one error of a package build: every stage of the back end, package
// assembly and the build driver returns it. Variants that wrap a lower
// layer's error show it in their message and return it as their source; each
// wrapped error converts into its variant implicitly where a stage returns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/kernel/specialization/kernel_run_site.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/package/integer_conversion_error.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/elf_error.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-package/package_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::host {
struct HostPlanError;
}

namespace zur_codegen::memory {
struct MemoryLayoutError;
}

namespace zur_codegen::place::profile {
struct ProfileError;
}

namespace zur_codegen::package {

struct PackageBuildError {
  struct ExchangeTransferLimitExceeded {
    std::uint64_t transfers = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const ExchangeTransferLimitExceeded&, const ExchangeTransferLimitExceeded&) = default;
  };
  struct ExchangeBudgetExceeded {
    std::uint64_t bytes = 0;
    std::uint64_t budget = 0;
    friend bool operator==(const ExchangeBudgetExceeded&, const ExchangeBudgetExceeded&) = default;
  };
  struct Codegen {
    emit::CodegenError error;
    friend bool operator==(const Codegen&, const Codegen&) = default;
  };
  struct Elf {
    zur_elf::ElfError error;
    friend bool operator==(const Elf& a, const Elf& b) {
      return a.error.kind == b.error.kind && a.error.text == b.error.text && a.error.code == b.error.code;
    }
  };
  struct Exchange {
    zur_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Package {
    zur_package::PackageError error;
    friend bool operator==(const Package&, const Package&) = default;
  };
  // An operating-system I/O error; `what`, when known, is the failed step
  // with the path as given and the system's words ("write {path}: {reason}").
  struct Io {
    std::error_code code;
    std::string what;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Integer {
    IntegerConversionError error;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Mid {
    mid::LoweringError error;
    friend bool operator==(const Mid&, const Mid&) = default;
  };
  struct Low {
    low::expand::ExpansionError error;
    friend bool operator==(const Low&, const Low&) = default;
  };
  struct Kernel {
    low::call::KernelAbiError error;
    // The refused run, when the failure came from one.
    std::optional<kernel::specialization::KernelRunSite> site;
    friend bool operator==(const Kernel&, const Kernel&) = default;
  };
  struct Placement {
    place::PlacementError error;
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  struct ExchangeLowering {
    exchange::ExchangeLoweringError error;
    friend bool operator==(const ExchangeLowering&, const ExchangeLowering&) = default;
  };
  struct TileLowering {
    tile::TileLoweringError error;
    friend bool operator==(const TileLowering&, const TileLowering&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };

  // Alternative order is the declaration order of the build's error.
  using Value = std::variant<ExchangeTransferLimitExceeded, ExchangeBudgetExceeded, Codegen, Elf, Exchange, Package,
                             Io, Integer, Invalid, Mid, Low, Kernel, Placement, ExchangeLowering, TileLowering,
                             Storage>;
  Value value;
  // What a second attempt the build made after this failure ended with (the
  // exchange-lean program's outcome): this failure's cause, shown after it.
  std::shared_ptr<const PackageBuildError> fallback;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  PackageBuildError(Value v);
  PackageBuildError(emit::CodegenError e);
  PackageBuildError(zur_elf::ElfError e);
  PackageBuildError(zur_exchange::ExchangeError e);
  PackageBuildError(zur_package::PackageError e);
  PackageBuildError(std::error_code code);
  PackageBuildError(IntegerConversionError e);
  PackageBuildError(mid::LoweringError e);
  PackageBuildError(low::expand::ExpansionError e);
  PackageBuildError(low::call::KernelAbiError e);
  PackageBuildError(place::PlacementError e);
  PackageBuildError(exchange::ExchangeLoweringError e);
  PackageBuildError(tile::TileLoweringError e);
  PackageBuildError(storage::StorageError e);
  // A memory layout failure is an invalid build that carries the layout's own text.
  PackageBuildError(const memory::MemoryLayoutError& e);
  // The host plan's and the placement profile's failures become the build's
  // variant of the same kind (invalid build, integer conversion, exchange
  // encoding, placement, storage, I/O), with their text unchanged.
  PackageBuildError(const host::HostPlanError& e);
  PackageBuildError(const place::profile::ProfileError& e);

  static PackageBuildError exchange_transfer_limit_exceeded(std::uint64_t transfers, std::uint64_t limit);
  static PackageBuildError exchange_budget_exceeded(std::uint64_t bytes, std::uint64_t budget);
  static PackageBuildError io(std::error_code code);
  static PackageBuildError io(std::error_code code, std::string what);
  static PackageBuildError invalid(std::string reason);
  static PackageBuildError placement(place::PlacementError error);
  static PackageBuildError storage(storage::StorageError error);
  static PackageBuildError kernel_run(low::call::KernelAbiError error, kernel::specialization::KernelRunSite site);

  // The variant's fixed text with its payload or the wrapped error's text
  // filled in, e.g. "placement failed: {}", "invalid package build: {}".
  std::string message() const;
  // The fallback's outcome when there is one (the variant's own wrapped
  // error is already part of its message); otherwise the wrapped error, none
  // for `Invalid` and the two exchange-limit variants.
  std::optional<zur_common::Error> source() const;

  // This failure with `outcome`, the failure of the attempt made after it, as
  // its cause; alone when `outcome` is the same failure.
  PackageBuildError with_fallback(PackageBuildError outcome) &&;

  // Equal variants, and equal fallbacks or none on both sides.
  friend bool operator==(const PackageBuildError& a, const PackageBuildError& b);
};

// Whether `error` is the machine's failure rather than the built program's:
// an operating-system I/O error (a file, the kernel cache, a process the
// system refused to start), or a failed toolchain step (a tool killed or
// failing, an object it left that cannot be read). Such a failure says nothing of the
// program being built, so the plan search ends with it instead of counting
// it against the candidate that met it; every other failure (planning,
// placement, tile memory, exchange budgets, linking) is the program's own.
// A failure whose fallback attempt met the machine's failure is one too.
bool is_machine_failure(const PackageBuildError& error);

// The variant name with its payload: `Invalid("...")`, `Placement(Overflow)`,
// `ExchangeBudgetExceeded { bytes: 9, budget: 8 }`.
void write_debug(zur_common::DebugWriter& w, const PackageBuildError& error);

}  // namespace zur_codegen::package
