/*
 * Builds, converts, compares and prints a package build's failure. Constructors and named
 * factories put a lower layer's error, or a limit, reason or error code, into one variant
 * alternative, and the visitors below turn that alternative into message text, a source error or
 * debug output. A failure may also hold a second one as its fallback, which takes over as the
 * source, counts in equality and can make the whole failure a machine failure. Message and debug
 * text are drawn from the variant alone.
 */
#include "zur-codegen/package/package_build_error.hpp"

#include <fmt/format.h>

#include "zur-codegen/host/host_plan_error.hpp"
#include "zur-codegen/memory/memory_layout_error.hpp"
#include "zur-codegen/place/profile/profile_error.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::package {
namespace {

using E = PackageBuildError;
using zur_common::chain_of;
using zur_common::dbg;

// Visitor behind message(). It has no generic overload, so adding an alternative to the variant
// fails to compile until its text is written here.
struct MessageOf {
  std::string operator()(const E::ExchangeTransferLimitExceeded& e) const {
    return fmt::format("exchange transfer count exceeds per-tile limit: {} fragments, limit {}", e.transfers,
                       e.limit);
  }
  std::string operator()(const E::ExchangeBudgetExceeded& e) const {
    return fmt::format("exchange tables exceed per-tile budget: {} bytes, limit {} bytes", e.bytes, e.budget);
  }
  std::string operator()(const E::Codegen& e) const { return "code generation failed: " + e.error.message(); }
  std::string operator()(const E::Elf& e) const { return "ELF processing failed: " + e.error.message(); }
  std::string operator()(const E::Exchange& e) const { return "exchange encoding failed: " + e.error.message(); }
  std::string operator()(const E::Package& e) const { return "package construction failed: " + e.error.message(); }
  std::string operator()(const E::Io& e) const {
    // The fuller step text wins when there is one. An empty `what`, as left by the constructor and
    // factory that take just an error code, falls back to the code's own text, so the message
    // still gives a reason.
    return "I/O error: " + (e.what.empty() ? e.code.message() : e.what);
  }
  std::string operator()(const E::Integer& e) const { return "integer conversion failed: " + e.error.message(); }
  std::string operator()(const E::Invalid& e) const { return "invalid package build: " + e.reason; }
  std::string operator()(const E::Mid& e) const { return "mid-level lowering failed: " + e.error.message(); }
  std::string operator()(const E::Low& e) const { return "tile scheduling failed: " + e.error.message(); }
  std::string operator()(const E::Kernel& e) const {
    std::string text = "kernel planning failed: " + e.error.message();
    // The site is optional and is dereferenced below, so a failure without one has to return here
    // with the plain text.
    if (!e.site) return text;
    return fmt::format("{} (kernel {}, operation {}, value {}, tile {})", text, dbg(e.site->kernel),
                       dbg(e.site->provenance.operation), dbg(e.site->provenance.value), e.site->tile);
  }
  std::string operator()(const E::Placement& e) const { return "placement failed: " + e.error.message(); }
  std::string operator()(const E::ExchangeLowering& e) const {
    return "exchange lowering failed: " + e.error.message();
  }
  std::string operator()(const E::TileLowering& e) const {
    return "tile-program lowering failed: " + e.error.message();
  }
  std::string operator()(const E::Storage& e) const { return "storage layout failed: " + e.error.message(); }
};

// Visitor behind source() for a failure without a fallback. The four exact overloads serve
// alternatives that have no `error` member and win over the template, which would not compile for
// them.
struct SourceOf {
  std::optional<zur_common::Error> operator()(const E::ExchangeTransferLimitExceeded&) const { return std::nullopt; }
  std::optional<zur_common::Error> operator()(const E::ExchangeBudgetExceeded&) const { return std::nullopt; }
  std::optional<zur_common::Error> operator()(const E::Invalid&) const { return std::nullopt; }
  std::optional<zur_common::Error> operator()(const E::Io& e) const {
    // An I/O failure wraps an error code rather than an error object, so its source is made from
    // the code's text. `what` is left out here even when message() shows it.
    return zur_common::Error::msg(e.code.message());
  }
  // Takes the remaining alternatives, which hold their cause in a member called `error`. A new
  // alternative shaped like that is covered without a change here, while one without the member
  // needs its own overload.
  template <class Wrapped>
  std::optional<zur_common::Error> operator()(const Wrapped& e) const {
    return chain_of(e.error);
  }
};

// Visitor behind write_debug(). Alternatives with two named numbers are written as records and the
// others as tuples. It keeps a reference to the caller's writer, so it must not outlive that
// writer.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::ExchangeTransferLimitExceeded& e) const {
    w.record("ExchangeTransferLimitExceeded").field("transfers", e.transfers).field("limit", e.limit).finish();
  }
  void operator()(const E::ExchangeBudgetExceeded& e) const {
    w.record("ExchangeBudgetExceeded").field("bytes", e.bytes).field("budget", e.budget).finish();
  }
  void operator()(const E::Codegen& e) const { w.tuple("Codegen").item(e.error).finish(); }
  void operator()(const E::Elf& e) const { w.tuple("Elf").item(e.error).finish(); }
  void operator()(const E::Exchange& e) const { w.tuple("Exchange").item(e.error).finish(); }
  void operator()(const E::Package& e) const { w.tuple("Package").item(e.error).finish(); }
  void operator()(const E::Io& e) const { w.tuple("Io").item(e.code.message()).finish(); }
  void operator()(const E::Integer& e) const { w.tuple("Integer").item(e.error).finish(); }
  void operator()(const E::Invalid& e) const { w.tuple("Invalid").item(e.reason).finish(); }
  void operator()(const E::Mid& e) const { w.tuple("Mid").item(e.error).finish(); }
  void operator()(const E::Low& e) const { w.tuple("Low").item(e.error).finish(); }
  void operator()(const E::Kernel& e) const {
    // The item count tells the two cases apart: error and site for a refused run, the error alone
    // when no site was recorded.
    if (e.site) {
      w.tuple("Kernel").item(e.error).item(*e.site).finish();
    } else {
      w.tuple("Kernel").item(e.error).finish();
    }
  }
  void operator()(const E::Placement& e) const { w.tuple("Placement").item(e.error).finish(); }
  void operator()(const E::ExchangeLowering& e) const { w.tuple("ExchangeLowering").item(e.error).finish(); }
  void operator()(const E::TileLowering& e) const { w.tuple("TileLowering").item(e.error).finish(); }
  void operator()(const E::Storage& e) const { w.tuple("Storage").item(e.error).finish(); }
};

// Each kind of a host plan or placement profile failure as the build's
// variant of the same kind.
struct FromHostPlan {
  using H = host::HostPlanError;
  E::Value operator()(const H::Invalid& e) const { return E::Invalid{e.reason}; }
  // The host plan's payload is not carried over. The build's variant gets a default-constructed
  // conversion error, so equality cannot tell two such failures apart by their origin.
  E::Value operator()(const H::IntegerConversion&) const { return E::Integer{IntegerConversionError{}}; }
  E::Value operator()(const H::Exchange& e) const { return E::Exchange{e.error}; }
};

// The four overloads match the profile error's alternatives one for one. I/O keeps both the code
// and `what`, so message() can still show the failed step.
struct FromProfile {
  using P = place::profile::ProfileError;
  E::Value operator()(const P::Placement& e) const { return E::Placement{e.error}; }
  E::Value operator()(const P::Storage& e) const { return E::Storage{e.error}; }
  E::Value operator()(const P::Invalid& e) const { return E::Invalid{e.reason}; }
  E::Value operator()(const P::Io& e) const { return E::Io{e.code, e.what}; }
};

// The failure an ELF error met, through the kernel cache entries that wrap it.
const zur_elf::ElfError& innermost(const zur_elf::ElfError& error) {
  // Walks by pointer and copies nothing, so the returned reference points into `error` and lives
  // no longer than it does. An entry without an inner error ends the walk and is returned itself.
  const zur_elf::ElfError* at = &error;
  while (at->kind == zur_elf::ElfError::Kind::Entry && at->inner) at = at->inner.get();
  return *at;
}

// Judges the variant alone; fallbacks are handled by is_machine_failure(). I/O failures count,
// package failures count when their kind is Io, and ELF failures count unless the innermost one is
// a link failure. For example, a cache entry wrapping a link failure gives false, while a bare
// entry with no inner error gives true.
bool machine_failure(const E::Value& value) {
  if (std::holds_alternative<E::Io>(value)) return true;
  if (const auto* package = std::get_if<E::Package>(&value)) {
    return package->error.kind == zur_package::PackageError::Kind::Io;
  }
  const auto* elf = std::get_if<E::Elf>(&value);
  // A link failure is the program's: its sections do not fit the tile.
  return elf != nullptr && innermost(elf->error).kind != zur_elf::ElfError::Kind::Link;
}

}  // namespace

// Recurses down the chain of fallbacks, so one machine failure anywhere in it is enough. An
// `Invalid` whose fallback is an `Io` gives true although `Invalid` alone gives false.
bool is_machine_failure(const PackageBuildError& error) {
  return machine_failure(error.value) || (error.fallback && is_machine_failure(*error.fallback));
}

// Keeps the layout error's text and drops its type, so later code can tell this from another
// invalid build by the reason string alone.
PackageBuildError::PackageBuildError(const memory::MemoryLayoutError& e) : value(Invalid{e.message()}) {}

PackageBuildError::PackageBuildError(const host::HostPlanError& e) : value(std::visit(FromHostPlan{}, e.value)) {}

PackageBuildError::PackageBuildError(const place::profile::ProfileError& e)
    : value(std::visit(FromProfile{}, e.value)) {}

std::string PackageBuildError::message() const { return std::visit(MessageOf{}, value); }

std::optional<zur_common::Error> PackageBuildError::source() const {
  // With a fallback present the wrapped error is skipped here, and the chain continues with the
  // second attempt's failure and whatever that one leads to.
  if (fallback) return chain_of(*fallback);
  return std::visit(SourceOf{}, value);
}

// Callable on an rvalue only, since the result is moved out of this object. The comparison has to
// come before `outcome` is moved into shared storage. It covers the fallbacks on both sides too,
// so an outcome with the same variant but a different chain is still attached. When both are
// equal, the existing fallback stays as it was.
PackageBuildError PackageBuildError::with_fallback(PackageBuildError outcome) && {
  // A fallback that failed exactly as the first attempt did would only print
  // the same failure twice.
  if (!(outcome == *this)) fallback = std::make_shared<const PackageBuildError>(std::move(outcome));
  return std::move(*this);
}

bool operator==(const PackageBuildError& a, const PackageBuildError& b) {
  if (!(a.value == b.value)) return false;
  // Handles a missing fallback before the dereference below: none on both sides is equal, one on
  // one side is not. The last line compares the pointed-to failures, because comparing the shared
  // pointers would compare addresses and call two identical chains different.
  if (!a.fallback || !b.fallback) return !a.fallback && !b.fallback;
  return *a.fallback == *b.fallback;
}

void write_debug(zur_common::DebugWriter& w, const PackageBuildError& error) { std::visit(DebugOf{w}, error.value); }

PackageBuildError::PackageBuildError(Value v) : value(std::move(v)) {}
// In this group of constructors, naming the alternative with in_place_type builds it directly from
// the moved error, instead of leaving the choice to the variant's converting constructor.
PackageBuildError::PackageBuildError(emit::CodegenError e) : value(std::in_place_type<Codegen>, std::move(e)) {}
PackageBuildError::PackageBuildError(zur_elf::ElfError e) : value(std::in_place_type<Elf>, std::move(e)) {}
PackageBuildError::PackageBuildError(zur_exchange::ExchangeError e)
    : value(std::in_place_type<Exchange>, std::move(e)) {}
PackageBuildError::PackageBuildError(zur_package::PackageError e) : value(std::in_place_type<Package>, std::move(e)) {}
// Leaves `what` empty, which makes message() fall back to the code's text.
PackageBuildError::PackageBuildError(std::error_code code) : value(Io{code, {}}) {}
PackageBuildError::PackageBuildError(IntegerConversionError e) : value(std::in_place_type<Integer>, e) {}
PackageBuildError::PackageBuildError(mid::LoweringError e) : value(std::in_place_type<Mid>, std::move(e)) {}
PackageBuildError::PackageBuildError(low::expand::ExpansionError e) : value(std::in_place_type<Low>, std::move(e)) {}
// Sets the error and leaves `site` empty. kernel_run() below is the way to record which run was
// refused.
PackageBuildError::PackageBuildError(low::call::KernelAbiError e) : value(std::in_place_type<Kernel>, std::move(e)) {}
PackageBuildError::PackageBuildError(place::PlacementError e) : value(std::in_place_type<Placement>, std::move(e)) {}
PackageBuildError::PackageBuildError(exchange::ExchangeLoweringError e)
    : value(std::in_place_type<ExchangeLowering>, std::move(e)) {}
PackageBuildError::PackageBuildError(tile::TileLoweringError e)
    : value(std::in_place_type<TileLowering>, std::move(e)) {}
PackageBuildError::PackageBuildError(storage::StorageError e) : value(std::in_place_type<Storage>, std::move(e)) {}

PackageBuildError PackageBuildError::exchange_transfer_limit_exceeded(std::uint64_t transfers, std::uint64_t limit) {
  // The returned Value becomes a PackageBuildError through the implicit Value constructor, as in
  // the factories that follow. Making that constructor explicit would break them.
  return Value{ExchangeTransferLimitExceeded{transfers, limit}};
}
PackageBuildError PackageBuildError::exchange_budget_exceeded(std::uint64_t bytes, std::uint64_t budget) {
  return Value{ExchangeBudgetExceeded{bytes, budget}};
}
PackageBuildError PackageBuildError::io(std::error_code code) { return Value{Io{code, {}}}; }
PackageBuildError PackageBuildError::io(std::error_code code, std::string what) {
  return Value{Io{code, std::move(what)}};
}
PackageBuildError PackageBuildError::invalid(std::string reason) { return Value{Invalid{std::move(reason)}}; }
PackageBuildError PackageBuildError::placement(place::PlacementError error) {
  return Value{Placement{std::move(error)}};
}
PackageBuildError PackageBuildError::storage(storage::StorageError error) { return Value{Storage{std::move(error)}}; }
PackageBuildError PackageBuildError::kernel_run(low::call::KernelAbiError error,
                                                kernel::specialization::KernelRunSite site) {
  return Value{Kernel{std::move(error), std::move(site)}};
}

}  // namespace zur_codegen::package
