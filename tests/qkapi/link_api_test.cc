// The link client library against a real qkdriver: status queries, handle
// checks, the write and read queues (the test plays the port thread on its own
// view of the per-port block), close, and the diagnostic dump.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/udp_peer.h"

namespace lumbra::test {
namespace {

// The flags of a queued Wbuf as its application sees them: the driver's port
// thread may already be transmitting it (SENDING) when a test looks.
uint32_t withoutSending(const qk_buffer& w) { return loadShared(w.flags) & ~uint32_t{QK_BUF_SENDING}; }

const std::string kVersion = "1, 0, 0, 1";

class LinkApiTest : public DriverTest {
 protected:
  // Opens `name`/`slave` and maps the per-port block of the result, which the
  // tests read and write as the port thread would.
  ::testing::AssertionResult open(qk_dev_handle* h, const char* name, int slave, int app_id,
                                  int flags = 0) {
    int rc = openDevice(h, name, slave, app_id, flags);
    if (rc != 0) return ::testing::AssertionFailure() << "open of " << name << " gave " << rc;
    if (mapped_port_ != h->port) {
      if (!block_.map(h->port)) return ::testing::AssertionFailure() << "cannot map the block";
      mapped_port_ = h->port;
    }
    return ::testing::AssertionSuccess();
  }
  qk_device& record(const qk_dev_handle& h) { return block_.device(h.dev); }

 private:
  PortBlockView block_;
  int mapped_port_ = -1;
};

// ---------------------------------------------------------------------------
// Status and settings

TEST_F(LinkApiTest, StatusGivesVersionsAndRunningState) {
  char text[32];
  memset(text, 'x', sizeof text);
  ASSERT_EQ(qk_dev_gstat(nullptr, 1, text), 0);
  EXPECT_STREQ(text, kVersion.c_str());
  memset(text, 'x', sizeof text);
  ASSERT_EQ(qk_dev_gstat(nullptr, 2, text), 0);
  EXPECT_STREQ(text, kVersion.c_str());
  EXPECT_STREQ(qk_lib_version(), kVersion.c_str());
  int running = -1;
  ASSERT_EQ(qk_dev_gstat(nullptr, 3, &running), 0);
  EXPECT_EQ(running, 1);

  // Each type reads its own field: the library's text set apart, filling
  // its field up to the NUL.
  SharedView view;
  ASSERT_TRUE(view.map(QK_AREA_NAME, QK_AREA_SIZE, true));
  const char other[] = "12, 34, 56, 7890123";
  static_assert(sizeof other == sizeof(qk_link_area::library_version));
  memcpy(static_cast<qk_link_area*>(view.data())->library_version, other, sizeof other);
  memset(text, 'x', sizeof text);
  ASSERT_EQ(qk_dev_gstat(nullptr, 1, text), 0);
  EXPECT_STREQ(text, kVersion.c_str());
  memset(text, 'x', sizeof text);
  ASSERT_EQ(qk_dev_gstat(nullptr, 2, text), 0);
  EXPECT_STREQ(text, other);

  int io[2] = {0, 0};
  for (int type : {4, -1, -132, -136}) EXPECT_EQ(qk_dev_gstat(nullptr, type, text), QK_E_TYPE);
  for (int type : {1, -1, -1346}) EXPECT_EQ(qk_dev_sstat(nullptr, type, io), QK_E_TYPE);
}

TEST_F(LinkApiTest, SettingTypeZeroSwapsTheTimeOut) {
  qk_dev_handle h;
  ASSERT_TRUE(open(&h, "COM1", 'A', '?'));
  int io[2] = {17, 0};
  ASSERT_EQ(qk_dev_sstat(&h, 0, io), 0);
  EXPECT_EQ(io[1], 5);
  EXPECT_EQ(record(h).timeout, 17u);
  io[0] = 5;
  ASSERT_EQ(qk_dev_sstat(&h, 0, io), 0);
  EXPECT_EQ(io[1], 17);
  EXPECT_EQ(record(h).timeout, 5u);
}

// The test plays the port thread's flags on network devices whose threads
// it holds: each port gets a pause of an hour after every pass, and the thread
// announces the pause before it sleeps.
TEST_F(LinkApiTest, AliveFollowsNocommAndInitForInitDownApplications) {
  qk_dev_handle plain, init_down;
  ASSERT_EQ(openDevice(&plain, R"(\\127.0.0.62)", 'A', '?'), 0);
  ASSERT_EQ(openDevice(&init_down, R"(\\127.0.0.63)", 'A', '?', QK_APP_INIT_DOWN), 0);
  SharedView area;
  ASSERT_TRUE(area.map(QK_AREA_NAME, QK_AREA_SIZE, true));
  for (const qk_dev_handle* h : {&plain, &init_down}) {
    storeShared(static_cast<qk_link_area*>(area.data())->ports[h->port].pause, 3600u * 1000);
  }
  auto sleeping = [&] {
    const std::string text = console();
    int n = 0;
    for (size_t at = text.find(" -Sleep- "); at != std::string::npos; at = text.find(" -Sleep- ", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return sleeping() == 2; }));

  struct Case {
    uint32_t flags;
    int plain_alive, init_down_alive;
  };
  const Case cases[] = {
      {QK_DEV_RUN | QK_DEV_INIT, 1, 0},
      {QK_DEV_RUN, 1, 1},
      {QK_DEV_RUN | QK_DEV_NOCOMM, 0, 0},
      {QK_DEV_RUN | QK_DEV_INIT | QK_DEV_NOCOMM, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    storeShared(plain.view->flags, c.flags | QK_DEV_NET);  // as the port thread would
    storeShared(init_down.view->flags, c.flags | QK_DEV_NET);
    EXPECT_EQ(qk_dev_alive(&plain), c.plain_alive);
    EXPECT_EQ(qk_dev_alive(&init_down), c.init_down_alive);
  }
}

// ---------------------------------------------------------------------------
// Write queue

TEST_F(LinkApiTest, WriteLengthMustBeOneTo256) {
  qk_dev_handle h;
  ASSERT_TRUE(open(&h, "COM1", 'A', '?'));
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  for (int len : {0, -1, 257}) EXPECT_EQ(qk_dev_write(&h, len, data.data(), 0, 0), QK_E_LENGTH);
  EXPECT_EQ(fifo_free(&record(h).wfifo[0]), 10);
  EXPECT_EQ(record(h).wbuf[0].flags, 0u);

  ASSERT_EQ(qk_dev_write(&h, 256, data.data(), 0, 0), 0);
  const qk_buffer& w = record(h).wbuf[0];
  EXPECT_EQ(w.len, 256);
  EXPECT_EQ(memcmp(w.data, data.data(), 256), 0);
}

TEST_F(LinkApiTest, WritesQueueUntilNoSlotOrBufferIsLeft) {
  qk_dev_handle a, b;
  ASSERT_TRUE(open(&a, "COM1", 'A', '?'));
  ASSERT_TRUE(open(&b, "COM1", 'A', '?'));
  qk_device& d = record(a);
  for (int i = 0; i < 10; ++i) {
    char byte = static_cast<char>('0' + i);
    ASSERT_EQ(qk_dev_write(&a, 1, &byte, 100 + i, 0), 0) << i;
  }
  EXPECT_EQ(qk_dev_write(&a, 1, "X", 0, 0), QK_E_FULL);
  EXPECT_EQ(qk_dev_write(&b, 1, "Y", 0, 0), QK_E_FULL);  // all Wbufs are a's

  // Nobody took them: the W-FIFO lists the buffers in order of writing.
  EXPECT_EQ(fifo_free(&d.wfifo[0]), 0);
  for (int i = 0; i < 10; ++i) {
    const qk_buffer& w = d.wbuf[i];
    EXPECT_EQ(d.wfifo[0].slot[(d.wfifo[0].rd + i) % QK_FIFO_SLOTS], i);
    EXPECT_EQ(withoutSending(w), uint32_t{QK_BUF_USED});
    EXPECT_EQ(w.slave, 'A');
    EXPECT_EQ(w.app_id, 'a');
    EXPECT_EQ(w.app_ix, 0);
    EXPECT_EQ(w.wparam, static_cast<uint32_t>(100 + i));
    EXPECT_EQ(w.data[0], '0' + i);
  }
  EXPECT_EQ(fifo_free(&d.wfifo[1]), 10);
}

// Network header field of a buffer, big-endian.
int netField(const qk_buffer& b, int offset) {
  return (b.net_header[offset] << 8) | b.net_header[offset + 1];
}

TEST_F(LinkApiTest, WrittenTelegramsCarryThePrefixOfTheirDevice) {
  struct Case {
    const char* name;
    int slave, app_id, flags;
    std::string stored;  // bytes at offset 34
    uint8_t stored_app_id;
    int net_seq;  // -1: serial
  };
  const Case cases[] = {
      {"COM1", 'A', '?', 0, "XY", 'a', -1},
      {"COM1", 'B', '?', QK_APP_SEQ, "\xC8XY", 'a', -1},
      {"COM1", 'C', '?', QK_APP_SEQ | QK_APP_SEQ_ONE, "\x01XY", 'a', -1},
      {"COM1", 'D', 0, 0, "XY", 0, -1},
      {"COM1", 'E', 0, QK_APP_SEQ, "\xC8XY", 0, -1},
      {R"(\\127.0.0.31)", 'A', 'B', QK_APP_SEQ, "XY", 'B', 200},
      {R"(\\127.0.0.31)", 'A', 'C', 0, "XY", 'C', 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + char(c.slave));
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, c.name, c.slave, c.app_id, c.flags), 0);
    ASSERT_EQ(qk_dev_write(&h, 2, "XY", 0x1234, 200), 0);
    const qk_buffer& w = h.view->wbuf[0];
    EXPECT_EQ(withoutSending(w), uint32_t{QK_BUF_USED});
    EXPECT_EQ(w.slave, c.slave);
    EXPECT_EQ(w.app_id, c.stored_app_id);
    EXPECT_EQ(w.wparam, 0x1234u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data), w.len), c.stored);
    if (c.net_seq >= 0) {
      EXPECT_EQ(netField(w, QK_NETHDR_SEQ), c.net_seq);
    }
    EXPECT_EQ(fifo_get(&h.view->wfifo[h.app]), 0);
  }
}

// ---------------------------------------------------------------------------
// Read queue

TEST_F(LinkApiTest, ReadOnEmptyQueueLeavesTheOutputsAlone) {
  qk_dev_handle h;
  ASSERT_TRUE(open(&h, "COM1", 'A', '?'));
  int len = 12345, seq = 777;
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(qk_dev_read(&h, &len, buffer, &seq), QK_E_LENGTH);
  EXPECT_EQ(len, 12345);
  EXPECT_EQ(seq, 777);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, '#'));
}

TEST_F(LinkApiTest, ReadTakesThePrefixOffByDeviceKind) {
  struct Case {
    const char* name;
    int slave, app_id, flags;
    std::string body;  // as the port thread stores it
    int net_seq;
    std::string data;
    int seq;  // -1: not reported
  };
  const Case cases[] = {
      {"COM1", 'A', '?', 0, "aXYZ", 0, "XYZ", -1},
      {"COM1", 'B', '?', QK_APP_SEQ, "a\x07XY", 0, "XY", 7},
      {"COM1", 'D', 0, QK_APP_SEQ, "\x09XY", 0, "XY", 9},
      {"COM1", 'E', 0, 0, "XY", 0, "XY", -1},
      {R"(\\127.0.0.32)", 'A', 'B', QK_APP_SEQ, "XY", 0x0105, "XY", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + char(c.slave));
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, c.name, c.slave, c.app_id, c.flags), 0);
    PortBlockView block;
    ASSERT_TRUE(block.map(h.port));
    qk_device& d = block.device(h.dev);
    int index = deliverTelegram(d, h.app, d.app_id[h.app], c.body, c.net_seq);
    ASSERT_GE(index, 0);

    int len = -1, seq = -1;
    char buffer[QK_MAX_TELEGRAM + 1];
    memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(qk_dev_read(&h, &len, buffer, &seq), 0);
    EXPECT_EQ(std::string(buffer, len > 0 ? len : 0), c.data);
    EXPECT_EQ(buffer[c.data.size()], '\0');
    if (c.seq >= 0) {
      EXPECT_EQ(seq, c.seq);
    }
    EXPECT_EQ(loadShared(d.rbuf[index].flags), 0u);
    EXPECT_EQ(qk_dev_read(&h, &len, buffer, &seq), QK_E_LENGTH);
  }
}

// An Rbuf holds 258 data bytes with the terminating NUL, so a stored length
// of at most 257 is copied out (prefix off, NUL behind). A length the buffer
// cannot hold, or one shorter than the device's prefix, is dropped and the
// caller's buffer left alone.
TEST_F(LinkApiTest, ReadCopiesWhatAnRbufCanHoldAndDropsOtherLengths) {
  qk_dev_handle ids, single;
  ASSERT_TRUE(open(&ids, "COM1", 'A', '?'));   // one prefix byte: the application id
  ASSERT_TRUE(open(&single, "COM1", 'B', 0));  // QK1: no prefix
  const struct {
    const char* what;
    qk_dev_handle* h;
    int stored;  // the Rbuf's length field
    int copied;  // -1: dropped
  } cases[] = {
      {"256 with id", &ids, 256, 255},       {"257 with id", &ids, 257, 256}, {"258 with id", &ids, 258, -1},
      {"257 on QK1", &single, 257, 257},     {"258 on QK1", &single, 258, -1},
      {"0 with id", &ids, 0, -1},            {"negative on QK1", &single, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qk_device& d = record(*c.h);
    const uint8_t letter = d.app_id[c.h->app];
    int index = 0;
    while (loadShared(d.rbuf[index].flags) != 0) ++index;
    qk_buffer& b = d.rbuf[index];
    for (int i = 0; i < QK_BUF_DATA; ++i) b.data[i] = static_cast<uint8_t>('0' + i % 64);
    b.data[0] = letter != 0 ? letter : '0';
    b.app_id = letter;
    b.app_ix = c.h->app;
    b.len = c.stored;
    storeShared(b.flags, uint32_t{QK_BUF_USED});  // as the port thread hands it over
    ASSERT_EQ(fifo_wr(&d.rfifo[c.h->app], index), 0);

    int len = 12345, seq = 0;
    char out[QK_BUF_DATA + 8];
    memset(out, '#', sizeof out);
    const int skip = letter != 0 ? 1 : 0;
    if (c.copied < 0) {
      EXPECT_EQ(qk_dev_read(c.h, &len, out, &seq), QK_E_LENGTH);
      EXPECT_EQ(len, 12345);
      EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    } else {
      ASSERT_EQ(qk_dev_read(c.h, &len, out, &seq), 0);
      ASSERT_EQ(len, c.copied);
      EXPECT_EQ(memcmp(out, b.data + skip, c.copied), 0);
      EXPECT_EQ(out[c.copied], '\0');
      EXPECT_EQ(out[c.copied + 1], '#');
    }
    EXPECT_EQ(loadShared(b.flags), 0u);
    EXPECT_EQ(qk_dev_read(c.h, &len, out, &seq), QK_E_LENGTH) << "the queue is empty again";
  }
}

TEST_F(LinkApiTest, ReadDropsATelegramOfAnotherApplication) {
  qk_dev_handle h;
  ASSERT_TRUE(open(&h, "COM1", 'A', '?'));
  qk_device& d = record(h);
  int stray = deliverTelegram(d, 0, 'z', "zXY");
  int good = deliverTelegram(d, 0, 'a', "aOK");
  ASSERT_GE(stray, 0);
  ASSERT_GE(good, 0);
  int len = 0, seq = 0;
  char buffer[QK_MAX_TELEGRAM + 1];
  EXPECT_EQ(qk_dev_read(&h, &len, buffer, &seq), QK_E_LENGTH);
  EXPECT_EQ(loadShared(d.rbuf[stray].flags), 0u);
  ASSERT_EQ(qk_dev_read(&h, &len, buffer, &seq), 0);
  EXPECT_EQ(std::string(buffer, len), "OK");
}

// ---------------------------------------------------------------------------
// Close

TEST_F(LinkApiTest, CloseFreesOnlyTheCallersSlotQueuesAndBuffers) {
  qk_dev_handle a, b;
  ASSERT_TRUE(open(&a, "COM1", 'A', '?'));
  ASSERT_TRUE(open(&b, "COM1", 'A', '?'));
  qk_device& d = record(a);
  ASSERT_EQ(qk_dev_write(&a, 1, "1", 0, 0), 0);  // Wbuf 0
  ASSERT_EQ(qk_dev_write(&b, 1, "2", 0, 0), 0);  // Wbuf 1
  ASSERT_EQ(qk_dev_write(&a, 1, "3", 0, 0), 0);  // Wbuf 2
  int rbuf_a = deliverTelegram(d, 0, 'a', "aA");
  int rbuf_b = deliverTelegram(d, 1, 'b', "bB");

  ASSERT_EQ(qk_dev_close(&a), 0);
  EXPECT_EQ(d.slave, uint32_t{'A'});
  EXPECT_EQ(loadShared(d.flags) & QK_DEV_RUN, uint32_t{QK_DEV_RUN});
  EXPECT_EQ(d.app_id[0], 0);
  EXPECT_EQ(d.app_pid[0], 0u);
  EXPECT_EQ(d.app_id[1], 'b');
  EXPECT_EQ(d.wbuf[0].flags & QK_BUF_USED, 0u);
  EXPECT_EQ(d.wbuf[2].flags & QK_BUF_USED, 0u);
  EXPECT_EQ(withoutSending(d.wbuf[1]), uint32_t{QK_BUF_USED});
  EXPECT_EQ(d.rbuf[rbuf_a].flags & QK_BUF_USED, 0u);
  EXPECT_EQ(d.rbuf[rbuf_b].flags, uint32_t{QK_BUF_USED});
  EXPECT_EQ(d.wfifo[0].rd, 0);
  EXPECT_EQ(d.wfifo[0].wr, 0);
  EXPECT_EQ(d.rfifo[0].rd, 0);
  EXPECT_EQ(d.rfifo[0].wr, 0);
  EXPECT_EQ(fifo_get(&d.wfifo[1]), 1);
  EXPECT_EQ(fifo_get(&d.rfifo[1]), rbuf_b);

  ASSERT_EQ(qk_dev_close(&b), 0);
  EXPECT_EQ(d.slave, 0u);
  EXPECT_EQ(loadShared(d.flags) & ~uint32_t{QK_DEV_DEAD}, 0u);  // DEAD once the port is gone
}

// A single-application device frees its record when it closes, like the last
// application of any device: opening and closing one again and again on a
// port that stays open never runs out of records.
TEST_F(LinkApiTest, CloseOfSingleApplicationDeviceFreesItsRecord) {
  qk_dev_handle keeper;
  ASSERT_TRUE(open(&keeper, "COM1", 'B', '?'));  // keeps the port open
  for (int round = 0; round < QK_DEVS_PER_PORT + 2; ++round) {
    SCOPED_TRACE(round);
    qk_dev_handle h;
    ASSERT_TRUE(open(&h, "COM1", 'A', 0));
    qk_device& d = record(h);
    ASSERT_EQ(loadShared(d.flags) & (QK_DEV_QK1 | QK_DEV_RUN), uint32_t{QK_DEV_QK1 | QK_DEV_RUN});
    ASSERT_EQ(qk_dev_close(&h), 0);
    EXPECT_EQ(h.port, -1);
    EXPECT_EQ(loadShared(d.slave), 0u);
    EXPECT_EQ(loadShared(d.flags), 0u);
    EXPECT_EQ(loadShared(d.app_pid[0]), 0u);
  }
  EXPECT_EQ(qk_dev_close(&keeper), 0);
}

// ---------------------------------------------------------------------------
// Diagnostic dump

std::vector<std::string> dumpOf(qk_dev_handle* h, int type, int* result) {
  std::vector<char> out(type <= -134 ? QK_DUMP_ALL_SIZE : QK_DUMP_DEVICE_SIZE, '\x7f');
  *result = qk_dev_gstat(h, type, out.data());
  return dumpLines(out.data(), out.size());
}

// A network device keeps the flags its OPEN set; a serial device on a line
// where no instrument answers turns suspect after its first pass.
const char kNetworkDevice[] = R"(\\127.0.0.61)";

std::vector<std::string> dumpHead(const std::string& port_name, const std::string& status, int app_ix,
                                  char app_id, const std::string& apps) {
  return {
      "### Start dump port 0/\"" + port_name + "\" QK device 0/\"A\" ###",
      "Device status:" + status,
      "app_ix=" + std::to_string(app_ix) + " app_id=" + app_id +
          " NR_RBUFS=10 NR_WBUFS=10 APPS/DEV=8 DEVS/PORT=16",
      "Active Apps (ix/id/PID): " + apps,
      "BCC_errs: 0  RRTRY_ctr: 0  WRRTRY_ctr: 0  PKT_thrown: 0",
      "PKT_written: 0 WRITE_err: 0 PKT_read: 0  READ_err: 0",
  };
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LinkApiTest, DumpOfAFreshDevice) {
  // An instrument that takes the driver's datagrams and answers nothing: no
  // counter moves and the record stays in contact for 10 s.
  UdpPeer instrument;
  ASSERT_TRUE(instrument.bind("127.0.0.61", 11000));
  qk_dev_handle h;
  ASSERT_TRUE(open(&h, kNetworkDevice, 'A', '?'));
  ASSERT_TRUE(eventually([&] { return (loadShared(record(h).flags) & QK_DEV_INIT) == 0; }));
  int result = 1;
  auto lines = dumpOf(&h, 0, &result);
  EXPECT_EQ(result, 0);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(lines, concat(dumpHead(kNetworkDevice, "RUN ", 0, 'a', "0/a/" + pid + " "),
                          {
                              "Empty R-fifos: 0 1 2 3 4 5 6 7 ",
                              "Empty W-fifos: 0 1 2 3 4 5 6 7 ",
                              "Unused R-buffers: 0 1 2 3 4 5 6 7 8 9 ",
                              "Unused W-buffers: 0 1 2 3 4 5 6 7 8 9 ",
                              "### End QK device dump ###",
                          }));
}

TEST_F(LinkApiTest, DumpListsQueuesBuffersAndLostBuffers) {
  qk_dev_handle a, b;
  ASSERT_TRUE(open(&a, "COM1", 'A', '?'));
  ASSERT_TRUE(open(&b, "COM1", 'A', '?'));
  qk_device& d = record(a);
  // Nobody answers on COM1: the record turns suspect and, with a long
  // time-out, stays so; while it has INIT its queues and buffers are not
  // touched by the port thread.
  int timeout[2] = {3600, 0};
  ASSERT_EQ(qk_dev_sstat(&a, 0, timeout), 0);
  ASSERT_TRUE(eventually([&] { return (loadShared(d.flags) & QK_DEV_SUSP) != 0; }));
  ASSERT_EQ(qk_dev_write(&a, 3, "abc", 77, 0), 0);
  ASSERT_EQ(qk_dev_write(&a, 2, "de", 0, 0), 0);
  qk_buffer& lost = d.rbuf[3];  // USED, but in no R-FIFO
  lost.app_id = 'a';
  lost.len = 5;
  storeShared(lost.flags, uint32_t{QK_BUF_USED});
  ASSERT_EQ(deliverTelegram(d, 1, 'b', "bXYZ"), 0);

  int result = 1;
  auto lines = dumpOf(&a, 0, &result);
  EXPECT_EQ(result, 0);
  const std::string pid = std::to_string(getpid());
  const std::vector<std::string> body = {
      "Empty R-fifos: 0 2 3 4 5 6 7 ",
      "R-FIFO 1 owns Rbufs: [0]  Free: 9",
      "Empty W-fifos: 1 2 3 4 5 6 7 ",
      "W-FIFO 0 owns Wbufs: [0] [1]  Free: 8",
      "Unused R-buffers: 1 2 4 5 6 7 8 9 ",
      "Rbuf 0: USED by app_id: b  len:   4  wparam: 0",
      "Rbuf 3: USED by app_id: a  len:   5  wparam: 0",
      "!! Rbuf 3 used but not in Rfifos !!",
      "Unused W-buffers: 2 3 4 5 6 7 8 9 ",
      "Wbuf 0: USED by app_id: a  len:   3  wparam: 77",
      "Wbuf 1: USED by app_id: a  len:   2  wparam: 0",
      "### End QK device dump ###",
  };
  EXPECT_EQ(lines, concat(dumpHead("COM1", "RUN INIT SUSP", 0, 'a', "0/a/" + pid + " 1/b/" + pid + " "), body));

  // Type -133 dumps the handle's device as application 0, leaving the handle.
  const qk_dev_handle before = b;
  lines = dumpOf(&b, -133, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lines, concat(dumpHead("COM1", "RUN INIT SUSP", 0, 'a', "0/a/" + pid + " 1/b/" + pid + " "), body));
  EXPECT_EQ(memcmp(&before, &b, sizeof b), 0);

  // Type 0 speaks for the caller.
  lines = dumpOf(&b, 0, &result);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "app_ix=1 app_id=b NR_RBUFS=10 NR_WBUFS=10 APPS/DEV=8 DEVS/PORT=16");
}

TEST_F(LinkApiTest, DumpOfAPortThatIsNotOpen) {
  qk_dev_handle h;
  ASSERT_TRUE(open(&h, "COM1", 'A', '?'));
  qk_dev_handle elsewhere = h;
  elsewhere.port = 5;
  int result = 1;
  EXPECT_EQ(dumpOf(&elsewhere, -133, &result),
            std::vector<std::string>{"Can't dump: Port not open, no memory allocated"});
  EXPECT_EQ(result, 0);
}

TEST_F(LinkApiTest, DumpOfAllPortsCoversEveryRecordOfEachOpenPort) {
  qk_dev_handle serial, net;
  ASSERT_TRUE(open(&serial, "COM1", 'A', '?'));
  ASSERT_EQ(openDevice(&net, R"(\\127.0.0.33)", 'B', 'B'), 0);
  for (int type : {-134, -135}) {
    SCOPED_TRACE(type);
    int result = 1;
    auto lines = dumpOf(nullptr, type, &result);
    EXPECT_EQ(result, 0);
    int ends = 0;
    std::vector<size_t> blank_runs;  // lengths of runs of " " lines
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "### End QK device dump ###") {
        ++ends;
        size_t run = 0;
        while (i + 1 + run < lines.size() && lines[i + 1 + run] == " ") ++run;
        blank_runs.push_back(run);
      }
    }
    EXPECT_EQ(ends, 2 * QK_DEVS_PER_PORT);
    ASSERT_EQ(blank_runs.size(), 2u * QK_DEVS_PER_PORT);
    for (size_t i = 0; i < blank_runs.size(); ++i) {
      bool last_of_port = i % QK_DEVS_PER_PORT == QK_DEVS_PER_PORT - 1;
      EXPECT_EQ(blank_runs[i], last_of_port ? 3u : 1u) << "device dump " << i;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], R"(### Start dump port 0/"COM1" QK device 0/"A" ###)");
    auto net_start = std::find(lines.begin(), lines.end(),
                               R"(### Start dump port 1/"\\127.0.0.33" QK device 0/"B" ###)");
    EXPECT_NE(net_start, lines.end());
  }
}

// ---------------------------------------------------------------------------
// Without a driver, and with bad handles

TEST_F(NoDriverTest, CallsThatNeedTheDriverGiveMinus18) {
  int running = 0;
  char text[32];
  int io[2] = {0, 0};
  qk_dev_handle h;
  EXPECT_EQ(qk_dev_gstat(nullptr, 3, &running), QK_E_NO_DRIVER);
  EXPECT_EQ(qk_dev_gstat(nullptr, 1, text), QK_E_NO_DRIVER);
  EXPECT_EQ(qk_dev_gstat(nullptr, -134, text), QK_E_NO_DRIVER);
  EXPECT_EQ(openDevice(&h, "COM1", 'A', '?'), QK_E_NO_DRIVER);
  EXPECT_EQ(qk_dev_sstat(nullptr, -1347, io), QK_E_NO_DRIVER);
  EXPECT_EQ(qk_dev_sstat(nullptr, -1743, io), QK_E_NO_DRIVER);
  // Argument checks come before the driver is looked for.
  const std::string name33(33, 'C');
  EXPECT_EQ(openDevice(nullptr, "COM1", 'A', '?'), QK_E_TYPE);
  EXPECT_EQ(openDevice(nullptr, name33.c_str(), 'A', '?'), QK_E_NAME);
  EXPECT_EQ(openDevice(&h, name33.c_str(), 'A', '?'), QK_E_NAME);
}

TEST_F(NoDriverTest, HandleCheckRefusesBadHandlesThenUnmappedArea) {
  char buffer[QK_DUMP_DEVICE_SIZE];
  int len = 0, seq = 0;
  struct Call {
    const char* what;
    std::function<int(qk_dev_handle*)> call;
  };
  const Call calls[] = {
      {"close", [](qk_dev_handle* h) { return qk_dev_close(h); }},
      {"write", [](qk_dev_handle* h) { return qk_dev_write(h, 1, "x", 0, 0); }},
      {"read", [&](qk_dev_handle* h) { return qk_dev_read(h, &len, buffer, &seq); }},
      {"gstat 0", [&](qk_dev_handle* h) { return qk_dev_gstat(h, 0, buffer); }},
      {"sstat 0", [](qk_dev_handle* h) { int io[2] = {9, 0}; return qk_dev_sstat(h, 0, io); }},
      {"alive", [](qk_dev_handle* h) { return qk_dev_alive(h) == 0 ? 0 : 1; }},
  };
  auto handle = [](int port, int dev, int app) {
    qk_dev_handle h = closedHandle();
    h.port = port;
    h.dev = dev;
    h.app = app;
    return h;
  };
  const qk_dev_handle bad[] = {closedHandle(), handle(16, 0, 0), handle(0, 16, 0),
                               handle(0, 0, 8), handle(0, -1, 0)};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    const bool is_alive = std::string(c.what) == "alive";
    EXPECT_EQ(c.call(nullptr), is_alive ? 0 : QK_E_BAD_HANDLE);
    for (qk_dev_handle h : bad) {
      EXPECT_EQ(c.call(&h), is_alive ? 0 : QK_E_BAD_HANDLE) << h.port << "/" << h.dev << "/" << h.app;
    }
    // In range, but this process has no area. (Close is left out: it may
    // release the view a real handle holds, and this one holds none.)
    if (std::string(c.what) != "close") {
      qk_dev_handle unmapped = handle(15, 15, 7);
      EXPECT_EQ(c.call(&unmapped), is_alive ? 0 : QK_E_UNREACHABLE);
    }
  }
  qk_dev_handle h = closedHandle();
  EXPECT_EQ(qk_dev_write(&h, 0, "x", 0, 0), QK_E_LENGTH);  // length is checked first
}

}  // namespace
}  // namespace lumbra::test
