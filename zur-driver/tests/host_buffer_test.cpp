// Host buffers: mapped zero-filled and present, and filled whole, whatever
// their length and however it falls on the blocks they are worked in; one
// the process has no resident room for is refused with the figures.
#include "zur-driver/host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zur-common/memory_shortfall.hpp"
#include "zur-common/process_memory.hpp"

namespace host_buffer_test {
namespace {

using zur_driver::HostBuffer;

// The lengths sit on either side of the 2 MiB block: one page, a page under a block, a page over,
// three whole blocks, and 0x2842000, which is 20 blocks plus 264 KiB. A loop that dropped a short
// last block would fail on some of these.
TEST(HostBuffer, MapsZerosPresentAndFillsEveryByte) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t block = std::size_t{2} << 20;
  for (std::size_t length : {page, block - page, block + page, 3 * block, std::size_t{0x2842000}}) {
    SCOPED_TRACE(length);
    auto buffer = HostBuffer::allocate(length);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->size(), length);
    // mincore writes one byte per page and reports residency in its low bit. It has to run before
    // the zero check below, since reading the bytes would itself fault absent pages in.
    std::vector<unsigned char> resident(length / page);
    ASSERT_EQ(::mincore(buffer->data(), length, resident.data()), 0);
    EXPECT_TRUE(std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
    auto bytes = buffer->bytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    buffer->fill(0xAB);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xAB; }));
  }
}

// The length is 42213376 bytes, about 40.26 MiB, which the messages round to 40.3. Passing the
// memory figures in makes the refusal independent of the machine running the test.
TEST(HostBuffer, ABufferTheResidentRoomCannotHoldIsRefusedWithItsFigures) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::size_t kLength = 0x2842000;
  struct Case {
    const char* name;
    zur_common::ProcessMemory memory;
    const char* refusal;  // none: allocated
  };
  // The smallest room decides which figure the message names. In the second case 40 MiB is 270336
  // bytes short of the length while the cgroup has 64 MiB, so the host is blamed. Room equal to
  // the length is enough, and figures left unset refuse nothing.
  const Case cases[] = {
      {"cgroup tightest",
       {.host_available = 8 * 1024 * kMiB, .cgroup_room = 29 * kMiB},
       "a pinned host buffer needs 40.3 MiB (42213376 bytes), but the memory cgroup leaves 29.0 MiB (30408704 bytes)"},
      {"host tightest",
       {.host_available = 40 * kMiB, .cgroup_room = 64 * kMiB},
       "a pinned host buffer needs 40.3 MiB (42213376 bytes), but the host has 40.0 MiB (41943040 bytes) available"},
      {"address space",
       {.cgroup_room = 64 * kMiB,
        .limit_room = zur_common::LimitRoom{.bytes = 40 * kMiB, .limit = 1024 * kMiB, .limit_name = "address-space"}},
       "a pinned host buffer needs 40.3 MiB (42213376 bytes) of address space, but the address-space limit of 1024.0 "
       "MiB (1073741824 bytes) leaves 40.0 MiB (41943040 bytes)"},
      {"exactly enough",
       {.cgroup_room = kLength,
        .limit_room = zur_common::LimitRoom{.bytes = kLength, .limit = 1024 * kMiB, .limit_name = "data"}},
       nullptr},
      {"room unknown", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal == nullptr) {
      auto buffer = HostBuffer::allocate(kLength, c.memory);
      ASSERT_TRUE(buffer.has_value());
      EXPECT_EQ(buffer->size(), kLength);
      continue;
    }
    try {
      (void)HostBuffer::allocate(kLength, c.memory);
      // Reached when no exception came, so a missing refusal fails the case instead of passing
      // unnoticed.
      ADD_FAILURE() << "allocated";
    } catch (const zur_common::MemoryShortfall& refused) {
      EXPECT_EQ(std::string(refused.what()), c.refusal);
    }
  }
}

}  // namespace
}  // namespace host_buffer_test
