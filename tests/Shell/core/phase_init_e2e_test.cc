// Phase initialisation end to end: "Lumbra.cfg" in a temporary home names a
// group for a simulated KM4405 on the network; a client writes the command
// into "ST_EXECUTE" through the server callback, the group sends the phase
// configuration through the real driver, and the client reads the result
// text back. The test ticks the group itself (no ticker thread), so that the
// state every command meets is fixed: connected and idle, a poll pending,
// or no connection.
//
// Instrument addresses: 127.0.0.190 to 127.0.0.193, one per test (cases run
// in parallel).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/ini_file.h"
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

using qksim::Bytes;

// The INI file of the tests: two function blocks and 300 units.
constexpr char kIniText[] =
    "[FbList - GROUP1]\r\nMix1=2500/7\r\nDose=3500/300\r\n\r\n[Unit - GROUP1]\r\nMaxUnits=300\r\n";

class PhaseInitE2eTest : public DriverTest {
 protected:
  void TearDown() override {
    callback.reset();  // the group closes its device
    instrument.stop();
    DriverTest::TearDown();
  }

  std::string home() const { return workDir() + "/home"; }

  // Puts the instrument at 127.0.0.`last`, names it as GROUP1 in
  // "Lumbra.cfg", writes the INI file and loads the configuration as the
  // program does, without the ticker.
  void start(int last) {
    std::string error;
    ASSERT_TRUE(instrument.startNetwork("127.0.0." + std::to_string(last), &error)) << error;
    std::filesystem::create_directories(home());
    std::ofstream(home() + "/Lumbra.cfg", std::ios::binary)
        << "[GROUP1]\r\nCOMPORT=" << instrument.comPort()
        << "\r\nDEVTYPE=0\r\nSLAVEADDRESS=0\r\nBAUDRATE=19200\r\nMESSAGETIMEOUT=5000\r\nCONFIGID=0\r\n";
    writeFile(iniPath(), kIniText);
    callback = std::make_unique<CShellCallback>(home());
    ::startDriver();
    ASSERT_EQ(checkVersions(), 0);
    callback->loadConfiguration();
    const auto groups = callback->getRoot().copyChildren();
    ASSERT_EQ(groups.size(), 1u);
    topic = dynamic_cast<CTopic*>(groups[0]);
    ASSERT_NE(topic, nullptr);
    execute = add("GROUP1.ST_EXECUTE");
    ASSERT_NE(execute, nullptr);
  }

  std::string iniPath() const { return workDir() + "/phases.ini"; }
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  CTag* add(const std::string& name) {
    CTag* tag = callback->requestTag(name, "", VT_EMPTY);
    if (tag != nullptr) tag->addGroupUse();
    return tag;
  }

  // One tick of the group, as the ticker gives it.
  void tick() { topic->timerTick(50); }
  // Ticks until the group communicates (state 3).
  bool tickUntilConnected() {
    return eventually([&] {
      tick();
      return topic->isCommOk();
    });
  }

  // Writes `command` into ST_EXECUTE as a client does and reads the result
  // text back.
  std::string run(const std::string& command) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = bstrFromUtf8(command);
    const HRESULT written = callback->WriteTag(execute, &value);
    VariantClear(&value);
    EXPECT_EQ(written, S_OK) << "a write of ST_EXECUTE is carried out whatever its result";
    callback->ReadTag(execute);
    std::lock_guard<std::recursive_mutex> itemLock(pointLock());
    GPvariant read;
    read.set(execute->value);
    return read.valueText();
  }

  // The phase telegrams the instrument received ("as", "aw", "au", "ae"),
  // in order.
  std::vector<Bytes> phaseTelegrams() const {
    std::vector<Bytes> phases;
    for (const Bytes& t : instrument.seen()) {
      if (t.size() >= 2 && t[0] == 'a' && std::string("swue").find(static_cast<char>(t[1])) != std::string::npos) {
        phases.push_back(t);
      }
    }
    return phases;
  }

  std::string trace() const {
    std::string all = "\ntelegrams:" + instrument.seenText();
    for (const auto& line : log.lines()) all += "\n" + line;
    return all;
  }

  CapturedLog log;
  SimulatedInstrument instrument{"4405"};
  std::unique_ptr<CShellCallback> callback;
  CTopic* topic = nullptr;
  CTag* execute = nullptr;
};

const Bytes kStart{'a', 's'};
const Bytes kMix1{'a', 'w', 2, 4, 'M', 'i', 'x', '1', 0, 7};
const Bytes kDose{'a', 'w', 3, 4, 'D', 'o', 's', 'e', 1, 44};
const Bytes kUnits{'a', 'u', 1, 44};

// The whole run: the telegrams in order with the bytes the instrument got,
// "OK" read back, the new id in the end telegram equal to the one in the
// saved configuration (with the INI file's path), the group identifying the
// instrument again, which now reports that id, and the logical items
// enabled.
TEST_F(PhaseInitE2eTest, ConfiguresTheInstrumentAndStampsTheConfiguration) {
  instrument->setConfigId(77);
  start(190);
  ASSERT_TRUE(tickUntilConnected()) << trace();
  EXPECT_FALSE(topic->commManager().isLogicalsEnabled()) << "ids differ before: 0 and the instrument's 77";
  const std::size_t seenBefore = instrument.seen().size();

  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(run("PhaseInit " + iniPath()), "OK") << trace();
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));

  const std::vector<Bytes> phases = phaseTelegrams();
  ASSERT_EQ(phases.size(), 5u) << trace();
  EXPECT_EQ(phases[0], kStart);
  EXPECT_EQ(phases[1], kMix1) << "2500/7: 2500 / 1000, the name, 7 high byte first";
  EXPECT_EQ(phases[2], kDose);
  EXPECT_EQ(phases[3], kUnits) << "MaxUnits 300: 1, 44";
  ASSERT_EQ(phases[4].size(), 6u);
  const std::uint32_t id = phases[4][2] | phases[4][3] << 8 | phases[4][4] << 16 |
                           static_cast<std::uint32_t>(phases[4][5]) << 24;
  EXPECT_GE(id, before);
  EXPECT_LE(id, after);
  EXPECT_EQ(topic->getConfigId(), static_cast<int>(id));
  EXPECT_EQ(instrument->phaseConfiguration(),
            (qksim::PhaseConfiguration{{{2, "Mix1", 7}, {3, "Dose", 300}}, 300, id}));

  IniFile saved(home() + "/Lumbra.cfg");
  ASSERT_TRUE(saved.read());
  EXPECT_EQ(saved.getValueInt("GROUP1", "CONFIGID"), static_cast<int>(id));
  EXPECT_EQ(saved.getValue("GROUP1", "INIFILEPATH"), iniPath());

  // Back in state 2: the next ticks identify the instrument again and ask
  // for its id, which now matches.
  EXPECT_FALSE(topic->isCommOk());
  ASSERT_TRUE(tickUntilConnected()) << trace();
  const auto seen = instrument.seen();
  const Bytes av{'a', 'v'};
  EXPECT_EQ(std::count(seen.begin() + static_cast<long>(seenBefore), seen.end(), av), 1) << trace();
  EXPECT_TRUE(topic->commManager().isLogicalsEnabled()) << trace();
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr:phaseInit(): ... done")) << trace();
}

// Commands that cannot run while the device is connected and idle, and each
// refusal of the instrument: the result text read back, nothing sent for the
// commands that stop before the start, the instrument's configuration left
// as it was. A correct command afterwards starts over and succeeds.
TEST_F(PhaseInitE2eTest, EachFailureEndsWithItsText) {
  instrument->setConfigId(77);
  start(191);
  ASSERT_TRUE(tickUntilConnected()) << trace();
  const std::string noBlocks = workDir() + "/no-blocks.ini";
  writeFile(noBlocks, "[Unit - GROUP1]\r\nMaxUnits=300\r\n");
  const std::string command = "PhaseInit " + iniPath();

  struct Case {
    const char* what;
    std::string command;
    qksim::PhaseRefusals refusals;
    bool running;
    std::string result;
    std::vector<Bytes> sent;  // the phase telegrams the command sends
  };
  const std::vector<Case> cases = {
      {"no path", "PhaseInit", {}, false, "Invalid command", {}},
      {"lower case", "phaseInit " + iniPath(), {}, false, "Err: Unknown command", {}},
      {"missing INI file", "PhaseInit " + workDir() + "/missing.ini", {}, false,
       "Err: Couldn't access inifile, check path/filename", {}},
      {"no function blocks", "PhaseInit " + noBlocks, {}, false, "Error reading INI-File", {}},
      {"phases running", command, {}, true, "Err: Rejected by device: Device busy (phases active)?", {kStart}},
      {"block refused", command, {.block = "Dose"}, false, "Err: PhaseInit <aw 3Dose300>", {kStart, kMix1, kDose}},
      {"units refused", command, {.units = true}, false, "Err: Phase init <au> failed",
       {kStart, kMix1, kDose, kUnits}},
  };
  for (const Case& c : cases) {
    instrument->setFaults({.phase_refusals = c.refusals});
    instrument->setPhasesRunning(c.running);
    const std::size_t before = phaseTelegrams().size();
    EXPECT_EQ(run(c.command), c.result) << c.what << trace();
    const std::vector<Bytes> phases = phaseTelegrams();
    EXPECT_EQ(std::vector<Bytes>(phases.begin() + static_cast<long>(before), phases.end()), c.sent) << c.what;
    EXPECT_EQ(instrument->phaseConfiguration().id, 77u) << c.what;
    EXPECT_TRUE(topic->isCommOk()) << c.what << ": a failed run leaves the connection alone";
    EXPECT_EQ(topic->commManager().pendingCount(), 0) << c.what;
  }

  // The end refused: the group already holds (and saved) the new id, the
  // instrument keeps the old one.
  instrument->setFaults({.phase_refusals = {.end = true}});
  instrument->setPhasesRunning(false);
  EXPECT_EQ(run(command), "Err: Phase init <ae> failed") << trace();
  EXPECT_EQ(instrument->phaseConfiguration().id, 77u);
  EXPECT_NE(topic->getConfigId(), 0);

  instrument->setFaults({});
  EXPECT_EQ(run(command), "OK") << trace();
  EXPECT_EQ(instrument->phaseConfiguration().id, static_cast<std::uint32_t>(topic->getConfigId()));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::phaseInit(): <as> ERROR. Device busy (phases active)?"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::phaseInit():   PhaseInit <aw 3 Dose 300> ERROR"));
}

// The preconditions: a poll still pending, and a device that does not
// answer, where a wrong command's text gives way to the later check's. No
// phase telegram goes out.
TEST_F(PhaseInitE2eTest, PreconditionsKeepTheCommandFromRunning) {
  start(192);
  ASSERT_TRUE(tickUntilConnected()) << trace();
  ASSERT_NE(add("GROUP1.md13"), nullptr);
  tick();  // sends the poll of md13; its reply is read by the next tick
  ASSERT_GT(topic->commManager().pendingCount(), 0);
  EXPECT_EQ(run("PhaseInit " + iniPath()), "Err: MessageList not empty, wait & retry") << trace();

  // Silent: the connection goes, and the unanswered poll expires.
  instrument.setSilent(true);
  EXPECT_TRUE(eventually([&] {
    tick();
    return !topic->isCommOk() && topic->commManager().pendingCount() == 0;
  }, std::chrono::seconds(40))) << trace();
  EXPECT_EQ(run("phaseinit " + iniPath()), "Err: Device NOT alive, check device & connections") << trace();
  EXPECT_TRUE(phaseTelegrams().empty()) << trace();
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(linesInOrder(
      [&] {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
      }(),
      {".*GROUP1: UpdateMngr:phaseInit\\(\\): cmd:PhaseInit .*  MessageList not empty",
       ".*GROUP1: UpdateMngr:phaseInit\\(\\): cmd:PhaseInit .* Can't init",
       ".*GROUP1: UpdateMngr:phaseInit\\(\\): Unknown command:phaseinit",
       ".*GROUP1: UpdateMngr:phaseInit\\(\\): cmd:phaseinit .* Device NOT alive \\(open one of the ST_ items\\)\\)",
       ".*GROUP1: UpdateMngr:phaseInit\\(\\): cmd:phaseinit .* Can't init"}))
      << trace();
}

}  // namespace
}  // namespace lumbra::test
