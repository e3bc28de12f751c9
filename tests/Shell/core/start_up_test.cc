// Start-up pieces: the driver version rule, the single-instance lock and
// its failures, the message box without a desktop, and the version checks
// against a real driver and without one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/start_up.h"
#include "logging/log.h"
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
  ASSERT_EQ(first->acquire(home), InstanceLock::Result::kAcquired);
  InstanceLock second;
  EXPECT_EQ(second.acquire(home), InstanceLock::Result::kHeldElsewhere);
  EXPECT_EQ(second.failure(), "");
  first.reset();
  EXPECT_EQ(second.acquire(home), InstanceLock::Result::kAcquired);
}

// A home directory that cannot hold the lock file is no second instance:
// the failure names the directory and the system's reason.
TEST(InstanceLockTest, AnUnusableHomeDirectoryIsAFailureWithItsReason) {
  const std::string base = ::testing::TempDir() + "start_up_test_" + std::to_string(::getpid());
  std::filesystem::create_directories(base);
  std::ofstream(base + "/file") << "x";
  std::filesystem::create_directories(base + "/lumbra.lock");  // the lock file's name taken by a directory
  const struct {
    std::string home;
    std::string failure;
  } cases[] = {
      {base + "/missing",
       "Cannot use the home directory " + base + "/missing: cannot make the lock file lumbra.lock: No such file or "
       "directory"},
      {base + "/file", "Cannot use the home directory " + base + "/file: cannot make the lock file lumbra.lock: Not a "
                       "directory"},
      {base, "Cannot use the home directory " + base + ": cannot make the lock file lumbra.lock: Is a directory"},
  };
  for (const auto& c : cases) {
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(c.home), InstanceLock::Result::kFailed) << c.home;
    EXPECT_EQ(lock.failure(), c.failure);
  }
  std::filesystem::remove_all(base);
}

// Without a desktop a message box is one line in the log and one on
// standard error, whether the log echoes its lines there, has other
// targets only, or has none.
TEST(MessageBoxTest, WithoutADesktopTheLineReachesStandardErrorOnce) {
  for (const bool echo : {true, false}) {
    CapturedLog log;
    if (echo) CShellApp::addLogTarget(&standardErrorLogTarget());
    ::testing::internal::CaptureStderr();
    messageBox("Could not start FSServer");
    const std::string shown = ::testing::internal::GetCapturedStderr();
    CShellApp::removeLogTarget(&standardErrorLogTarget());
    EXPECT_EQ(shown, "Could not start FSServer\n") << "echo " << echo;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Could not start FSServer"}) << "echo " << echo;
  }
  ::testing::internal::CaptureStderr();
  messageBox("Lumbra is already running!!!");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Lumbra is already running!!!\n");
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
