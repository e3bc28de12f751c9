// The server callback end to end: "Lumbra.cfg" in a temporary home names a
// group for a simulated KM4405 on the network (UDP on a loopback address) or
// on a serial line (COM1, a pseudo-terminal); the callback starts (finds)
// the real driver, checks the versions, loads the group and runs its ticker.
// The test plays the toolkit: it asks for items, reads and writes them, and
// gives them back, also from several threads at once while the ticker runs.
//
// Instrument addresses: 127.0.0.170 to 127.0.0.179, one per test (cases run
// in parallel).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/shell_callback.h"
#include "core/start_up.h"
#include "core/topic.h"
#include "items/gpvariant.h"
#include "items/poll_item.h"
#include "support/driver_fixture.h"
#include "support/shell_test_support.h"
#include "support/simulated_instrument.h"

namespace lumbra::test {
namespace {

// The network driver notices a silent instrument after about 10 s without a
// datagram, the serial one after the 5-second time-out of a SUSP device.
constexpr std::chrono::milliseconds kSilenceDeadline = 40s;

// What a client read: the result, the value as text and the quality.
struct Reading {
  HRESULT result = E_FAIL;
  std::string text;
  std::uint16_t quality = 0;
  bool good() const { return result == S_OK && quality == OPC_QUALITY_GOOD; }
};

class ShellCallbackE2eTest : public DriverTest, public ::testing::WithParamInterface<Link> {
 protected:
  void TearDown() override {
    callback.reset();  // the ticker stops, the group closes its device
    instrument.stop();
    DriverTest::TearDown();
  }

  // Puts the instrument on the test's link (127.0.0.`last` or COM1), names
  // it as GROUP1 in "Lumbra.cfg" and starts the callback as the program
  // does: driver, versions, configuration, ticker.
  void start(int last) {
    std::string error;
    ASSERT_TRUE(GetParam() == Link::kNetwork
                    ? instrument.startNetwork("127.0.0." + std::to_string(last), &error)
                    : instrument.startSerial(com1().master(), com1().slavePath(), "COM1", &error))
        << error;
    const std::string home = workDir() + "/home";
    std::filesystem::create_directories(home);
    std::ofstream(home + "/Lumbra.cfg", std::ios::binary)
        << "[GROUP1]\r\nCOMPORT=" << instrument.comPort()
        << "\r\nDEVTYPE=0\r\nSLAVEADDRESS=0\r\nBAUDRATE=19200\r\nMESSAGETIMEOUT=5000\r\n";
    callback = std::make_unique<CShellCallback>(home);
    ::startDriver();
    ASSERT_EQ(checkVersions(), 0);
    callback->loadConfiguration();
    ASSERT_EQ(callback->getRoot().copyChildren().size(), 1u);
    callback->startTicker();
  }

  // requestTag as a client's group adds an item: the item, in use. The
  // toolkit's lock keeps an item that one client is adding from being
  // removed by another in between.
  CTag* add(const std::string& name) {
    std::lock_guard<std::mutex> toolkit(toolkitLock);
    CTag* tag = callback->requestTag(name, "", VT_EMPTY);
    if (tag != nullptr) tag->addGroupUse();
    return tag;
  }

  // Gives the items back as a client's group removes them.
  HRESULT remove(std::vector<CTag*> tags) {
    std::lock_guard<std::mutex> toolkit(toolkitLock);
    for (CTag* tag : tags) tag->removeGroupUse();
    return callback->Remove(static_cast<std::uint32_t>(tags.size()), tags.data());
  }

  Reading read(CTag* tag) {
    Reading reading;
    reading.result = callback->ReadTag(tag);
    std::lock_guard<std::recursive_mutex> itemLock(pointLock());
    GPvariant value;
    value.set(tag->value);
    reading.text = value.valueText();
    reading.quality = tag->quality;
    return reading;
  }

  HRESULT writeText(CTag* tag, const std::string& text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = bstrFromUtf8(text);
    const HRESULT result = callback->WriteTag(tag, &value);
    VariantClear(&value);
    return result;
  }

  std::string trace() const {
    std::string all = "\ntelegrams:" + instrument.seenText();
    for (const auto& line : log.lines()) all += "\n" + line;
    return all;
  }

  std::mutex toolkitLock;
  CapturedLog log;
  SimulatedInstrument instrument{"4405"};
  std::unique_ptr<CShellCallback> callback;
};

// A client's life with one group: an item's value arrives with good quality,
// a write reaches the instrument's memory, the weight item shows the
// instrument's weight, ST_COMM_OK follows the instrument's silence and
// recovery (memory items read bad meanwhile), and when the client gives its
// items back the group closes its device.
TEST_P(ShellCallbackE2eTest, AClientReadsWritesAndFollowsTheInstrument) {
  instrument->setDword(13, 1234);
  std::string error;
  ASSERT_TRUE(instrument->applyWeightSetting("A=12.50kg", &error)) << error;
  start(170);
  CTag* md13 = add("GROUP1.md13");
  CTag* weight = add("GROUP1.ST_WGT_A");
  CTag* commOk = add("GROUP1.ST_COMM_OK");
  ASSERT_TRUE(md13 && weight && commOk);

  EXPECT_TRUE(eventually([&] { return read(md13).good() && read(md13).text == "1234"; })) << read(md13).text << trace();
  EXPECT_TRUE(eventually([&] { return read(weight).good() && read(weight).text == "     12.50 kg"; }))
      << "'" << read(weight).text << "'" << trace();
  EXPECT_EQ(read(commOk).text, "-1");

  EXPECT_EQ(writeText(md13, "-4321"), S_OK);
  EXPECT_TRUE(eventually([&] { return instrument->dword(13) == static_cast<std::uint32_t>(-4321); })) << trace();
  EXPECT_TRUE(eventually([&] { return read(md13).text == "-4321"; }));

  instrument.setSilent(true);
  EXPECT_TRUE(eventually([&] { return read(commOk).text == "0"; }, kSilenceDeadline)) << trace();
  const Reading commOkSilent = read(commOk);
  EXPECT_EQ(commOkSilent.quality, OPC_QUALITY_GOOD) << "ST_COMM_OK keeps its own quality";
  const Reading md13Silent = read(md13);
  EXPECT_EQ(md13Silent.result, S_OK);
  EXPECT_EQ(md13Silent.quality, 0) << "bad without communication";

  instrument->setDword(13, 99);
  instrument.setSilent(false);
  EXPECT_TRUE(eventually([&] { return read(commOk).text == "-1" && read(md13).good() && read(md13).text == "99"; },
                         kSilenceDeadline))
      << trace();

  EXPECT_EQ(remove({md13, weight, commOk}), S_OK);
  const qksim::Bytes off = SimulatedInstrument::spontaneousOff();
  EXPECT_TRUE(eventually([&] { return !instrument.seen().empty() && instrument.seen().back() == off; })) << trace();
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CommMngr::cleanup: communication with Group GROUP1 closed")) << trace();
  EXPECT_EQ(callback->getRoot().findTag("GROUP1.md13"), nullptr);
  EXPECT_NE(callback->getRoot().findTag("GROUP1.ST_COMM_OK"), nullptr) << "status items stay";
}

// Four clients at once while the ticker ticks and telegrams flow: each asks
// for items, reads, writes, queries properties and gives its items back,
// over and over; a fifth thread saves the configuration meanwhile. Nothing
// may deadlock or race (the ThreadSanitizer build runs this), each client's
// last write reaches the instrument, and once every item is given back the
// group closes its device.
TEST_P(ShellCallbackE2eTest, ClientsAtOnceWhileTheTickerRuns) {
  start(171);
  constexpr int kClients = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      const std::string own = "GROUP1.md" + std::to_string(100 + client);
      for (int round = 0; round < kRounds; ++round) {
        CTag* mine = add(own);
        CTag* shared = add("GROUP1.mw" + std::to_string(round % 5));
        CTag* status = add("GROUP1.ST_ACTIVE_POINTS");
        if (mine == nullptr || shared == nullptr || status == nullptr) {
          ++failures;
          return;
        }
        if (writeText(mine, std::to_string(client * 1000 + round)) != S_OK) ++failures;
        if (read(shared).result != S_OK || read(status).result != S_OK) ++failures;
        std::uint32_t count = 0;
        CTag* found = nullptr;
        if (callback->queryPropertyCount(own, &count, &found) != S_OK || found != mine) ++failures;
        const std::uint32_t ids[] = {2, 3};
        VARIANT values[2];
        HRESULT errors[2];
        if (callback->getItemProperties(own, 2, ids, values, errors) != S_OK) ++failures;
        for (VARIANT& value : values) VariantClear(&value);
        if (round + 1 < kRounds) {
          // The others may still use the shared items: E_FAIL then is right.
          remove({mine, shared, status});
        } else {
          std::lock_guard<std::mutex> toolkit(toolkitLock);
          shared->removeGroupUse();
          status->removeGroupUse();
        }
      }
    });
  }
  std::thread saver([&] {
    for (int i = 0; i < 10; ++i) {
      if (!callback->saveConfiguration()) ++failures;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (std::thread& client : clients) client.join();
  saver.join();
  EXPECT_EQ(failures.load(), 0) << trace();

  // Each client's own item is still in use with its last write queued.
  for (int client = 0; client < kClients; ++client) {
    const std::uint32_t expected = static_cast<std::uint32_t>(client * 1000 + kRounds - 1);
    EXPECT_TRUE(eventually([&] { return instrument->dword(100 + client) == expected; }))
        << client << " " << instrument->dword(100 + client).value_or(0) << trace();
  }
  std::vector<CTag*> rest;
  for (int client = 0; client < kClients; ++client) rest.push_back(callback->getRoot().findTag("GROUP1.md" + std::to_string(100 + client)));
  for (int i = 0; i < 5; ++i) {
    if (CTag* tag = callback->getRoot().findTag("GROUP1.mw" + std::to_string(i))) rest.push_back(tag);
  }
  for (CTag* tag : rest) ASSERT_NE(tag, nullptr);
  EXPECT_EQ(remove(rest), S_OK);
  if (CTag* status = callback->getRoot().findTag("GROUP1.ST_ACTIVE_POINTS")) {
    CTag* last[] = {status};
    EXPECT_EQ(callback->Remove(1, last), S_OK);
  }
  EXPECT_TRUE(eventually([&] {
    return !instrument.seen().empty() && instrument.seen().back() == SimulatedInstrument::spontaneousOff();
  })) << trace();
}

INSTANTIATE_TEST_SUITE_P(Links, ShellCallbackE2eTest, ::testing::Values(Link::kNetwork, Link::kSerial),
                         [](const ::testing::TestParamInfo<Link>& info) { return linkName(info.param); });

}  // namespace
}  // namespace lumbra::test
