// The cache root without a home directory, in the temporary directory that
// every user shares: the runner's own there, or its private one when another
// user holds the shared name, never another user's cache. A sticky scratch
// folder stands in for /tmp; another user's folder needs a root test process.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolchain_fixture.hpp"
#include "zur-common/error.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-elf/kernel_cache.hpp"
#include "zur-elf/toolchain.hpp"

namespace kernel_cache_root_test {
namespace {

using namespace zur_elf;
using namespace zur_elf::testing;
using ::testing::HasSubstr;
using zur_common::testing::directory_entries;

constexpr uid_t kNobody = 65534;

std::string report(const ElfError& error) { return zur_common::render_error_report(zur_common::chain_of(error)); }

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

void give_away(const fs::path& path) {
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
}

// No cache variable and no home: the root lies in $TMPDIR, a sticky
// world-writable scratch folder, and zurcc counts its runs.
class NoHome {
 public:
  NoHome()
      : cache_("ZUR_KERNEL_CACHE", std::nullopt),
        xdg_("XDG_CACHE_HOME", std::nullopt),
        home_("HOME", std::nullopt),
        tmp_("TMPDIR", (scratch_.path() / "tmp").native()),
        count_("COUNT_FILE", (scratch_.path() / "count").native()) {
    fs::permissions(scratch_.path(), fs::perms(0755));
    fs::create_directories(tmp());
    fs::permissions(tmp(), fs::perms(01777));
    write_text(source(), kKernel);
  }
  fs::path tmp() const { return scratch_.path() / "tmp"; }
  fs::path source() const { return scratch_.path() / "src" / "k.S"; }
  fs::path shared_root() const { return tmp() / "tarnwick-kernels"; }
  fs::path private_root() const { return tmp() / ("tarnwick-kernels-" + std::to_string(::geteuid())); }
  const fs::path& path() const { return scratch_.path(); }
  std::size_t runs() const {
    const std::string text = fs::exists(path() / "count") ? read_text(path() / "count") : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  ScratchDir scratch_;
  EnvOverride cache_, xdg_, home_, tmp_, count_;
};

// Missing, the shared name becomes the runner's own, private to it; made
// earlier by the runner, it stays in use.
TEST(KernelCacheRoot, TheSharedNameIsUsedWhenItIsTheRunnersOwn) {
  const NoHome place;
  const Toolchain t = Toolchain::from_sdk(fake_sdk(place.path() / "sdk", counting_zurcc()));
  const mode_t saved = ::umask(0);
  auto first = t.compile(place.source(), "k", {});
  ::umask(saved);
  ASSERT_TRUE(first) << report(first.error());
  EXPECT_EQ(kernel_cache_root(), place.shared_root());
  EXPECT_EQ(first->object.parent_path().parent_path(), place.shared_root());
  EXPECT_EQ(mode_of(place.shared_root()), fs::perms(0700));
  ASSERT_TRUE(t.compile(place.source(), "k", {}));
  EXPECT_EQ(place.runs(), 1u);
  EXPECT_FALSE(fs::exists(place.private_root()));
}

// A cache variable set but empty names the working directory.
TEST(KernelCacheRoot, AnEmptyCacheVariableNamesTheWorkingDirectory) {
  const KernelScratch scratch;
  const EnvOverride empty("ZUR_KERNEL_CACHE", "");
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc()));
  fs::create_directories(scratch.path() / "work");
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path() / "work");
  auto compiled = t.compile(scratch.path() / "k.S", "k", {});
  fs::current_path(previous);
  ASSERT_TRUE(compiled) << report(compiled.error());
  EXPECT_TRUE(compiled->object.is_relative());
  EXPECT_TRUE(fs::is_regular_file(scratch.path() / "work" / compiled->object));
}

// Another user made the shared name first and filled it with a warm cache
// whose files agree with each other but hold another kernel. The runner
// never reads it: it compiles into its private root, made 0700, and says so.
TEST(KernelCacheRoot, AnotherUsersCacheAtTheSharedNameIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs a root test process";
  const NoHome place;
  const Toolchain t = Toolchain::from_sdk(fake_sdk(place.path() / "sdk", counting_zurcc()));
  const auto entry = cached_artifact(t, place.source(), {});
  ASSERT_TRUE(entry);
  {
    // Their cache: the entry of k.S holding the files of another kernel.
    EnvOverride theirs("ZUR_KERNEL_CACHE", place.shared_root().native());
    auto other = t.compile(place.source(), "k", std::vector<std::string>{"-DALTERED=1"});
    ASSERT_TRUE(other) << report(other.error());
    fs::rename(other->object.parent_path(), place.shared_root() / entry->digest);
  }
  give_away(place.shared_root());
  const std::vector<std::string> planted = directory_entries(place.shared_root() / entry->digest);
  const std::string planted_object = read_text(place.shared_root() / entry->digest / "kernel.o");
  const std::size_t runs_before = place.runs();

  std::expected<KernelArtifact, ElfError> compiled = std::unexpected(ElfError::tool("not run"));
  const auto events = zur_common::testing::logged_events("zur_elf=info", [&] {
    compiled = t.compile(place.source(), "k", {});
    compiled = t.compile(place.source(), "k", {});
  });
  ASSERT_TRUE(compiled) << report(compiled.error());
  EXPECT_EQ(compiled->object, place.private_root() / entry->digest / "kernel.o");
  EXPECT_EQ(place.runs(), runs_before + 1);
  EXPECT_NE(read_text(compiled->object), planted_object);
  EXPECT_EQ(mode_of(place.private_root()), fs::perms(0700));
  EXPECT_EQ(directory_entries(place.shared_root() / entry->digest), planted);
  EXPECT_EQ(read_text(place.shared_root() / entry->digest / "kernel.o"), planted_object);

  const std::string said = "kernel cache directory belongs to another user; using a private one";
  ASSERT_EQ(std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.find(said) != e.npos; }),
            1)
      << ::testing::PrintToString(events);
  for (const std::string& event : events) {
    if (event.find(said) == std::string::npos) continue;
    EXPECT_THAT(event, HasSubstr("shared=" + zur_common::debug_string(place.shared_root())));
    EXPECT_THAT(event, HasSubstr("owner=65534"));
    EXPECT_THAT(event, HasSubstr("root=" + zur_common::debug_string(place.private_root())));
  }

  // Another user holding the private name too gets nothing from the runner
  // either: the compilation fails, naming it.
  fs::remove_all(place.private_root());
  fs::create_directories(place.private_root());
  give_away(place.private_root());
  auto refused = t.compile(place.source(), "k", {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(report(refused.error()),
              HasSubstr("directory " + place.private_root().string() +
                        " belongs to uid 65534, not the runner: not used as the runner's own"));
  EXPECT_TRUE(fs::is_empty(place.private_root()));
}

}  // namespace
}  // namespace kernel_cache_root_test
