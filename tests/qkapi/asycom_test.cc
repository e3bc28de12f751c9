// The serial-slave helpers: their result translation and their port table.
#include <gtest/gtest.h>

#include "qk_asycom_codes.h"
#include "qkapi/qkapi.h"
#include "support/driver_fixture.h"

namespace {

TEST(AsycomCodes, OpenErrorsTranslate) {
  const struct {
    int open_result;
    int expected;
  } cases[] = {{-19, -7}, {-11, -7}, {-18, -5}, {-12, -5}, {-9, -5},  {-17, -1}, {-16, -1}, {-14, -4},
               {-10, -9}, {-6, -6},  {-5, -15}, {-3, -2},  {-2, -12}, {-8, -8},  {-13, -13}, {-21, -21}};
  for (const auto& c : cases) EXPECT_EQ(qk::asycomOpenError(c.open_result), c.expected) << c.open_result;
}

TEST(AsycomCodes, WriteAndReadResultsDependOnTheDeviceBeingAlive) {
  EXPECT_EQ(qk::asycomWriteResult(0, false), 0);
  EXPECT_EQ(qk::asycomWriteResult(-16, true), -1);
  EXPECT_EQ(qk::asycomWriteResult(-6, false), -6);
  EXPECT_EQ(qk::asycomWriteResult(-4, false), -4);
  EXPECT_EQ(qk::asycomWriteResult(-20, true), -20);
  EXPECT_EQ(qk::asycomWriteResult(-20, false), -5);
  EXPECT_EQ(qk::asycomReadResult(0, false), 0);
  EXPECT_EQ(qk::asycomReadResult(-4, true), -4);
  EXPECT_EQ(qk::asycomReadResult(-4, false), -5);
  EXPECT_EQ(qk::asycomReadResult(-16, true), -1);
  EXPECT_EQ(qk::asycomReadResult(-20, true), -1);
}

using lumbra::test::DriverTest;

// The fixture's driver sees COM1 as a pseudo-terminal and COM9 as a missing
// device.
TEST_F(DriverTest, AsycomSlavesOpenOnRegisteredPortsAndErrorsAreTranslated) {
  int com1 = -1, com9 = -1, other = -1;
  ASSERT_EQ(asycom_open(&com1, 1, 9600), 0);
  ASSERT_EQ(asycom_open(&com9, 9, 9600), 0);
  ASSERT_EQ(asycom_open(&other, 2, 9600), 0);
  ASSERT_EQ(asycom_open(&other, 3, 9600), 0);
  int extra = -1;
  EXPECT_EQ(asycom_open(&extra, 4, 9600), -6);  // four ports at most
  EXPECT_EQ(asycom_open(&extra, 0, 9600), -5);
  EXPECT_EQ(asycom_close(other), 0);
  EXPECT_EQ(asycom_open(&extra, 4, 9600), 0);  // the freed entry is reused
  EXPECT_EQ(extra, other);
  EXPECT_EQ(asycom_close(4), -1);

  int slave = -1;
  // Mode 0x0141: application flags 1 (sequence numbers), slave "A".
  ASSERT_EQ(asycom_open_slave(&slave, com1, 0x0141, '?', 0), 0);
  EXPECT_EQ(asycom_close(com1), -2);  // a slave still uses the port
  EXPECT_EQ(asycom_write_slave(slave, 0, "x", 0), -4);
  EXPECT_EQ(asycom_write_slave(slave, 2, "hi", 0), 0);
  EXPECT_EQ(asycom_write_slave(17, 2, "hi", 0), -3);
  int len = 0;
  char buffer[300];
  EXPECT_EQ(asycom_read_slave(slave, &len, buffer), -4);  // alive, nothing waiting
  EXPECT_EQ(asycom_read_slave(-1, &len, buffer), -3);

  int refused = -1;
  // Without sequence numbers on a device that has them: -19 becomes -7.
  EXPECT_EQ(asycom_open_slave(&refused, com1, 0x0041, '?', 0), -7);
  // Slave letter 1: -3 becomes -2.
  EXPECT_EQ(asycom_open_slave(&refused, com1, 0x0001, '?', 0), -2);
  // A line that cannot be opened: -5 becomes -15.
  EXPECT_EQ(asycom_open_slave(&refused, com9, 0x0041, '?', 0), -15);
  EXPECT_EQ(asycom_open_slave(&refused, 4, 0x0041, '?', 0), -3);

  EXPECT_EQ(asycom_close_slave(slave), 0);
  EXPECT_EQ(asycom_close_slave(slave), -1);
  EXPECT_EQ(asycom_close(com1), 0);
}

}  // namespace

namespace lumbra::test {
namespace {

// Ports registered by programs that ended without closing them are free for
// the next program: five such runs on a table of four entries all succeed.
TEST_F(DriverTest, AsycomEntriesOfEndedProgramsAreFreeAgain) {
  for (int run = 0; run < 5; ++run) {
    auto helper = startHelper({"asycom", std::to_string(run + 1)});
    ASSERT_TRUE(helper->waitForExit());
    EXPECT_EQ(helper->output().rfind("ASYCOM 0 ", 0), 0u) << run << ": " << helper->output();
  }
  // Entries of a living program stay its own.
  int mine[4];
  for (int& index : mine) ASSERT_EQ(asycom_open(&index, 7, 9600), 0);
  auto helper = startHelper({"asycom", "8"});
  ASSERT_TRUE(helper->waitForExit());
  EXPECT_EQ(helper->output(), "ASYCOM -6 -1\n");
}

}  // namespace
}  // namespace lumbra::test
