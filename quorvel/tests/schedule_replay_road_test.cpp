/*
 * Runs the program's schedule replay against snapshots written to the scratch directory, with
 * stubs standing in for the build and execute steps. The stubs go into rt::replay_steps() before
 * the first run, because the runs call through it. One test records what each step receives and
 * compares the whole call list; the other gives the program files it must refuse and checks exit
 * status 1 and the error text.
 */
#include "quorvel/schedule_replay_road.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/schedule_snapshot_file.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;
namespace exchange = zur_codegen::exchange;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScheduleReplayRoad : public rt::RoadTest {
 protected:
  // The schema is a parameter so that the same well-formed file can be written with a version the
  // program accepts or refuses.
  std::filesystem::path save_schedule(std::uint32_t schema) {
    exchange::ExchangeScheduleSnapshot snapshot;
    snapshot.schema_version = schema;
    snapshot.tile_count = 64;
    // The entry's own phase number is 4 while replay() asks for 0, its position in the list. If
    // the number were passed on instead of the requested value, the recorded call would show
    // phase=4.
    snapshot.phases.push_back(exchange::ExchangeScheduleProblem{.phase = 4, .transfers = {}});
    const auto path = scratch() / "schedule.json";
    EXPECT_TRUE(quorvel::write_schedule_snapshot(path, snapshot));
    return path;
  }

  std::vector<std::string> replay(const std::filesystem::path& schedule, std::vector<std::string> options) {
    std::vector<std::string> args = {"--replay-exchange-schedule", schedule.string(), "--exchange-replay-phase", "0"};
    args.insert(args.end(), options.begin(), options.end());
    return with_device(args);
  }
};

TEST_F(ScheduleReplayRoad, ReplaysThePhaseWithTheTransferWindowAndStreams) {
  std::vector<std::string> calls;
  // The stub turns the parsed options into text. An absent limit or stream setting becomes "none",
  // so leaving an option out cannot be confused with passing zero. An empty package is enough to
  // return, since execution is stubbed too.
  rt::replay_steps().build_replay = [&](const exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t phase,
                                        const quorvel::exchange_stress::ReplayTransferWindow& window,
                                        const std::optional<quorvel::exchange_stress::ReplayStreams>& streams,
                                        const zur_elf::Toolchain& toolchain, const std::filesystem::path&)
      -> std::expected<quorvel::exchange_stress::PhaseReplayPackage, zur_common::Error> {
    calls.push_back(
        fmt::format("build phases={} phase={} first={} limit={} streams={} compiler={}", snapshot.phases.size(), phase,
                    window.first, window.limit ? std::to_string(*window.limit) : "none",
                    streams ? fmt::format("{}{}", streams->words, streams->balanced ? " balanced" : "") : "none",
                    toolchain.compiler.string()));
    return quorvel::exchange_stress::PhaseReplayPackage{};
  };
  // Only the bootloader's file name is recorded, which keeps the expected text independent of its
  // directory.
  rt::replay_steps().execute_replay = [&](const quorvel::Arguments&, const auto&,
                                          const quorvel::StartupValues& values, std::ostream&,
                                          std::ostream&) -> std::expected<void, zur_common::Error> {
    calls.push_back("execute " + values.bootloader.filename().string());
    return {};
  };
  // Schema 3 is the supported version, as the refusal message in the next test spells out.
  const auto schedule = save_schedule(3);
  const auto compiler = (rt::sdk_path() / "bin/zurcc").string();

  auto plain = run(replay(schedule, {}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  // All the replay options at once: first transfer 2, limit 5 and 16 balanced words must arrive as
  // "first=2 limit=5 streams=16 balanced".
  auto windowed = run(replay(schedule, {"--exchange-replay-first-transfer", "2", "--exchange-replay-transfer-limit",
                                        "5", "--exchange-stream-words", "16", "--exchange-replay-balance-streams"}));
  EXPECT_EQ(windowed.status, 0) << windowed.err;
  // Stream words without the balance flag must give streams that are present but not balanced,
  // recorded as "streams=8".
  auto unbalanced = run(replay(schedule, {"--exchange-stream-words", "8"}));
  EXPECT_EQ(unbalanced.status, 0) << unbalanced.err;
  // The comparison is exact and ordered: three runs give six entries, a build before each execute,
  // so a skipped, repeated or swapped step fails here.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "build phases=1 phase=0 first=0 limit=none streams=none compiler=" + compiler,
                       "execute tile_bootloader_cc_zur21.elf",
                       "build phases=1 phase=0 first=2 limit=5 streams=16 balanced compiler=" + compiler,
                       "execute tile_bootloader_cc_zur21.elf",
                       "build phases=1 phase=0 first=0 limit=none streams=8 compiler=" + compiler,
                       "execute tile_bootloader_cc_zur21.elf",
                   }));
}

TEST_F(ScheduleReplayRoad, RefusesUnreadableFilesAndOtherSchemas) {
  rt::replay_steps().build_replay =
      [](const auto&, auto, const auto&, const auto&, const auto&,
         const auto&) -> std::expected<quorvel::exchange_stress::PhaseReplayPackage, zur_common::Error> {
    // ADD_FAILURE records the failure without returning, which a lambda with a return value needs;
    // the fatal FAIL would not compile here.
    ADD_FAILURE() << "nothing is built from a refused file";
    return quorvel::exchange_stress::PhaseReplayPackage{};
  };
  // This file is intact and differs only in its version, so the refusal must come from the schema
  // check and name both numbers.
  auto older = run(replay(save_schedule(2), {}));
  EXPECT_EQ(older.status, 1);
  EXPECT_EQ(older.err, "Error: exchange schedule schema 2 does not match supported schema 3\n");

  // Nothing creates this path, so the failure belongs to the "open" step and carries the system's
  // own reason.
  const auto missing = scratch() / "missing.json";
  auto unopened = run(replay(missing, {}));
  EXPECT_EQ(unopened.status, 1);
  EXPECT_EQ(unopened.err, "Error: open " + missing.string() + "\n\nCaused by:\n    No such file or directory\n");

  const auto broken = scratch() / "broken.json";
  // The closing brace is left out. The file opens but does not parse, so the message says "read"
  // instead of "open", and only its beginning is compared because the cause is the parser's
  // wording.
  zur_common::testing::write_text(broken, "{\"schema_version\": 3");
  auto unread = run(replay(broken, {}));
  EXPECT_EQ(unread.status, 1);
  EXPECT_THAT(unread.err, StartsWith("Error: read " + broken.string() + "\n\nCaused by:\n    "));

  // A FIFO nobody writes would otherwise hold the run for good.
  const auto fifo = scratch() / "schedule.fifo";
  // This has to be fatal: without the FIFO the run would merely repeat the missing file case
  // above.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto unwritten = run(replay(fifo, {}));
  EXPECT_EQ(unwritten.status, 1);
  EXPECT_THAT(unwritten.err, StartsWith("Error: read " + fifo.string() + "\n\nCaused by:\n    "));
  EXPECT_THAT(unwritten.err, HasSubstr("no process is writing the FIFO"));
}

}  // namespace
