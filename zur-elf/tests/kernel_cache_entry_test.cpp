#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "toolchain_fixture.hpp"
#include "zur-common/error.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-common/testing/processes.hpp"
#include "zur-elf/kernel_cache.hpp"
#include "zur-elf/toolchain.hpp"

namespace kernel_cache_entry_test {
namespace {

using namespace zur_elf;
using namespace zur_elf::testing;
using ::testing::HasSubstr;
using zur_common::testing::directory_entries;
using zur_common::testing::ended_process_id;
using zur_common::testing::LiveProcess;

// The full text of an error as the program prints it.
std::string report(const ElfError& error) { return zur_common::render_error_report(zur_common::chain_of(error)); }

std::vector<std::string> temporaries_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : directory_entries(directory)) {
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// The metadata of `k.S` as the tools would describe it, with the field
// `defined_symbols` written as `defined` (left out when empty).
std::string metadata_of_k(const std::string& defined) {
  std::string text = R"({"target": "zur21", "source": "k.S", "build_arguments": ["-O2"], )";
  if (!defined.empty()) text += R"("defined_symbols": )" + defined + ", ";
  return text + R"("undefined_symbols": []})";
}

// Whatever an interrupted build, a full disk, a killed tool or a mix-up of
// two entries left in an entry, the next compilation rebuilds it unless every
// file is whole, the metadata reads as kernel metadata and the object is the
// one it describes; temporaries of writers that are gone are removed, a live
// writer's stay.
TEST(KernelCacheEntry, DamagedEntriesAreRebuiltAndStaleTemporariesRemoved) {
  const KernelScratch scratch;
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc()));
  auto first = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(first) << report(first.error());
  const KernelArtifact a = *first;
  const fs::path entry = a.object.parent_path();
  const std::string object = read_text(a.object), metadata = read_text(a.metadata), archive = read_text(a.archive);
  ASSERT_FALSE(metadata.empty());
  // A second entry whose files are whole on their own.
  write_text(scratch.path() / "other.S", "routine other_entry\n  call kernel_entry\n  return\nend\n");
  auto other = t.compile(scratch.path() / "other.S", "other", {});
  ASSERT_TRUE(other) << report(other.error());
  ASSERT_NE(other->object.parent_path(), entry);

  const pid_t dead = ended_process_id();
  const LiveProcess live;
  const std::string d = std::to_string(dead), l = std::to_string(live.get());
  struct Case {
    std::string what;
    std::function<void()> damage;
    bool rebuilt;
    std::vector<std::string> temporaries_left;
  };
  const std::vector<Case> cases{
      {"empty kernel.json", [&] { write_text(a.metadata, ""); }, true, {}},
      {"truncated kernel.json", [&] { write_text(a.metadata, metadata.substr(0, metadata.size() / 2)); }, true, {}},
      {"empty kernel.gp", [&] { write_text(a.archive, ""); }, true, {}},
      {"missing kernel.gp", [&] { fs::remove(a.archive); }, true, {}},
      {"empty kernel.o", [&] { write_text(a.object, ""); }, true, {}},
      {"truncated kernel.o", [&] { write_text(a.object, object.substr(0, object.size() - 1)); }, true, {}},
      {"kernel.o of another entry", [&] { write_text(a.object, read_text(other->object)); }, true, {}},
      {"kernel.json of another entry", [&] { write_text(a.metadata, read_text(other->metadata)); }, true, {}},
      {"kernel.json null", [&] { write_text(a.metadata, "null"); }, true, {}},
      {"kernel.json an empty object", [&] { write_text(a.metadata, "{}"); }, true, {}},
      {"kernel.json a list of texts", [&] { write_text(a.metadata, R"(["zur21"])"); }, true, {}},
      {"defined_symbols a number", [&] { write_text(a.metadata, metadata_of_k("5")); }, true, {}},
      {"defined_symbols missing", [&] { write_text(a.metadata, metadata_of_k("")); }, true, {}},
      {"a defined symbol the object lacks",
       [&] { write_text(a.metadata, metadata_of_k(R"(["kernel_entry", "kernel_exit"])")); }, true, {}},
      {"a defined symbol left out", [&] { write_text(a.metadata, metadata_of_k("[]")); }, true, {}},
      {"an undefined symbol the object does not leave open",
       [&] {
         std::string text = metadata_of_k(R"(["kernel_entry"])");
         text.replace(text.find("[]"), 2, R"(["elsewhere"])");
         write_text(a.metadata, text);
       },
       true,
       {}},
      {"another target",
       [&] {
         std::string text = metadata_of_k(R"(["kernel_entry"])");
         text.replace(text.find("zur21"), 5, "zur99");
         write_text(a.metadata, text);
       },
       true,
       {}},
      {"temporaries of a dead writer",
       [&] {
         write_text(entry / (".kernel.gp." + d + ".0.tmp"), "");
         write_text(entry / (".kernel.o." + d + ".7.tmp"), object.substr(0, 10));
         write_text(entry / (".build." + d + ".1.tmp/kernel.o"), "");
       },
       false,
       {}},
      {"temporaries of a live writer",
       [&] {
         write_text(entry / (".kernel.gp." + l + ".0.tmp"), "");
         write_text(entry / (".build." + l + ".2.tmp/kernel.gp"), "");
       },
       false,
       {".build." + l + ".2.tmp", ".kernel.gp." + l + ".0.tmp"}},
  };
  for (const Case& c : cases) {
    // Each case damages a whole entry, whatever the case before left in it.
    write_text(a.object, object);
    write_text(a.metadata, metadata);
    write_text(a.archive, archive);
    const std::size_t runs_before = scratch.runs();
    c.damage();
    auto again = t.compile(scratch.path() / "k.S", "k", {});
    ASSERT_TRUE(again) << c.what << ": " << report(again.error());
    EXPECT_EQ(scratch.runs(), runs_before + (c.rebuilt ? 1 : 0)) << c.what;
    EXPECT_EQ(read_text(a.object), object) << c.what;
    EXPECT_EQ(read_text(a.metadata), metadata) << c.what;
    EXPECT_EQ(read_text(a.archive), archive) << c.what;
    EXPECT_EQ(temporaries_in(entry), c.temporaries_left) << c.what;
  }

  // The damaged metadata above differ from this one in their damage alone:
  // written in another form, whole metadata keeps the entry.
  const std::size_t runs_before = scratch.runs();
  write_text(a.metadata, metadata_of_k(R"(["kernel_entry"])"));
  auto kept = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(kept) << report(kept.error());
  EXPECT_EQ(scratch.runs(), runs_before);
  EXPECT_EQ(read_text(a.metadata), metadata_of_k(R"(["kernel_entry"])"));
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// A run under umask 000 makes an entry nobody else may write, which every
// later run reuses. An entry of the runner's own that an earlier run left
// writable by all (with its files and lock) is closed to others and built
// afresh, since anyone may have put its files there.
TEST(KernelCacheEntry, NothingInAnEntryIsWritableByOthersWhateverTheUmask) {
  const KernelScratch scratch;
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc()));
  const mode_t saved = ::umask(0);
  auto cold = t.compile(scratch.path() / "k.S", "k", {});
  ::umask(saved);
  ASSERT_TRUE(cold) << report(cold.error());
  const fs::path entry = cold->object.parent_path();
  const std::vector<std::string> files{"kernel.gp", "kernel.json", "kernel.lock", "kernel.o"};
  ASSERT_EQ(directory_entries(entry), files);
  EXPECT_EQ(mode_of(entry.parent_path()), fs::perms(0755));
  EXPECT_EQ(mode_of(entry), fs::perms(0755));
  for (const std::string& file : files) EXPECT_EQ(mode_of(entry / file), fs::perms(0644)) << file;
  auto warm = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(warm) << report(warm.error());
  EXPECT_EQ(scratch.runs(), 1u);

  fs::permissions(entry, fs::perms(0777));
  for (const std::string& file : files) fs::permissions(entry / file, fs::perms(0666));
  std::expected<KernelArtifact, ElfError> repaired = std::unexpected(ElfError::tool("not run"));
  const auto events = zur_common::testing::logged_events(
      "zur_elf=info", [&] { repaired = t.compile(scratch.path() / "k.S", "k", {}); });
  ASSERT_TRUE(repaired) << report(repaired.error());
  EXPECT_EQ(scratch.runs(), 2u);
  EXPECT_EQ(mode_of(entry), fs::perms(0755));
  for (const std::string& file : files) EXPECT_EQ(mode_of(entry / file), fs::perms(0644)) << file;
  EXPECT_THAT(::testing::PrintToString(events),
              HasSubstr("kernel cache entry was writable by other users; closed to them and rebuilt"));

  // A file alone left writable by others is not reused either.
  fs::permissions(entry / "kernel.o", fs::perms(0646));
  ASSERT_TRUE(t.compile(scratch.path() / "k.S", "k", {}));
  EXPECT_EQ(scratch.runs(), 3u);
  EXPECT_EQ(mode_of(entry / "kernel.o"), fs::perms(0644));
}

// An SDK whose zur-objdump runs `fault` (a shell script body; $REAL names the
// built tool) for the subcommand in $FAULTY_SUBCOMMAND, and the built tool
// otherwise, so that the same entry can fail and then be built.
fs::path sdk_with_faulty_objdump(const fs::path& root, const std::string& fault) {
  const fs::path sdk = fake_sdk(root, counting_zurcc());
  const fs::path tool = sdk / "bin/zur-objdump";
  const fs::path real = fs::read_symlink(tool);
  fs::remove(tool);
  write_text(tool, "#!/bin/sh\nREAL='" + real.native() + "'\nif [ \"$1\" = \"$FAULTY_SUBCOMMAND\" ]; then\n" + fault +
                       "\nfi\nexec \"$REAL\" \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  return sdk;
}

// A tool that fails or stops half way leaves no file in the entry, and the
// error names the entry with the tool's own words as its cause; once the tool
// works, the entry is built.
TEST(KernelCacheEntry, AToolThatFailsHalfWayLeavesNothingAndNamesTheEntry) {
  struct Case {
    std::string fault;
    std::string subcommand;
    std::vector<std::string> report_holds;
  };
  const Case cases[] = {
      {"\"$REAL\" \"$@\" | head -c 100\necho 'zur-objdump: error: disk trouble' >&2\nexit 1",
       "extract",
       {"tool failed: zur-objdump extract exited with exit status: 1", "zur-objdump: error: disk trouble"}},
      {"\"$REAL\" \"$@\" | head -c 100\nkill -9 $$", "extract", {"zur-objdump extract exited with signal: 9 (SIGKILL)"}},
      {"printf '{'\nexit 0", "metadata", {"tool failed: zur-objdump metadata wrote no readable JSON"}},
      {"exit 0", "metadata", {"tool failed: zur-objdump metadata wrote no readable JSON"}},
      {"printf 'ELF'\nexit 0", "extract", {"link error: kernel object is not little-endian ELF32"}},
      {"printf '{}'\nexit 0",
       "metadata",
       {"tool failed: zur-objdump metadata wrote no kernel metadata: missing field `target` at line 1 column 2"}},
      {"printf '%s' '" + metadata_of_k(R"(["kernel_entry", "other"])") + "'\nexit 0",
       "metadata",
       {"tool failed: kernel object does not define symbol other that its metadata lists"}},
  };
  for (const Case& c : cases) {
    const KernelScratch scratch;
    const Toolchain t = Toolchain::from_sdk(sdk_with_faulty_objdump(scratch.path() / "sdk", c.fault));
    const auto entry = cached_artifact(t, scratch.path() / "k.S", {});
    ASSERT_TRUE(entry);
    {
      EnvOverride faulty("FAULTY_SUBCOMMAND", c.subcommand);
      auto failed = t.compile(scratch.path() / "k.S", "k", {});
      ASSERT_FALSE(failed) << c.fault;
      EXPECT_EQ(failed.error().kind, ElfError::Kind::Entry);
      const std::string text = report(failed.error());
      EXPECT_THAT(text, HasSubstr("kernel cache entry " + zur_common::debug_string(entry->directory) +
                                  " could not be built"));
      for (const std::string& part : c.report_holds) EXPECT_THAT(text, HasSubstr(part)) << c.fault;
      EXPECT_EQ(directory_entries(entry->directory), std::vector<std::string>{"kernel.lock"}) << c.fault;
    }
    auto built = t.compile(scratch.path() / "k.S", "k", {});
    ASSERT_TRUE(built) << report(built.error());
    EXPECT_EQ(scratch.runs(), 2u) << c.fault;
    EXPECT_EQ(directory_entries(entry->directory),
              (std::vector<std::string>{"kernel.gp", "kernel.json", "kernel.lock", "kernel.o"}));
  }
}

// A file system that takes no more (here a file-size limit on this process,
// which the tools escape) fails the write of the entry's object with the
// operating system's reason and the entry's name, and leaves nothing a later
// run would take for a complete entry.
TEST(KernelCacheEntry, AFailedWriteNamesTheEntryAndItsReason) {
  ScratchDir scratch;
  const fs::path sdk = fake_sdk(scratch.path() / "sdk", "ulimit -S -f unlimited\nexec \"$REAL_ZURCC\" \"$@\"");
  write_text(scratch.path() / "k.S", kKernel);
  EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());
  const Toolchain t = Toolchain::from_sdk(sdk);
  const auto entry = cached_artifact(t, scratch.path() / "k.S", {});
  ASSERT_TRUE(entry);
  const fs::path said = scratch.path() / "report";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto failed = t.compile(scratch.path() / "k.S", "k", {});
    if (failed) ::_exit(2);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    {
      std::ofstream(said) << report(failed.error());
    }
    const bool reason = failed.error().inner != nullptr && failed.error().inner->code.value() == EFBIG;
    ::_exit(reason ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string text = read_text(said);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  EXPECT_THAT(text, HasSubstr("kernel cache entry " + zur_common::debug_string(entry->directory) +
                              " could not be built"));
  EXPECT_THAT(text, HasSubstr("I/O error: File too large"));
  EXPECT_EQ(directory_entries(entry->directory), std::vector<std::string>{"kernel.lock"});

  auto built = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(built) << report(built.error());
  EXPECT_TRUE(built->inspect());
}

}  // namespace
}  // namespace kernel_cache_entry_test
