// The runtime link: the six per-tile runtime symbols, the link options, and
// real links of the stand-in runtime and kernels compiled by the stand-in
// SDK, package-wide and per tile.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_toolchain_support.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/link.hpp"
#include "zur-elf/toolchain.hpp"

namespace {

namespace build = zur_codegen::kernel::build;
using zur_codegen::package::link_runtime;
using zur_codegen::package::PackageBuildError;
using zur_codegen::package::runtime_link_options;
using zur_codegen::package::runtime_symbols;
using RuntimeSymbolMap = std::map<std::string, std::uint32_t>;

// Two values depend on the tile: the worker sync context is the tile index times 8, and the PRNG
// seed is that context plus 8. For tile 0 this gives 0 and 8. The stack base and the completion
// address are constants, while the second and third arguments come back unchanged as the program
// and host staging addresses.
TEST(RuntimeSymbols, ValuesPerLogicalTile) {
  EXPECT_EQ(runtime_symbols(0, 0x61230, 0x50180),
            (RuntimeSymbolMap{{"tarnwick_static_worker_sync_context", 0},
                     {"tarnwick_static_worker_stack_base", 0x580E0},
                     {"tarnwick_static_prng_seed", 8},
                     {"tarnwick_static_program", 0x61230},
                     {"tarnwick_static_completion", 0x58000},
                     {"tarnwick_static_host_staging", 0x50180}}));

  struct Case {
    std::uint32_t tile;
    std::uint32_t context;
    std::uint32_t seed;
  };
  // 1471 * 8 = 11768, and 8 more gives 11776. 0x1FFFFFFE is the largest tile whose two values both
  // fit 32 bits: 0x1FFFFFFE * 8 = 0xFFFFFFF0, and the seed is 0xFFFFFFF8.
  for (const Case& c : {Case{1471, 11768, 11776}, Case{0x1FFFFFFE, 0xFFFFFFF0, 0xFFFFFFF8}}) {
    auto symbols = runtime_symbols(c.tile, 0, 0);
    ASSERT_TRUE(symbols) << c.tile;
    EXPECT_EQ(symbols->at("tarnwick_static_worker_sync_context"), c.context) << c.tile;
    EXPECT_EQ(symbols->at("tarnwick_static_prng_seed"), c.seed) << c.tile;
  }

  struct Failure {
    std::uint32_t tile;
    const char* message;
  };
  // Each message belongs to its own step of the arithmetic. For 0x1FFFFFFF the product 0xFFFFFFF8
  // still fits, but adding 8 reaches 2^32, so the seed is what overflows. From 0x20000000 on, the
  // product itself no longer fits and the tile index is reported instead.
  for (const Failure& f : {Failure{0x1FFFFFFF, "invalid package build: PRNG seed overflow"},
                           Failure{0x20000000, "invalid package build: tile index overflow"},
                           Failure{0xFFFFFFFF, "invalid package build: tile index overflow"}}) {
    auto symbols = runtime_symbols(f.tile, 0, 0);
    ASSERT_FALSE(symbols) << f.tile;
    EXPECT_EQ(symbols.error().message(), f.message);
  }
}

// The regions, the entry and the relocation base do not depend on the arguments; the symbol map is
// handed through as the absolute symbols, and the retained list is assembled from the other two
// arguments.
TEST(RuntimeLinkOptions, AreTheFixedTable) {
  const std::vector<build::KernelCompilation> compilations = {
      {"first", {"-DA=1"}, {"first_a", "first_b"}, "first.S"}, {"second", {}, {"second_a"}, "second.S"}};
  const std::vector<std::string> retained = {"tarnwick_static_complete", "copy_u64"};
  const RuntimeSymbolMap symbols = runtime_symbols(3, 0x60000, 0x50180).value();
  const zur_elf::LinkOptions options = runtime_link_options(symbols, compilations, retained);
  // Each pair is a start and an exclusive end. The gap from 0x50000 to 0x5C000 belongs to neither
  // region, and the fixed completion address 0x58000 and stack base 0x580E0 lie in it, so linked
  // code cannot be placed over them.
  EXPECT_EQ(options.regions,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x4C018, 0x50000}, {0x5C000, 0x80000}}));
  EXPECT_EQ(options.entry, "tarnwick_static_start");
  // The order is part of the expectation: the runtime routines as given, then the symbols of each
  // compilation in plan order. Nothing is sorted.
  EXPECT_EQ(options.retained_symbols,
            (std::vector<std::string>{"tarnwick_static_complete", "copy_u64", "first_a", "first_b", "second_a"}));
  EXPECT_EQ(options.absolute_symbols, symbols);
  EXPECT_EQ(options.relocation_base, 0x4C000u);

  EXPECT_EQ(zur_codegen::package::invalid("no runtime"), PackageBuildError::invalid("no runtime"));
}

// The stand-in runtime and the kernels of a small plan, compiled once for the suite.
class RuntimeLink : public ::testing::Test {
 protected:
  // The members belong together: the objects were built from this plan and are matched to its
  // compilations by position, so a test that changes one list must change the other in step.
  struct Compiled {
    zur_common::testing::ScratchDir scratch;
    build::KernelBuildPlan plan;
    kernel_toolchain::Objects objects;
  };

  // Compiles the kernels once, because the tests of this suite only read the result. Plan,
  // toolchain and objects are made in that order, each step needing the one before.
  static void SetUpTestSuite() {
    compiled_ = new Compiled{};
    // Has to be in place before compile_plan runs, so that the kernel cache is a directory under
    // this suite's own scratch directory. As a local it lasts until set-up returns.
    zur_common::testing::EnvOverride cache("ZUR_KERNEL_CACHE", (compiled_->scratch.path() / "cache").native());
    zur_codegen::kernel::specialization::KernelInventory inventory;
    inventory.symbols = {"fill_zero_u64", "gelu_f8", "add_f16"};
    auto plan = build::KernelBuildPlan::from_inventory(inventory);
    ASSERT_TRUE(plan);
    compiled_->plan = std::move(*plan);
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
    compiled_->objects = kernel_toolchain::compile_plan(toolchain, compiled_->plan);
    // The extra object is the runtime. It stands at index 0, so the object of compilation k is at
    // index k + 1; the swap in the last test of this suite depends on that.
    ASSERT_EQ(compiled_->objects.size(), compiled_->plan.compilations.size() + 1);
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }

  // Shared by the tests of the suite and owned by the set-up and tear-down functions. Tests bind
  // it as const and copy what they want to alter, so their order does not matter.
  static Compiled* compiled_;
};

RuntimeLink::Compiled* RuntimeLink::compiled_ = nullptr;

// Checks link_runtime twice over: against a direct zur_elf::link call with the same options
// written out by hand, then by looking at the image itself, which would also catch a mistake
// shared by both links.
TEST_F(RuntimeLink, LinksWithTheFixedOptions) {
  const auto& [scratch, plan, objects] = *compiled_;
  const std::vector<std::string> retained = kernel_toolchain::kRuntimeRoutines;
  auto image = link_runtime(objects, runtime_symbols(0, 0, 0).value(), plan.compilations, retained);
  ASSERT_TRUE(image) << image.error().message();

  // The same link spelled out option by option.
  zur_elf::LinkOptions literal;
  literal.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  literal.entry = "tarnwick_static_start";
  literal.retained_symbols = retained;
  // Appended behind the runtime routines in plan order, the same order link_runtime uses for its
  // retained list.
  for (const build::KernelCompilation& c : plan.compilations) {
    literal.retained_symbols.insert(literal.retained_symbols.end(), c.symbols.begin(), c.symbols.end());
  }
  // These are the values of runtime_symbols(0, 0, 0): tile 0 gives context 0 and seed 8, and the
  // program and staging addresses are the zeros passed in.
  literal.absolute_symbols = {{"tarnwick_static_worker_sync_context", 0}, {"tarnwick_static_worker_stack_base", 0x580E0},
                              {"tarnwick_static_prng_seed", 8},           {"tarnwick_static_program", 0},
                              {"tarnwick_static_completion", 0x58000},    {"tarnwick_static_host_staging", 0}};
  literal.relocation_base = 0x4C000;
  auto expected = zur_elf::link(objects, literal);
  ASSERT_TRUE(expected) << expected.error().message();
  // Two separate links are compared byte for byte, so the linker's output has to depend on its
  // inputs alone.
  EXPECT_EQ(image->bytes, expected->bytes);
  EXPECT_EQ(image->segments, expected->segments);
  EXPECT_EQ(image->symbols, expected->symbols);
  EXPECT_EQ(image->entry, expected->entry);

  EXPECT_EQ(image->entry, image->symbols.at("tarnwick_static_start"));
  for (const std::string& symbol : literal.retained_symbols) EXPECT_TRUE(image->symbols.contains(symbol)) << symbol;
  for (const auto& [name, value] : literal.absolute_symbols) EXPECT_EQ(image->symbols.at(name), value) << name;
  ASSERT_FALSE(image->segments.empty());
  for (const zur_elf::LinkedSegment& s : image->segments) {
    // A segment must fit wholly inside one region. Its end is exclusive, so an end of exactly
    // 0x50000 or 0x80000 is still allowed.
    const bool low = s.address >= 0x4C018 && s.address + s.size <= 0x50000;
    const bool high = s.address >= 0x5C000 && s.address + s.size <= 0x80000;
    EXPECT_TRUE(low || high) << zur_common::debug_string(s);
  }
}

// Links the same objects with the symbols of tile 0 and of tile 1471. The symbol values may change
// bytes but not the layout, so segment addresses and the entry found by one link hold for the
// other.
TEST_F(RuntimeLink, EveryTileLinksTheSameCodeWithItsOwnSymbols) {
  const auto& [scratch, plan, objects] = *compiled_;
  const std::vector<std::string> retained = kernel_toolchain::kRuntimeRoutines;
  auto package = link_runtime(objects, runtime_symbols(0, 0, 0).value(), plan.compilations, retained);
  auto tile = link_runtime(objects, runtime_symbols(1471, 0x60000, 0x50180).value(), plan.compilations, retained);
  ASSERT_TRUE(package && tile);
  EXPECT_EQ(package->segments, tile->segments);
  EXPECT_EQ(package->entry, tile->entry);
  EXPECT_NE(package->bytes, tile->bytes) << "the runtime refers to its per-tile symbols";
  EXPECT_EQ(tile->symbols.at("tarnwick_static_worker_sync_context"), 11768u);
  EXPECT_EQ(tile->symbols.at("tarnwick_static_prng_seed"), 11776u);
  EXPECT_EQ(tile->symbols.at("tarnwick_static_program"), 0x60000u);
  EXPECT_EQ(tile->symbols.at("tarnwick_static_host_staging"), 0x50180u);
}

TEST_F(RuntimeLink, LinkerFailuresAreElfErrors) {
  const auto& [scratch, plan, objects] = *compiled_;
  const std::vector<std::string> retained = {"tarnwick_static_complete", "no_such_routine"};
  auto image = link_runtime(objects, runtime_symbols(0, 0, 0).value(), plan.compilations, retained);
  ASSERT_FALSE(image);
  // Checked first because std::get on the next line throws if the variant holds another kind of
  // error.
  ASSERT_TRUE(std::holds_alternative<PackageBuildError::Elf>(image.error().value));
  const zur_elf::ElfError& elf = std::get<PackageBuildError::Elf>(image.error().value).error;
  EXPECT_EQ(image.error().message(), "ELF processing failed: " + elf.message());
  EXPECT_NE(elf.message().find("no_such_routine"), std::string::npos) << elf.message();
}

// A kernel object in the place of another compilation's (as a damaged kernel
// cache entry would hand in) fails the link naming the compilation, and so
// the cache entry, that should have defined the symbol it lacks.
TEST_F(RuntimeLink, AMissingKernelSymbolNamesTheCompilationThatShouldDefineIt) {
  const auto& [scratch, plan, objects] = *compiled_;
  // A compilation that defines a symbol, with another after it.
  std::size_t k = 0;
  while (k + 1 < plan.compilations.size() && plan.compilations[k].symbols.empty()) ++k;
  // Fails if the search ran out of compilations, since the swap needs a neighbour after k. Past
  // this point compilation k has at least one symbol, which makes the later symbols.front() valid.
  ASSERT_LT(k + 1, plan.compilations.size());
  // Compilation k's object is replaced by the next compilation's.
  std::vector<std::vector<std::uint8_t>> swapped = objects;
  // Index k + 1 is compilation k's object, as the runtime comes first. Erasing it moves the next
  // compilation's object into its place.
  swapped.erase(swapped.begin() + static_cast<std::ptrdiff_t>(k + 1));
  std::vector<build::KernelCompilation> compilations = plan.compilations;
  // This list has no runtime entry, so k + 1 is the neighbour here. Dropping it keeps one object
  // more than there are compilations and leaves the neighbour's object paired with compilation k.
  compilations.erase(compilations.begin() + static_cast<std::ptrdiff_t>(k + 1));
  // With no runtime routines retained, the symbols left to keep are those of the compilations, and
  // the first one missing is compilation k's first symbol.
  auto image = link_runtime(swapped, runtime_symbols(0, 0, 0).value(), compilations, {});
  ASSERT_FALSE(image);
  const std::string message = image.error().message();
  EXPECT_NE(message.find("missing retained symbol " + plan.compilations[k].symbols.front() +
                         ", which the kernel cache entry of " + zur_common::debug_string(plan.compilations[k]) +
                         " should define"),
            std::string::npos)
      << message;
}

}  // namespace
