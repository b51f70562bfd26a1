#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <kj/exception.h>

#include "package_test_support.hpp"
#include "zur-package/capnp_error.hpp"

namespace package_write_memory_test {

using namespace zur_package;
using namespace zur_package::testing;

// The address space this process has mapped, from /proc; 0 when unknown.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// The library's own words for memory it was refused are the out-of-memory
// failure every allocation reports, not a fault of the package; its other
// failures, overload from a full disk included, stay package errors.
TEST(PackageWriteMemory, OnlyTheLibrarysRefusedAllocationIsAnAllocationFailure) {
  const kj::Exception refused(kj::Exception::Type::OVERLOADED, "capnp/message.c++", 0,
                              kj::str("calloc(size, sizeof(word)): ", std::strerror(ENOMEM), "; size = 268435456"));
  EXPECT_THROW((void)capnp_error(refused), std::bad_alloc);

  const kj::Exception full(kj::Exception::Type::OVERLOADED, "kj/io.c++", 0,
                           kj::str("write(fd, pos, size): ", std::strerror(ENOSPC)));
  const kj::Exception failed(kj::Exception::Type::FAILED, "capnp/message.c++", 0,
                             kj::str("expected allocation; ", std::strerror(ENOMEM)));
  for (const kj::Exception* other : {&full, &failed}) {
    const PackageError error = capnp_error(*other);
    EXPECT_EQ(error.kind, PackageError::Kind::Capnp) << error.message();
  }
}

// Writes about 73 MiB of tile images (a package of 120 full tiles) with
// 16 MiB of address space left to the process, to a descriptor and to a
// file in a fresh directory; exits 3 when both writes throw std::bad_alloc
// and the file's write left nothing in its directory.
[[noreturn]] void write_beyond_the_address_space() {
  Application app;
  for (std::uint32_t t = 0; t < 120; ++t) {
    app.tiles.push_back(TileImage{t, 0x4C010, 0, 0x58000, {Segment{0x4C000, 0x9C000, 5, filled(0x9C000, 1)}}});
  }
  auto file = memory_file();
  char made[] = "/tmp/package-write-memory-XXXXXX";
  if (::mkdtemp(made) == nullptr) std::_Exit(2);
  const std::filesystem::path directory = made;
  const std::uint64_t limit = mapped_bytes() + (16u << 20);
  const rlimit address_space{limit, limit};
  if (mapped_bytes() == 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) std::_Exit(2);
  int refused = 0;
  try {
    (void)app.write(file.get());
  } catch (const std::bad_alloc&) {
    ++refused;
  }
  try {
    (void)app.write_file(directory / "app.zurpkg");
  } catch (const std::bad_alloc&) {
    ++refused;
  }
  const bool left_nothing = std::filesystem::is_empty(directory);
  std::filesystem::remove_all(directory);
  std::_Exit(refused == 2 && left_nothing ? 3 : 4 + refused);
}

// A package whose message the address space left cannot hold ends with the
// allocation failure, which the program reports as its out-of-memory error,
// instead of a package error quoting the library; the file's writer leaves
// no temporary file behind.
TEST(PackageWriteMemory, AMessageTheAddressSpaceCannotHoldIsAnAllocationFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_beyond_the_address_space(), ::testing::ExitedWithCode(3), "");
}

}  // namespace package_write_memory_test
