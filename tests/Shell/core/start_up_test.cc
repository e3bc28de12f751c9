// Start-up pieces: the driver version rule, the single-instance lock, and
// the version checks against a real driver and without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/start_up.h"
#include "support/driver_fixture.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::DriverTest;
using lumbra::test::NoDriverTest;

TEST(DriverVersionRule, OldestAcceptedIsOneZeroZeroOne) {
  const struct {
    const char* text;
    DriverVersion expected;
  } cases[] = {
      {"1, 0, 0, 1", DriverVersion::kAccepted},  {"1, 0, 0, 0", DriverVersion::kObsolete},
      {"2, 0", DriverVersion::kAccepted},        {"1, 0", DriverVersion::kMalformed},
      {"1.0.0.1", DriverVersion::kMalformed},    {"1, 0, 1, 0", DriverVersion::kAccepted},
      {"0, 9, 9, 9", DriverVersion::kObsolete},  {"1,0,0,7", DriverVersion::kAccepted},
      {"", DriverVersion::kObsolete},
  };
  for (const auto& c : cases) EXPECT_EQ(compareDriverVersion(c.text), c.expected) << c.text;
}

TEST(InstanceLockTest, ASecondHolderIsRefusedUntilTheFirstEnds) {
  const std::string home = ::testing::TempDir();
  auto first = std::make_unique<InstanceLock>();
  ASSERT_TRUE(first->acquire(home));
  InstanceLock second;
  EXPECT_FALSE(second.acquire(home));
  first.reset();
  EXPECT_TRUE(second.acquire(home));
  EXPECT_FALSE(InstanceLock().acquire(home + "/no/such/folder"));
}

TEST_F(NoDriverTest, VersionChecksWithoutADriverEndWithOne) {
  CapturedLog log;
  std::vector<std::string> boxes;
  setMessageBox([&](const std::string& text) { boxes.push_back(text); });
  EXPECT_EQ(checkVersions(), 1);
  EXPECT_EQ(boxes, std::vector<std::string>{"QK-driver not running ... stop"});
  EXPECT_TRUE(log.hasLineEndingWith("QK-DLL version:    not available (driver not running)"));
  setMessageBox(nullptr);
}

TEST_F(DriverTest, VersionChecksWithTheDriverPass) {
  CapturedLog log;
  EXPECT_EQ(checkVersions(), 0);
  const std::vector<std::string> expected = {
      "Lib Version:    lumbra_shell 1.0", std::string("QK-DLL version:    ") + serverVersion(),
      std::string("QK-driver version: ") + serverVersion(), std::string("Server Product version:    ") + serverVersion(),
      std::string("Server File    version:    ") + serverVersion()};
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
