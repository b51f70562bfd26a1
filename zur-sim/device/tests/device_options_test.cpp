// The simulated device's path options, their parsing and which tier a device
// takes from the path that opens it.
#include "zur-sim/device/device_options.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "zur-driver/device.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_sim::device {
namespace {

TEST(DeviceOptions, PathsAndTheirOptions) {
  struct Case {
    std::string path;
    // Braced values fill threads, flips, completion label, scripted and fabric reference in that
    // order, so {2, {}, false, false, true} is two threads on the reference fabric. Trailing
    // members left out keep their defaults.
    DeviceOptions options;
  };
  const std::vector<Case> cases{
      {"sim:z600", {}},
      {"sim:z600,threads=1,completion=label", {1, {}, true, false}},
      {"sim:z600,scripted", {std::nullopt, {}, false, true}},
      {"sim:z600,fabric=reference,threads=2", {2, {}, false, false, true}},
      {"sim:z600,flip=5@0x4c010^0x00A00000,flip=1471@0xE7FFC^0xFFFFFFFF",
       {std::nullopt, {{5, 0x4C010, 0xA00000}, {1471, 0xE7FFC, 0xFFFFFFFF}}, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_options(c.path), c.options) << c.path;
}

// A key with an unsupported value, such as completion=zero, is reported as unknown, while a bad
// thread count or flip is malformed. The message quotes the whole option, and a trailing comma
// counts as an empty option.
TEST(DeviceOptions, UnknownAndMalformedOptionsAreNamed) {
  // The flip cases probe its limits: 0x4C012 is not a multiple of 4, and 0xE8000 is the word just
  // after 0xE7FFC, which the test above accepts. An address without 0x and a mask placed before
  // the address are refused too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"sim:z600,fast", "unknown device option \"fast\""},
      {"sim:z600,", "unknown device option \"\""},
      {"sim:z600,threads=0", "malformed device option \"threads=0\""},
      {"sim:z600,threads=two", "malformed device option \"threads=two\""},
      {"sim:z600,completion=zero", "unknown device option \"completion=zero\""},
      {"sim:z600,fabric=fast", "unknown device option \"fabric=fast\""},
      {"sim:z600,flip=5@0x4C012^0x1", "malformed device option \"flip=5@0x4C012^0x1\""},
      {"sim:z600,flip=5@0xE8000^0x1", "malformed device option \"flip=5@0xE8000^0x1\""},
      {"sim:z600,flip=5120@0x4C010^0x1", "malformed device option \"flip=5120@0x4C010^0x1\""},
      {"sim:z600,flip=5@4C010^0x1", "malformed device option \"flip=5@4C010^0x1\""},
      {"sim:z600,flip=5^0x1@0x4C010", "malformed device option \"flip=5^0x1@0x4C010\""},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(parse_device_options(path), std::unexpected(error)) << path;
}

// The factory's fresh device follows every open's path; other paths are device nodes.
TEST(DevicePath, FactoryDeviceTakesItsTierFromThePath) {
  register_simulated_backend();
  // With no device installed, the first open has to make one through the factory.
  install_device(nullptr);
  {
    auto device = zur_driver::Device::open("sim:z600,threads=1,completion=label");
    ASSERT_TRUE(device.has_value()) << device.error().message();
  }
  // The scope above closed the driver's handle, but the simulated device stays installed and can
  // still be inspected.
  auto sim = installed_device();
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->tier(), Tier::Executing);
  EXPECT_EQ(sim->options(), (DeviceOptions{1, {}, true, false}));
  {
    auto device = zur_driver::Device::open("sim:z600,scripted");
    ASSERT_TRUE(device.has_value()) << device.error().message();
  }
  // The second open reuses the same object, yet its tier changes from Executing to Scripted with
  // the path.
  EXPECT_EQ(installed_device(), sim);
  EXPECT_EQ(sim->tier(), Tier::Scripted);

  auto refused = zur_driver::Device::open("sim:z600,fast");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), zur_driver::DriverError::io("open ZUR device", EINVAL));
  // The driver's error carries just EINVAL; the option's name is found here. The exact match also
  // shows that the two earlier opens recorded no violation.
  EXPECT_EQ(sim->violations(), std::vector<std::string>{"unknown device option \"fast\""});
  EXPECT_EQ(sim->phase(), Phase::Closed);

  // Not the simulated device: the device node of that name does not exist.
  const auto opens = sim->access_log().size();
  // An unchanged access log shows that this open never reached the simulated device.
  auto node = zur_driver::Device::open("sim:z600x");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error(), zur_driver::DriverError::io("open ZUR device", ENOENT));
  EXPECT_EQ(sim->access_log().size(), opens);
  install_device(nullptr);
}

// A tier fixed at construction outranks the path, while other options still apply: the second path
// asks for scripted and two threads, and only the threads take effect. The conflict is not a
// violation.
TEST(DevicePath, ConstructedDeviceKeepsItsTier) {
  register_simulated_backend();
  auto scripted = std::make_shared<SimulatedDevice>();
  install_device(scripted);
  {
    auto device = zur_driver::Device::open("sim:z600");
    ASSERT_TRUE(device.has_value());
  }
  EXPECT_EQ(scripted->tier(), Tier::Scripted);
  auto executing = std::make_shared<SimulatedDevice>(Tier::Executing);
  install_device(executing);
  {
    auto device = zur_driver::Device::open("sim:z600,scripted,threads=2");
    ASSERT_TRUE(device.has_value());
  }
  EXPECT_EQ(executing->tier(), Tier::Executing);
  EXPECT_EQ(executing->options().threads, 2u);
  EXPECT_TRUE(scripted->violations().empty());
  EXPECT_TRUE(executing->violations().empty());
  install_device(nullptr);
}

}  // namespace
}  // namespace zur_sim::device
