/*
 * Saves a plan-search state to disk as JSON, loads it back, and checks what survives the round
 * trip and what is refused. Tests start from one fully populated state and mostly save it through
 * a helper that feeds the state its own fields, so that the refresh done by a save changes
 * nothing. From there they vary one thing at a time: the save path, the owner of the directory,
 * the room on the file system, or the written text. Loading takes the path and the context string
 * the state was made with, and a different context is refused. Some tests change the working
 * directory or need root, and one runs its body in a child process.
 */
#include "zur-codegen/package/local/checkpoint/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <variant>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_search_test_support.hpp"
#include "plan_generator.hpp"
#include "zur-codegen/mid/layout/format_json.hpp"
#include "zur-codegen/package/local/checkpoint/context_string.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-common/testing/scratch.hpp"

namespace package_checkpoint_test {

namespace {

namespace fs = std::filesystem;
namespace json = zur_common::json;
using namespace zur_codegen;
using package::PackageBuildError;
using package::local::checkpoint::context_string;
using package::local::checkpoint::State;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// Steps past `index` newlines, then cuts up to the next one. On a last line without a newline the
// second find gives npos, and substr clamps the huge count to the end of the text. The text must
// hold at least `index` newlines, since npos + 1 wraps to 0 and the scan would begin again at the
// first line.
std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// A state with something in every field.
State full_state() {
  plan_generator::PlanGenerator plans(7);
  // The context has the three-line shape that context_string produces, but the tests treat it as
  // opaque text: it does not describe this graph or the mapping passed beside it.
  State state = State::create("graph\nconfig\nNone", std::vector<std::uint16_t>{1, 0, 2});
  state.recipe.plans[graph::OperationId{3}] = plans.plan();
  state.recipe.packing_rows = 64;
  state.alternatives[graph::OperationId{3}] = {plans.plan(), plans.plan()};
  // The keys 3 and 17 are chosen for their order: as numbers 3 comes first, as text "17" would.
  // The round-trip test checks which of them is written first.
  state.alternatives[graph::OperationId{17}] = {plans.plan()};
  state.inputs[graph::ValueId{0}] = baseline_smoke::f16_format(mid::layout::Layout::amp_left(64, 64));
  mid::baseline::Recipe visited;
  visited.early_casts.insert(graph::OperationId{4});
  // The second entry is the recipe as filled in above, so this line has to come after the edits to
  // state.recipe.
  state.visited = {visited, state.recipe};
  state.mapping_checked = true;
  state.attempts = 12;
  return state;
}

// Saves `state` as it stands (the baseline and working configuration hand back its own fields).
std::expected<void, PackageBuildError> save_as_is(State& state, const fs::path& path) {
  // State::save replaces the recipe, alternatives and inputs of the state with those of the
  // baseline and the working configuration. Handing back the state's own values makes that
  // replacement a no-op, so callers can compare the file with the state they passed.
  mid::PipelineConfig build(64);
  // Setting this path is what turns the save on; with no path State::save succeeds without
  // writing.
  build.save_search_state = path;
  mid::PipelineConfig working(64);
  working.inputs = state.inputs;
  const mid::baseline::Baseline baseline{.program = {}, .recipe = state.recipe, .alternatives = state.alternatives};
  return State::save(state, build, baseline, working);
}

// A successful save gives false, and the short circuit keeps error() from being called on a result
// that holds no error.
bool is_io(const std::expected<void, PackageBuildError>& result) {
  return !result && std::holds_alternative<PackageBuildError::Io>(result.error().value);
}

TEST(SearchCheckpoint, ContextStringNeutralisesOnlyTheResumableSettings) {
  const baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
  mid::PipelineConfig plain(1472);
  mid::PipelineConfig resumable = plain;
  // These five settings differ from `plain` but must not reach the context, so that a search can
  // be resumed with other step counts, paths or diagnostics. The expected text below shows the
  // first three written as 0, None and None, whatever they were set to.
  resumable.optimization_steps = 3;
  resumable.load_search_state = "a/state.json";
  resumable.save_search_state = "b/state.json";
  resumable.memory_profile_directory = "profiles";
  resumable.exchange_diagnostics = true;

  // The context has one line each for the graph, the configuration and the mapping, in that order,
  // which is what the indices 0, 1 and 2 below rely on.
  const std::string context = context_string(workload.graph, plain, std::nullopt);
  EXPECT_EQ(context, context_string(workload.graph, resumable, std::nullopt));
  EXPECT_EQ(line_of(context, 0), zur_common::debug_string(workload.graph));
  EXPECT_TRUE(line_of(context, 1).starts_with(
      "PipelineConfig { tile_count: 1472, optimization_steps: 0, load_search_state: None, save_search_state: None, "
      "capacity_baseline: false,"))
      << line_of(context, 1);
  EXPECT_EQ(line_of(context, 2), "None");
  EXPECT_EQ(line_of(context_string(workload.graph, plain, std::vector<std::uint16_t>{0, 1, 2}), 2), "Some([0, 1, 2])");

  // Any other setting, the graph or the mapping makes another context.
  mid::PipelineConfig budget = plain;
  // The counterpart of the five neutralised settings: a budget of 4096 has to show in the context,
  // or a checkpoint could be resumed under a configuration it was not made for.
  budget.exchange_table_budget_bytes = 4096;
  EXPECT_NE(context, context_string(workload.graph, budget, std::nullopt));
  EXPECT_NE(context, context_string(baseline_smoke::gemm_smoke(64).graph, plain, std::nullopt));
  // An empty mapping is not an absent one: the optional holds a vector here, so the context must
  // differ from the one made with nullopt.
  EXPECT_NE(context, context_string(workload.graph, plain, std::vector<std::uint16_t>{}));
}

TEST(SearchCheckpoint, SavesCompactJsonThatLoadsBackAndRewritesIdentically) {
  ScratchDir dir;
  // Neither `out` nor `deeper` exists yet, so the save has to create both levels before it can
  // write the file.
  const fs::path path = dir.path() / "out/deeper/state.json";
  State state = full_state();
  ASSERT_TRUE(save_as_is(state, path).has_value());
  const std::string text = read_text(path);

  const auto parsed = zur_common::testing::JsonValue::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.members()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their presence. The order matters
  // because a checkpoint may also be read as a plain array of the nine values.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "context", "recipe", "alternatives", "inputs", "visited",
                                            "mapping", "mapping_checked", "attempts"}));
  EXPECT_EQ(text, parsed.dump());  // compact: no blanks, no trailing newline
  // In the raw literal \n is a backslash and an n, which is how JSON escapes the line breaks of
  // the context.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"context":"graph\nconfig\nNone","recipe":{)")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with(R"("mapping":[1,0,2],"mapping_checked":true,"attempts":12})"));
  // The state has alternatives for 3 and 17; finding "3" first shows that the members are written
  // in numeric order, not in text order.
  EXPECT_EQ(parsed["alternatives"].members().at(0).first, "3");

  auto loaded = State::load(path, state.context);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, state);
  // The loaded state is saved over the existing file, so this covers replacing a checkpoint as
  // well as writing the same bytes from a state that came from disk.
  ASSERT_TRUE(save_as_is(*loaded, path).has_value());
  EXPECT_EQ(read_text(path), text);
  // Nothing but the checkpoint is left in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(SearchCheckpoint, SaveRefreshesTheRecordFromTheBaselineAndWorkingInputs) {
  ScratchDir dir;
  State state = full_state();
  mid::PipelineConfig build(64);
  build.save_search_state = dir.path() / "state.json";
  mid::PipelineConfig working(64);
  // The state already has an input under 0. Putting this one under 5 lets the comparison below
  // tell replacement from merging: a merged map would hold both keys.
  working.inputs[graph::ValueId{5}] = baseline_smoke::f16_format(mid::layout::Layout::amp_left(64, 64));
  mid::baseline::Baseline baseline{.program = {}, .recipe = {}, .alternatives = {}};
  // A value other than the default makes the baseline's recipe distinguishable from an empty one
  // when it is compared with the state.
  baseline.recipe.parallel_reductions = 3;
  ASSERT_TRUE(State::save(state, build, baseline, working).has_value());
  EXPECT_EQ(state.recipe, baseline.recipe);
  // The baseline has no alternatives, so the entries for 3 and 17 must be dropped rather than kept
  // from the earlier state.
  EXPECT_TRUE(state.alternatives.empty());
  EXPECT_EQ(state.inputs, working.inputs);
  // The attempts come from neither the baseline nor the working configuration, so the refresh
  // leaves them at 12.
  EXPECT_EQ(state.attempts, 12u);
  // The file must hold the refreshed record, which means the state is updated before it is
  // written, not after.
  EXPECT_EQ(State::load(*build.save_search_state, state.context).value(), state);
}

// Another user, sharing a sticky scratch directory S with the runner, plants
// links to the runner's private file at the names a save's temporary file
// could be given: one named after the save path and the process, and those
// the program's atomic writer would take for a process and a count. The save
// writes none of them; the private file stays as it was.
TEST(SearchCheckpoint, NamesPlantedBesideTheSaveAreNeverWrittenThrough) {
  ScratchDir dir;
  const fs::path shared = dir.path() / "S";
  fs::create_directories(shared);
  // This gives mode 01777, as on a shared temporary directory: anyone may add names, but the
  // sticky bit stops users from removing or renaming what others own.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path important = dir.path() / "home" / "important";
  write_text(important, "private");
  fs::permissions(important, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pid = std::to_string(::getpid());
  std::vector<fs::path> planted{shared / ("state.tmp-" + pid)};
  // For the process's own id this covers counts 0 to 255, such as .state.json.<pid>.0.tmp, so a
  // temporary name built from the process and a small count would meet a planted link.
  for (int n = 0; n < 256; ++n) planted.push_back(shared / (".state.json." + pid + "." + std::to_string(n) + ".tmp"));
  for (const fs::path& link : planted) {
    fs::create_symlink(important, link);
    // Giving the links to user 65534 takes root; otherwise they stay the runner's own and the test
    // still runs. lchown acts on the link itself, where chown would follow it and change the owner
    // of the private file.
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
  }

  State state = full_state();
  const fs::path path = shared / "state.json";
  const auto saved = save_as_is(state, path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(read_text(important), "private");
  EXPECT_EQ(State::load(path, state.context).value(), state);
  // Checking the links too catches a save that replaces or removes one of them while leaving the
  // private file intact.
  for (const fs::path& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << link;
}

// A save whose directory another user controls is refused with that
// directory's name, before the directory holding the checkpoint is made in it;
// a link planted there is not followed.
TEST(SearchCheckpoint, ADirectoryAnotherUserControlsIsNotSavedInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving directories to other users needs a root test process";
  ScratchDir dir;
  const fs::path shared = dir.path() / "S";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path theirs = shared / "ref";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // Unlike S, this directory is 0777 without the sticky bit, which is the condition the expected
  // message names.
  fs::permissions(theirs, fs::perms(0777));
  const fs::path important = dir.path() / "home" / "important";
  write_text(important, "private");
  fs::create_symlink(important, theirs / "state.json");
  // The link gets the directory's owner, so that it looks planted by that user; lchown leaves the
  // owner of the private file alone.
  ASSERT_EQ(::lchown((theirs / "state.json").c_str(), 65534, 65534), 0);
  const std::string reason = "directory " + theirs.string() +
                             " is world-writable without the sticky bit: any user may replace what is in it";

  State state = full_state();
  const auto into = save_as_is(state, theirs / "state.json");
  ASSERT_FALSE(into.has_value());
  EXPECT_EQ(into.error().message(), "I/O error: create " + theirs.string() + ": " + reason);
  // One level deeper, the message names two directories: `deeper` as the one to be created, and
  // its existing parent as the reason for the refusal.
  const auto below = save_as_is(state, theirs / "deeper" / "state.json");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message(), "I/O error: create " + (theirs / "deeper").string() + ": " + reason);
  // The check has to come before the directory is made, so a refused save leaves no new directory
  // behind.
  EXPECT_FALSE(fs::exists(theirs / "deeper"));
  EXPECT_EQ(read_text(important), "private");
}

TEST(SearchCheckpoint, BareFileNameSavesInTheWorkingDirectoryWithoutMakingDirectories) {
  ScratchDir dir;
  // The working directory belongs to the whole process. It is restored right after the save and
  // before the assertions, since a failing ASSERT returns at once and would leave later tests in a
  // scratch directory about to be removed.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  State state = full_state();
  // A bare file name has an empty parent path, so there is no directory to create.
  const auto saved = save_as_is(state, "state.json");
  fs::current_path(previous);
  ASSERT_TRUE(saved.has_value());
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename(), "state.json");
  EXPECT_TRUE(fs::is_regular_file(entries[0]));
}

TEST(SearchCheckpoint, WithoutSavePathNothingIsWrittenOrChanged) {
  ScratchDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  State state = full_state();
  const State before = state;
  mid::PipelineConfig build(64);
  // This empty baseline differs from the full state, so a refresh carried out in spite of the
  // missing path would show up in the comparison with `before`.
  const mid::baseline::Baseline baseline{.program = {}, .recipe = {}, .alternatives = {}};
  const auto saved = State::save(state, build, baseline, build);
  fs::current_path(previous);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(state, before);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SearchCheckpoint, FailedSavesKeepThePreviousCheckpointAndLeaveNoTemporaryFile) {
  ScratchDir dir;
  const fs::path path = dir.path() / "state.json";
  State state = full_state();
  ASSERT_TRUE(save_as_is(state, path).has_value());
  const std::string previous = read_text(path);

  // A checkpoint is read back: a FIFO at the save path is refused and stays.
  state.attempts = 99;
  const fs::path fifo = dir.path() / "state.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(is_io(save_as_is(state, fifo)));
  EXPECT_TRUE(fs::is_fifo(fifo));
  // The attempts were raised to 99 after the first save, so a write that reached the earlier
  // checkpoint would change its text.
  EXPECT_EQ(read_text(path), previous);

  // A non-empty directory at the save path: the rename fails and the temporary file goes.
  const fs::path blocked = dir.path() / "blocked.json";
  write_text(blocked / "occupied", "x");
  EXPECT_TRUE(is_io(save_as_is(state, blocked)));
  // The complete listing is compared, so a leftover temporary file would fail the test whatever
  // its name is.
  EXPECT_EQ(zur_common::testing::directory_entries(dir.path()),
            (std::vector<std::string>{"blocked.json", "state.fifo", "state.json"}));
  EXPECT_TRUE(fs::is_directory(blocked));

  // A parent that cannot be a directory.
  EXPECT_TRUE(is_io(save_as_is(state, path / "inner.json")));
}

// A save that meets a full file system names the checkpoint's path, and the
// previous checkpoint stays. The child process fills a small file system of
// its own mount namespace; where it may not mount, a file-size limit stands in.
TEST(SearchCheckpoint, AFullFileSystemIsNamedWithThePath) {
  // In this style the child runs the test binary afresh up to the statement below instead of
  // continuing from a bare fork, which matters if the parent has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed check sets its own bit in the exit code, and 0 means that all held: a second save
  // that succeeded and changed the file would exit with 2 + 8 = 10. Mounts are made private before
  // the tmpfs is mounted, so that it does not spread to the parent's namespace. _Exit runs no
  // destructors, hence the unmounting and removal by hand.
  EXPECT_EXIT(
      {
        ScratchDir scratch;
        const fs::path small = scratch.path() / "small";
        fs::create_directories(small);
        const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0;
        const fs::path path = small / "state.json";
        State state = full_state();
        int findings = save_as_is(state, path) ? 0 : 1;
        const std::string previous = read_text(path);
        int error = ENOSPC;
        if (mounted) {
          const int filler = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          const std::vector<char> block(4096, 'x');
          // Writes blocks until one fails. At most sixteen blocks of 4096 bytes fit in 64k, and
          // the first checkpoint already takes some of that room, so the loop ends soon.
          while (::write(filler, block.data(), block.size()) > 0) {
          }
          ::close(filler);
        } else {
          // By default SIGXFSZ kills a process that writes past its file-size limit. Ignoring it
          // makes the write fail with EFBIG instead, which the save can then report.
          std::signal(SIGXFSZ, SIG_IGN);
          rlimit limit{};
          // Sixteen bytes are fewer than a checkpoint's opening keys take, so the next save must
          // fail. The limit is set after the first save, which has to succeed, and it ends with
          // the child.
          limit.rlim_cur = limit.rlim_max = 16;
          ::setrlimit(RLIMIT_FSIZE, &limit);
          error = EFBIG;
        }
        state.attempts = 99;
        const auto saved = save_as_is(state, path);
        if (saved) findings |= 2;
        if (!saved && saved.error().message() != "I/O error: write " + path.string() + ": " + std::strerror(error)) {
          findings |= 4;
        }
        if (read_text(path) != previous) findings |= 8;
        ::umount(small.c_str());
        std::error_code ignored;
        fs::remove_all(scratch.path(), ignored);
        std::_Exit(findings);
      },
      ::testing::ExitedWithCode(0), "");
}

// The written form of `full_state` with one edit, and what loading it gives.
struct ReadCase {
  std::string name;
  // Receives the whole written text and returns what is put in the file, so a case can change,
  // extend or replace it.
  std::function<std::string(std::string)> edit;
  std::string expected;  // "ok", or a text the error message contains
};

// Changes the first occurrence and no later one. If `from` is missing, the test is marked as
// failed and the text comes back unchanged, so a pattern that no longer matches the written form
// cannot go unnoticed.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SearchCheckpoint, ReadingRules) {
  ScratchDir dir;
  State state = full_state();
  const fs::path written = dir.path() / "written.json";
  ASSERT_TRUE(save_as_is(state, written).has_value());
  const std::string text = read_text(written);
  const std::string format_text = json::write_document(state.inputs.begin()->second);
  // Drops the keys and keeps the values in written order, which turns the object into a positional
  // array. The argument is ignored because the captured `text` is the same string that each edit
  // is given.
  const auto values_as_array = [&](std::string) {
    const auto parsed = zur_common::testing::JsonValue::parse(text);
    zur_common::testing::JsonValue array = zur_common::testing::JsonValue::array();
    for (const auto& [key, value] : parsed.members()) array.push_back(value);
    return array.dump();
  };
  const std::vector<ReadCase> cases = {
      {"as written", [](std::string t) { return t; }, "ok"},
      {"extra keys are skipped", [](std::string t) { return "{\"comment\":[1,{\"a\":2}]," + t.substr(1); }, "ok"},
      {"trailing white space", [](std::string t) { return t + " \t\r\n"; }, "ok"},
      {"the nine values as an array", values_as_array, "ok"},
      {"no attempts", [](std::string t) { return replace_once(t, ",\"attempts\":12", ""); },
       "missing field `attempts`"},
      {"repeated top-level key", [](std::string t) { return replace_once(t, "{\"version\":1,", "{\"version\":1,\"version\":1,"); },
       "duplicate field `version`"},
      {"trailing text", [](std::string t) { return t + " x"; }, "line 1 column"},
      {"member name +3", [](std::string t) { return replace_once(t, "\"alternatives\":{\"3\"", "\"alternatives\":{\"+3\""); },
       "invalid search state"},
      {"member name blank 3", [](std::string t) { return replace_once(t, "\"inputs\":{\"0\"", "\"inputs\":{\" 0\""); },
       "invalid search state"},
      {"member name x", [](std::string t) { return replace_once(t, "\"alternatives\":{\"3\"", "\"alternatives\":{\"x\""); },
       "invalid search state"},
      {"ill-typed attempts", [](std::string t) { return replace_once(t, "\"attempts\":12", "\"attempts\":-1"); },
       "invalid search state"},
  };
  for (const ReadCase& c : cases) {
    const fs::path path = dir.path() / "case.json";
    write_text(path, c.edit(text));
    auto loaded = State::load(path, state.context);
    if (c.expected == "ok") {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message();
      EXPECT_EQ(*loaded, state) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.name;
    const std::string message = loaded.error().message();
    // Whatever the cause, the message starts with the path of the file; the reason specific to the
    // case is looked for separately below.
    EXPECT_TRUE(message.starts_with("invalid package build: invalid search state " + path.native() + ": "))
        << c.name << ": " << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
  }

  // No "mapping" reads as absent.
  write_text(dir.path() / "unmapped.json", replace_once(text, "\"mapping\":[1,0,2],", ""));
  // The mapping is optional, in contrast to `attempts`, whose absence is an error in the cases
  // above.
  auto unmapped = State::load(dir.path() / "unmapped.json", state.context);
  ASSERT_TRUE(unmapped.has_value()) << unmapped.error().message();
  EXPECT_EQ(unmapped->mapping, std::nullopt);

  // A repeated member name keeps the later value.
  const mid::layout::TensorFormat other =
      baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, 64));
  // The other format goes in front of the written one under the same name, so the written one,
  // being later, must be kept.
  write_text(dir.path() / "twice.json",
             replace_once(text, "\"inputs\":{\"0\":", "\"inputs\":{\"0\":" + json::write_document(other) + ",\"0\":"));
  auto kept = State::load(dir.path() / "twice.json", state.context);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->inputs.at(graph::ValueId{0}), state.inputs.at(graph::ValueId{0}));
  // The same pair in the opposite order: now the other format comes last and must win. Together
  // the two cases show that position decides, not the content of the formats.
  write_text(dir.path() / "later.json",
             replace_once(text, "\"inputs\":{\"0\":" + format_text, "\"inputs\":{\"0\":" + format_text + ",\"0\":" +
                                                                        json::write_document(other)));
  EXPECT_EQ(State::load(dir.path() / "later.json", state.context).value().inputs.at(graph::ValueId{0}), other);
}

TEST(SearchCheckpoint, RefusesAnotherVersionOrContextAndAnUnreadableFile) {
  ScratchDir dir;
  State state = full_state();
  const fs::path path = dir.path() / "state.json";
  ASSERT_TRUE(save_as_is(state, path).has_value());
  const std::string mismatch = "invalid package build: search state does not match this graph/configuration or schema";

  // One added space is enough for a refusal: the context has to match exactly.
  auto other_context = State::load(path, state.context + " ");
  ASSERT_FALSE(other_context.has_value());
  EXPECT_EQ(other_context.error().message(), mismatch);

  // The context still matches here, so the version alone causes the refusal, with the same message
  // as for a foreign context.
  write_text(path, replace_once(read_text(path), "{\"version\":1,", "{\"version\":2,"));
  auto other_version = State::load(path, state.context);
  ASSERT_FALSE(other_version.has_value());
  EXPECT_EQ(other_version.error().message(), mismatch);

  auto missing = State::load(dir.path() / "absent.json", state.context);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Io>(missing.error().value));
}

TEST(SearchCheckpoint, LogsLoadsAndSaves) {
  ScratchDir dir;
  const fs::path path = dir.path() / "state.json";
  State state = full_state();
  // A failing ASSERT inside the lambda returns from the lambda alone; the test goes on to the
  // checks on the events collected so far.
  const auto events = package_search_test::events_of([&] {
    ASSERT_TRUE(save_as_is(state, path).has_value());
    ASSERT_TRUE(State::load(path, state.context).has_value());
  });
  const auto saved = package_search_test::with_message(events, "saved mid-plan search state");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["level"], "INFO");
  EXPECT_EQ(saved[0]["fields"]["path"], zur_common::debug_string(path));
  EXPECT_EQ(saved[0]["fields"]["attempts"], "12");
  // The logged size is compared with the file on disk. Like the attempts, it is recorded as text,
  // hence the conversion.
  EXPECT_EQ(saved[0]["fields"]["bytes"], std::to_string(read_text(path).size()));
  const auto loaded = package_search_test::with_message(events, "loaded mid-plan search state");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["fields"]["path"], zur_common::debug_string(path));
  EXPECT_EQ(loaded[0]["fields"]["attempts"], "12");
}

}  // namespace

}  // namespace package_checkpoint_test
