// The memory rules of the plan search's builds: a build's growth is one
// figure, a second build runs beside one only when half the room holds
// both, one runs when what the limits on the process leave holds it (under
// an address-space or data limit with what the heaps hold unused, which the
// build reuses), and otherwise the search ends out of memory, naming the
// tighter limit, before it starts the build. The tile-mapping
// attempt starts beside the incumbent's validation only when half the room
// holds both: what the incumbent's growth until placed foretells it still
// takes, and the attempt's own foreseen growth.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/package/local/build_room.hpp"
#include "zur-common/process_memory.hpp"

namespace package_build_room_test {

namespace {

using zur_codegen::package::local::attempt_fits_beside_incumbent;
using zur_codegen::package::local::build_growth;
using zur_codegen::package::local::builds_at_once;
using zur_codegen::package::local::kValidationGrowthPerPlacedGrowth;
using zur_common::LimitRoom;
using zur_common::ProcessMemory;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

ProcessMemory memory(std::optional<std::uint64_t> host, std::optional<std::uint64_t> cgroup,
                     std::optional<LimitRoom> limit = std::nullopt) {
  return ProcessMemory{.resident = 2 * kGiB,
                       .peak_resident = 3 * kGiB,
                       .host_available = host,
                       .cgroup_room = cgroup,
                       .limit_room = limit};
}

TEST(BuildRoom, BuildsAtOnceFollowTheGrowthMeasuredAndTheRoomLeft) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> growth;
    ProcessMemory now;
    std::size_t threads;
    // The builds at once, or the error's text.
    std::optional<std::size_t> builds;
    std::string error;
  };
  const LimitRoom address_space{.bytes = 512 * kMiB, .limit = 6 * kGiB, .limit_name = "address-space"};
  // A build's heap freed and kept mapped: 299 MiB mapped under 404 MiB, 167
  // MiB of it resident, the rest the heaps' free blocks and reservations.
  const LimitRoom freed_reservations{
      .bytes = 105 * kMiB, .limit = 404 * kMiB, .limit_name = "address-space", .heap_spare = 132 * kMiB};
  const LimitRoom freed_data{.bytes = 20 * kMiB, .limit = 512 * kMiB, .limit_name = "data", .heap_spare = 200 * kMiB};
  const std::vector<Case> cases = {
      {"two fit in half the host's memory", kGiB, memory(16 * kGiB, std::nullopt), 8, 2, ""},
      {"two fit in half the cgroup's room", kGiB, memory(16 * kGiB, 4 * kGiB), 8, 2, ""},
      {"one fits the cgroup's room, two do not fit its half", kGiB, memory(16 * kGiB, 4 * kGiB - 1), 8, 1, ""},
      {"one fits the cgroup's room exactly", kGiB, memory(16 * kGiB, kGiB), 8, 1, ""},
      {"one thread runs one", kGiB, memory(16 * kGiB, std::nullopt), 1, 1, ""},
      {"nothing measured runs one", std::nullopt, memory(16 * kGiB, 100 * kMiB), 8, 1, ""},
      {"the host's memory alone refuses nothing", 2 * kGiB, memory(kGiB, std::nullopt), 8, 1, ""},
      {"none fits the cgroup's room", kGiB, memory(16 * kGiB, 700 * kMiB + 12345), 8, std::nullopt,
       "invalid package build: out of memory: a build of the plan search grows the process by about 1024 MiB, "
       "but 700 MiB are left under the memory cgroup's limit"},
      {"none fits under the address-space limit", kGiB + 1, memory(16 * kGiB, std::nullopt, address_space), 8,
       std::nullopt,
       "invalid package build: out of memory: a build of the plan search grows the process by about 1025 MiB, "
       "but 512 MiB are left under the process's address-space limit of 6144 MiB"},
      {"freed heap under the address-space limit holds the next build", 128 * kMiB,
       memory(16 * kGiB, std::nullopt, freed_reservations), 8, 1, ""},
      {"freed heap under the data limit holds the next build", 200 * kMiB, memory(16 * kGiB, std::nullopt, freed_data),
       8, 1, ""},
      {"freed heap is counted as left when even it falls short", 300 * kMiB,
       memory(16 * kGiB, std::nullopt, freed_reservations), 8, std::nullopt,
       "invalid package build: out of memory: a build of the plan search grows the process by about 300 MiB, "
       "but 237 MiB are left under the process's address-space limit of 404 MiB"},
      {"the tighter limit is named", kGiB, memory(16 * kGiB, 900 * kMiB, address_space), 8, std::nullopt,
       "invalid package build: out of memory: a build of the plan search grows the process by about 1024 MiB, "
       "but 512 MiB are left under the process's address-space limit of 6144 MiB"},
  };
  for (const Case& c : cases) {
    const auto at_once = builds_at_once(c.growth, c.now, c.threads);
    if (c.builds) {
      ASSERT_TRUE(at_once.has_value()) << c.name << ": " << at_once.error().message();
      EXPECT_EQ(*at_once, *c.builds) << c.name;
    } else {
      ASSERT_FALSE(at_once.has_value()) << c.name;
      EXPECT_EQ(at_once.error().message(), c.error) << c.name;
    }
  }
}

// Work that stays under a peak reached before it leaves no figure of its
// own beyond what it still holds; counting that older peak would narrow
// every later wave to one.
TEST(BuildRoom, AGrowthIsToThePeakWhenTheWindowSetItAndOtherwiseToWhatIsHeld) {
  struct Case {
    std::string name;
    ProcessMemory before;
    ProcessMemory after;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"the peak rose", {.resident = 100, .peak_resident = 500}, {.resident = 50, .peak_resident = 700}, 600},
      {"the peak rose less than what is held", {.resident = 100, .peak_resident = 500},
       {.resident = 650, .peak_resident = 650}, 550},
      {"under an earlier peak", {.resident = 100, .peak_resident = 900}, {.resident = 50, .peak_resident = 900}, 0},
      {"under an earlier peak, still holding", {.resident = 100, .peak_resident = 900},
       {.resident = 400, .peak_resident = 900}, 300},
      {"no peak known before", {.resident = 100}, {.resident = 50, .peak_resident = 700}, 600},
      {"below the resident size before", {.resident = 800}, {.resident = 300, .peak_resident = 700}, 0},
      {"nothing known", {}, {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(build_growth(c.before, c.after), c.expected) << c.name;
}

TEST(BuildRoom, TheMappingAttemptStartsBesideTheIncumbentWhenHalfTheRoomHoldsBothBuilds) {
  struct Case {
    std::string name;
    std::uint64_t placed_growth;
    std::optional<std::uint64_t> room;
    bool beside;
  };
  constexpr std::uint64_t placed = 300 * kMiB;
  const std::uint64_t attempt = kValidationGrowthPerPlacedGrowth * placed;
  // The incumbent has taken `placed` of its foreseen growth by now.
  const std::uint64_t incumbent_rest = attempt - placed;
  const std::vector<Case> cases = {
      {"no room known", placed, std::nullopt, true},
      {"half the room holds both", placed, 2 * (incumbent_rest + attempt), true},
      {"half the room falls short of both by a byte", placed, 2 * (incumbent_rest + attempt) - 2, false},
      {"half the room holds the attempt alone", placed, 2 * attempt, false},
      {"half the room holds the incumbent's rest alone", placed, 2 * incumbent_rest, false},
      {"a 4 GB cgroup's room", placed, 3 * kGiB, false},
      // The SigLIP MLP layer at 1,472 tiles, whose validation grew by 3.2 GB in all.
      {"0.82 GB placed on a host with 24 GB available", 820 * kMiB, 24 * kGiB, true},
      {"0.82 GB placed on a host with 16 GB available", 820 * kMiB, 16 * kGiB, false},
      {"nothing grown until placed", 0, 0, true},
      {"a growth no room holds", std::uint64_t{1} << 62, std::uint64_t{1} << 63, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attempt_fits_beside_incumbent(c.placed_growth, c.room), c.beside) << c.name;
  }
}

}  // namespace

}  // namespace package_build_room_test
