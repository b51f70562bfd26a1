// Host buffers: mapped zero-filled and present, and filled whole, whatever
// their length and however it falls on the blocks they are worked in.
#include "zur-driver/host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace host_buffer_test {
namespace {

using zur_driver::HostBuffer;

TEST(HostBuffer, MapsZerosPresentAndFillsEveryByte) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t block = std::size_t{2} << 20;
  for (std::size_t length : {page, block - page, block + page, 3 * block, std::size_t{0x2842000}}) {
    SCOPED_TRACE(length);
    auto buffer = HostBuffer::allocate(length);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->size(), length);
    std::vector<unsigned char> resident(length / page);
    ASSERT_EQ(::mincore(buffer->data(), length, resident.data()), 0);
    EXPECT_TRUE(std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
    auto bytes = buffer->bytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    buffer->fill(0xAB);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xAB; }));
  }
}

}  // namespace
}  // namespace host_buffer_test
