/*
 * Exercises Toolchain and the kernel cache with SDK directories whose zurcc is a shell script,
 * which lets a test record arguments, count runs or fail on purpose. cached_artifact names the
 * entry for a source, its options and the tools without creating it, and compile fills that entry
 * or reuses it. Tests that compile point ZUR_KERNEL_CACHE into their scratch directory, so no
 * entry carries over from one to another. Run counts, rather than timing, show whether an entry
 * was reused.
 */
#include "zur-elf/toolchain.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "toolchain_fixture.hpp"
#include "zur-common/sha256.hpp"
#include "zur-elf/kernel_cache.hpp"

namespace zur_elf::toolchain_test {
namespace {

using namespace testing;

// Records its arguments, one per line, in $ARGS_FILE.
constexpr const char* kRecordingZurcc =
    "for a in \"$@\"; do echo \"$a\"; done > \"$ARGS_FILE\"\nexec \"$REAL_ZURCC\" \"$@\"";

// from_sdk returns a plain Toolchain with no way to report an error, so a wrong SDK path comes to
// light only in a later call such as compile.
TEST(Toolchain, FromSdkNamesTheTools) {
  Toolchain t = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(t.compiler, fs::path("/opt/sdk/bin/zurcc"));
  EXPECT_EQ(t.object_tool, fs::path("/opt/sdk/bin/zur-objdump"));
  EXPECT_EQ(t.target, "zur21");
}

TEST(KernelCache, RootComesFromTheEnvironment) {
  struct Case {
    // Listed in order of precedence, with nullopt for an unset variable. ZUR_KERNEL_CACHE is taken
    // as it is, while the others get a subdirectory: with only HOME=/h and TMPDIR=/t the root is
    // /h/.cache/tarnwick/kernels.
    std::optional<std::string> cache, xdg, home, tmp;
    fs::path root;
  };
  const Case cases[] = {
      {"/c/kernels", "/x", "/h", "/t", "/c/kernels"},
      {"", "/x", "/h", "/t", ""},
      {std::nullopt, "/x", "/h", "/t", "/x/tarnwick/kernels"},
      {std::nullopt, std::nullopt, "/h", "/t", "/h/.cache/tarnwick/kernels"},
      {std::nullopt, std::nullopt, std::nullopt, "/t", "/t/tarnwick-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/tarnwick-kernels"},
  };
  for (const Case& c : cases) {
    EnvOverride cache("ZUR_KERNEL_CACHE", c.cache), xdg("XDG_CACHE_HOME", c.xdg), home("HOME", c.home),
        tmp("TMPDIR", c.tmp);
    EXPECT_EQ(kernel_cache_root(), c.root);
  }
}

// The key stream of a fixture with a quoted include, a missing include, an
// angle include, a repeated include and an include cycle, built here by hand.
TEST(KernelCache, EntryNameIsTheDigestOfTheKeyStream) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "src";
  // Of these lines only the two for a.inc add to the expected stream. The missing, angle and
  // unterminated includes leave no trace of their own beyond the text of main.S.
  const std::string main_text =
      "// kernel\n#include \"a.inc\"\n  #  includes \"missing.inc\"\r\n#include <sys.h>\n#include \"a.inc\"\n"
      "#include \"unterminated\n";
  const std::string a_text = "#include \"main.S\"\nroutine x\n";
  write_text(dir / "main.S", main_text);
  write_text(dir / "a.inc", a_text);
  const fs::path sdk = fake_sdk(scratch.path() / "sdk", "exit 0");
  Toolchain t = Toolchain::from_sdk(sdk);
  EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());

  // Rebuilds a tool's part of the key: its canonical path, then size and modification seconds in 8
  // bytes each and nanoseconds in 4, little-endian. The tool's contents are not part of it.
  auto identity = [](const fs::path& tool) {
    const fs::path canonical = fs::canonical(tool);
    struct stat st {};
    EXPECT_EQ(::stat(canonical.c_str(), &st), 0);
    std::string bytes = canonical.native();
    auto le = [&](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(static_cast<std::uint64_t>(st.st_size), 8);
    le(static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
    le(static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
    return bytes;
  };
  using namespace std::string_literals;
  // Each file adds its text and a NUL, and each include found adds its name and a NUL before that.
  // main.S inside a.inc and the second a.inc were already visited, so only their names follow,
  // which also ends the cycle. The s suffix is needed because a plain literal would stop at its
  // first NUL.
  const std::string closure = main_text + "\0"s + "a.inc\0"s + a_text + "\0"s + "main.S\0"s + "a.inc\0"s;
  const std::string head = "tarnwick-kernel-cache-v1\0zur21\0"s + closure;
  const std::string tools = identity(t.compiler) + identity(t.object_tool);

  struct Case {
    std::vector<std::string> defines;
    std::string stream;
  };
  // The options follow in the order given, with -O2 in front unless one of them sets an
  // optimisation level. A plain -O counts as such a level, a single dash does not.
  const Case cases[] = {
      {{"-DX=1", "-DY"}, head + "-O2\0-DX=1\0-DY\0"s + tools},
      {{"-DX=1", "-O3"}, head + "-DX=1\0-O3\0"s + tools},
      {{"-O"}, head + "-O\0"s + tools},
      {{"-"}, head + "-O2\0-\0"s + tools},
  };
  for (const Case& c : cases) {
    auto entry = cached_artifact(t, dir / "main.S", c.defines);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->digest, zur_common::to_hex(zur_common::sha256(c.stream))) << c.defines.back();
    EXPECT_EQ(entry->directory, scratch.path() / "cache" / entry->digest);
    EXPECT_EQ(entry->artifact.archive, entry->directory / "kernel.gp");
    EXPECT_EQ(entry->lock, entry->directory / "kernel.lock");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "cache")) << "naming an entry creates nothing";
}

TEST(KernelCache, KeyFollowsContentsNotPaths) {
  ScratchDir scratch;
  const fs::path sdk = fake_sdk(scratch.path() / "sdk", "exit 0");
  Toolchain t = Toolchain::from_sdk(sdk);
  // Both sources include later.inc, which does not exist yet, so the first digests are taken with
  // an unresolved include.
  for (const char* d : {"one", "two"}) {
    write_text(scratch.path() / d / "k.S", "#include \"shared.inc\"\n#include \"later.inc\"\n");
    write_text(scratch.path() / d / "shared.inc", "routine r\n");
  }
  auto digest = [&](const char* d) { return cached_artifact(t, scratch.path() / d / "k.S", {}).value().digest; };
  const std::string first = digest("one");
  EXPECT_EQ(digest("two"), first) << "equal contents in another directory share the entry";
  // Even an empty file changes the key, because an include that is found adds its name and
  // separators to the stream.
  write_text(scratch.path() / "two" / "later.inc", "");
  EXPECT_NE(digest("two"), first) << "an include that appears changes the key";
  write_text(scratch.path() / "one" / "shared.inc", "routine s\n");
  EXPECT_NE(digest("one"), first) << "a changed include changes the key";

  // Taken again because the key of "two" changed when later.inc appeared.
  const std::string before = digest("two");
  // Only the modification time moves, and the script stays the same. That is enough, since the
  // time is part of the key.
  fs::last_write_time(t.compiler, fs::last_write_time(t.compiler) + std::chrono::seconds(5));
  EXPECT_NE(digest("two"), before) << "touching zurcc moves every compilation";

  auto missing = cached_artifact(t, scratch.path() / "none.S", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ElfError::Kind::Io);
  EXPECT_FALSE(fs::exists(scratch.path() / ".cache"));
}

TEST(Toolchain, PassesTheDocumentedCommandLine) {
  ScratchDir scratch;
  // The script writes down its arguments and then runs the real compiler, so compile still gets a
  // complete artifact.
  const fs::path sdk = fake_sdk(scratch.path() / "sdk", kRecordingZurcc);
  write_text(scratch.path() / "src/k.S", kKernel);
  EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());
  EnvOverride args("ARGS_FILE", (scratch.path() / "args").native());
  Toolchain t = Toolchain::from_sdk(sdk);

  // A shell would expand $m3 and $m2, so finding them intact among the recorded arguments shows
  // that they are passed on literally.
  const std::vector<std::string> defines{"-DWORKER_ARGUMENTS=$m3,$m2", "-DATTENTION_SCALE=0.125"};
  auto artifact = t.compile(scratch.path() / "src/k.S", "k", defines);
  ASSERT_TRUE(artifact) << artifact.error().message();
  // zurcc writes the archive under its own name in a directory of the entry,
  // from which it moves into place once whole.
  const std::string archive_in_entry =
      "\n-o\n" + artifact->archive.parent_path().native() + "/\\.build\\.[0-9]+\\.[0-9]+\\.tmp/kernel\\.gp\n";
  const std::string recorded = read_text(scratch.path() / "args");
  // The part before -o is fixed and compared exactly. The output path after it contains two
  // numbers that vary, so it is matched as a pattern.
  EXPECT_EQ(recorded.substr(0, recorded.find("\n-o\n")),
            "--target\nzur21\n-O2\n-I" + (scratch.path() / "src").native() +
                "\n-DWORKER_ARGUMENTS=$m3,$m2\n-DATTENTION_SCALE=0.125\n" + (scratch.path() / "src/k.S").native());
  EXPECT_THAT(recorded.substr(recorded.find("\n-o\n")), ::testing::MatchesRegex(archive_in_entry));
  EXPECT_TRUE(fs::is_regular_file(artifact->metadata));

  // A bare file name gets no -I, and -O3 replaces -O2.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is restored right after the call and
  // before the assertion, which could leave the test early.
  fs::current_path(scratch.path() / "src");
  // The changed option gives a new key, so zurcc has to run again and overwrites the recorded
  // arguments. A reused entry would leave the old ones in place.
  auto bare = t.compile("k.S", "k", std::vector<std::string>{"-O3"});
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().message();
  const std::string bare_args = read_text(scratch.path() / "args");
  EXPECT_EQ(bare_args.substr(0, bare_args.find("\n-o\n")), "--target\nzur21\n-O3\nk.S");
  EXPECT_THAT(bare_args.substr(bare_args.find("\n-o\n")),
              ::testing::MatchesRegex("\n-o\n" + bare->archive.parent_path().native() +
                                      "/\\.build\\.[0-9]+\\.[0-9]+\\.tmp/kernel\\.gp\n"));
}

TEST(Toolchain, CompilesOneKeyOnceAcrossThreadsAndProcesses) {
  const KernelScratch scratch;
  // The pause makes concurrent compilations of one key overlap if the lock let them.
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc("sleep 0.2")));
  const fs::path source = scratch.path() / "k.S";

  // Sized before the threads start, so each one writes its own slot without a mutex and the vector
  // never reallocates under them.
  std::vector<std::optional<std::expected<KernelArtifact, ElfError>>> results(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread may still be
    // starting.
    threads.emplace_back([&, i] { results[i] = t.compile(source, "threads", std::vector<std::string>{"-DA"}); });
  }
  for (auto& th : threads) th.join();
  for (auto& r : results) ASSERT_TRUE(*r) << (*r).error().message();
  EXPECT_EQ((*results[0])->object, (*results[1])->object);
  // Both threads succeeded with one run, so one compiled and the other took over its result.
  EXPECT_EQ(scratch.runs(), 1u);

  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // Forking comes after the threads are joined, since a child forked beside running threads
    // could inherit a lock that nobody releases. Separate processes share no memory lock, so this
    // part needs one that works between processes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code and leaves with _exit, so it does not run the
    // destructors or exit handlers it shares with the parent.
    if (pid == 0) {
      auto r = t.compile(source, "processes", std::vector<std::string>{"-DB"});
      ::_exit(r ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One run for -DA and one for -DB, whose different option gives it a key of its own.
  EXPECT_EQ(scratch.runs(), 2u);
}

TEST(Toolchain, RebuildsACorruptedObjectAndReusesACompleteEntry) {
  const KernelScratch scratch;
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc()));

  auto first = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(first) << first.error().message();
  // The same call again finds a complete entry, so the count stays at one.
  ASSERT_TRUE(t.compile(scratch.path() / "k.S", "k", {}));
  EXPECT_EQ(scratch.runs(), 1u);

  const std::string whole = read_text(first->object);
  // What an interrupted or unsynced write leaves: the object cut anywhere.
  const std::vector<std::string> damaged{"not an object", whole.substr(0, 100), whole.substr(0, whole.size() / 2),
                                         whole.substr(0, whole.size() - 1)};
  // Counts the first compilation. Each damaged object must add exactly one run, so the four of
  // them end at 5.
  std::size_t runs = 1;
  for (const std::string& bytes : damaged) {
    // Overwrites the object inside the entry while the key stays the same, so only a check of the
    // stored object can notice the damage.
    write_text(first->object, bytes);
    auto again = t.compile(scratch.path() / "k.S", "k", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(scratch.runs(), ++runs) << bytes.size() << " bytes were reused";
    // The rebuild has to restore the same bytes, which also gives the next round an intact entry
    // to damage.
    EXPECT_EQ(read_text(again->object), whole);
    auto summary = again->inspect();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->defined_symbols, std::vector<std::string>{"kernel_entry"});
  }
}

TEST(Toolchain, ReportsToolFailures) {
  ScratchDir scratch;
  write_text(scratch.path() / "k.S", kKernel);
  EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());

  const Toolchain failing = Toolchain::from_sdk(fake_sdk(scratch.path() / "failing", "exit 2"));
  auto failed = failing.compile(scratch.path() / "k.S", "k", {});
  ASSERT_FALSE(failed);
  // A failure while filling an entry has kind Entry and carries its cause in inner. It must be
  // confirmed before inner is read.
  ASSERT_EQ(failed.error().kind, ElfError::Kind::Entry);
  EXPECT_EQ(failed.error().inner->message(), "tool failed: zurcc exited with exit status: 2");
  // The same inputs name the same entry, so this looks at what the failed compile left: the lock
  // file, but neither object nor metadata that a later call could take for a result.
  auto entry = cached_artifact(failing, scratch.path() / "k.S", {});
  EXPECT_TRUE(fs::exists(entry->lock));
  EXPECT_FALSE(fs::exists(entry->artifact.object));
  EXPECT_FALSE(fs::exists(entry->artifact.metadata));

  // In the script $$ is the shell's own process id, so it kills itself. Death by a signal is
  // reported differently from an exit status.
  const Toolchain killed = Toolchain::from_sdk(fake_sdk(scratch.path() / "killed", "kill -9 $$"));
  EXPECT_EQ(killed.compile(scratch.path() / "k.S", "k", {}).error().inner->message(),
            "tool failed: zurcc exited with signal: 9 (SIGKILL)");

  // A compiler whose output is not a ZUR object fails the check of the fresh artifact.
  const Toolchain foreign =
      Toolchain::from_sdk(fake_sdk(scratch.path() / "foreign", "for a; do out=\"$a\"; done\necho archive > \"$out\""));
  // The foreign zurcc writes a line of text to its last argument, the output path, and exits with
  // success. The replaced zur-objdump prints just three letters, too few for an ELF header. The
  // old file is removed first because writing to a symbolic link would change its target.
  fs::remove(scratch.path() / "foreign/bin/zur-objdump");
  write_text(scratch.path() / "foreign/bin/zur-objdump", "#!/bin/sh\nprintf 'ELF'\n");
  // A newly written script has no execute permission, and without it the tool could not be
  // started.
  fs::permissions(scratch.path() / "foreign/bin/zur-objdump", fs::perms::owner_all);
  EXPECT_EQ(foreign.compile(scratch.path() / "k.S", "k", {}).error().inner->message(),
            "link error: kernel object is not little-endian ELF32");

  const Toolchain absent = Toolchain::from_sdk(scratch.path() / "nowhere");
  auto missing = absent.compile(scratch.path() / "k.S", "k", {});
  ASSERT_FALSE(missing);
  // A missing SDK has kind Io rather than Entry, the same kind that cached_artifact gives for a
  // missing source.
  EXPECT_EQ(missing.error().kind, ElfError::Kind::Io);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("I/O error: No such file or directory"));
}

}  // namespace
}  // namespace zur_elf::toolchain_test
