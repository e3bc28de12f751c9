// The ring of buffer indexes shared by an application and a port thread.
#include <gtest/gtest.h>

#include "qk_slots.h"
#include "qkapi/qkapi.h"

namespace {

qk_fifo emptyQueue() {
  qk_device dev = {};
  qk::initQueues(&dev);
  return dev.wfifo[0];
}

TEST(Fifo, EmptyQueueHasNothingAndTenFreeSlots) {
  qk_fifo f = emptyQueue();
  EXPECT_EQ(f.size, QK_FIFO_SLOTS);
  EXPECT_EQ(fifo_rd(&f), -1);
  EXPECT_EQ(fifo_get(&f), -1);
  EXPECT_EQ(fifo_free(&f), 10);
}

TEST(Fifo, HoldsTenEntriesInOrderAndRefusesTheEleventh) {
  qk_fifo f = emptyQueue();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fifo_wr(&f, i), 0) << i;
  EXPECT_EQ(fifo_free(&f), 0);
  EXPECT_EQ(fifo_wr(&f, 3), -1);
  EXPECT_EQ(f.wr, 10);
  EXPECT_EQ(fifo_get(&f), 0);
  EXPECT_EQ(fifo_get(&f), 0);  // get does not advance
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fifo_rd(&f), i);
  EXPECT_EQ(fifo_rd(&f), -1);
  EXPECT_EQ(fifo_free(&f), 10);
}

TEST(Fifo, IndexesWrapFromTenToZero) {
  qk_fifo f = emptyQueue();
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(fifo_wr(&f, round % 10), 0);
    ASSERT_EQ(fifo_wr(&f, (round + 1) % 10), 0);
    ASSERT_EQ(fifo_rd(&f), round % 10);
    ASSERT_EQ(fifo_rd(&f), (round + 1) % 10);
    ASSERT_GE(f.rd, 0);
    ASSERT_LT(f.rd, QK_FIFO_SLOTS);
  }
  // 50 entries passed: both indexes went round and stand at 50 mod 11.
  EXPECT_EQ(f.rd, 50 % 11);
  EXPECT_EQ(f.wr, 50 % 11);
}

TEST(Fifo, FreeCountWhenWriteIndexHasWrapped) {
  qk_fifo f = emptyQueue();
  f.rd = 9;
  f.wr = 2;  // entries in slots 9, 10, 0, 1
  EXPECT_EQ(fifo_free(&f), 6);
}

}  // namespace
