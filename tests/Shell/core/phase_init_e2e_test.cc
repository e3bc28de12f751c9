// Phase initialisation end to end: "Lumbra.cfg" in a temporary home names a
// group for a simulated KM4405 on the network; a client writes the command
// into "ST_EXECUTE" through the server callback, the group sends the phase
// configuration through the real driver, and the client reads the result
// text back. The test ticks the group itself (no ticker thread), so that the
// state every command meets is fixed: connected and idle, a poll pending,
// or no connection.
//
// Instrument addresses: 127.0.0.190 to 127.0.0.192 and 127.0.0.220 to
// 127.0.0.222, one per test (cases run in parallel).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/ini_file.h"
#include "base/text_file.h"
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
  // Ticks every 50 ms, as the ticker does (a phase telegram waits for its
  // acknowledgement for 20 ticks), until `condition` holds.
  bool tickUntil(const std::function<bool()>& condition) {
    auto next = std::chrono::steady_clock::now();
    return eventually([&] {
      if (std::chrono::steady_clock::now() >= next) {
        tick();
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      }
      return condition();
    });
  }
  // Ticks until the group communicates (state 3).
  bool tickUntilConnected() {
    return eventually([&] {
      tick();
      return topic->isCommOk();
    });
  }

  // Writes `command` into ST_EXECUTE as a client does, lets the ticks carry
  // the run out (the write's work is done when the callback says so) and
  // reads the result text back.
  std::string run(const std::string& command) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = bstrFromUtf8(command);
    const HRESULT written = callback->WriteTag(execute, &value);
    VariantClear(&value);
    EXPECT_EQ(written, S_OK) << "a write of ST_EXECUTE is carried out whatever its result";
    EXPECT_TRUE(tickUntil([&] { return callback->writeWait(execute).count() == 0; }));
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

  // The write was done once the group had identified the instrument again
  // and asked for its id, which now matches.
  EXPECT_TRUE(topic->isCommOk());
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

// The file named by a client: only a regular file (also through a symbolic
// link) of at most 1 MiB is read, and its open never blocks. Anything else
// ends like a missing file and changes nothing: not the group's file, not
// its function blocks, not the saved configuration.
TEST_F(PhaseInitE2eTest, OnlyARegularFileOfBoundedSizeIsRead) {
  start(220);
  ASSERT_TRUE(tickUntilConnected()) << trace();
  ASSERT_EQ(run("PhaseInit " + iniPath()), "OK") << trace();
  ASSERT_TRUE(tickUntilConnected()) << trace();
  const std::string fifo = workDir() + "/fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = workDir() + "/big.ini";
  std::string bigText = std::string(kIniText);
  bigText += std::string(kMaxTextFileSize + 1 - bigText.size(), '\n');
  writeFile(big, bigText);
  const std::string limit = workDir() + "/limit.ini";
  writeFile(limit, bigText.substr(0, kMaxTextFileSize));
  const std::string link = workDir() + "/link.ini";
  std::filesystem::create_symlink(iniPath(), link);

  const struct {
    std::string path;
    std::string result;
  } cases[] = {
      {"/dev/ptmx", "Err: Couldn't access inifile, check path/filename"},
      {"/dev/zero", "Err: Couldn't access inifile, check path/filename"},
      {fifo, "Err: Couldn't access inifile, check path/filename"},
      {workDir(), "Err: Couldn't access inifile, check path/filename"},
      {big, "Err: Couldn't access inifile, check path/filename"},
      {limit, "OK"},
      {link, "OK"},
  };
  for (const auto& c : cases) {
    const std::string savedPathBefore = [&] {
      IniFile saved(home() + "/Lumbra.cfg");
      saved.read();
      return saved.getValue("GROUP1", "INIFILEPATH");
    }();
    EXPECT_EQ(run("PhaseInit " + c.path), c.result) << c.path << trace();
    IniFile saved(home() + "/Lumbra.cfg");
    ASSERT_TRUE(saved.read());
    EXPECT_EQ(saved.getValue("GROUP1", "INIFILEPATH"), c.result == "OK" ? c.path : savedPathBefore) << c.path;
    EXPECT_EQ(topic->getIniFileName(), c.result == "OK" ? c.path : savedPathBefore) << c.path;
    EXPECT_EQ(topic->transLogic().getFbCount(), 2) << c.path;
    ASSERT_TRUE(tickUntilConnected()) << trace();
  }
}

// Each run reads its file afresh: a block deleted from the file is no
// longer sent, and a file without function blocks is refused without
// taking the group's file, its blocks or its saved path.
TEST_F(PhaseInitE2eTest, EachRunReadsItsFileAfresh) {
  start(221);
  ASSERT_TRUE(tickUntilConnected()) << trace();
  ASSERT_EQ(run("PhaseInit " + iniPath()), "OK") << trace();
  ASSERT_TRUE(tickUntilConnected()) << trace();

  const std::string other = workDir() + "/other.ini";
  writeFile(other, "[FbList - GROUP1]\r\nMix1=2500/7\r\n\r\n[Unit - GROUP1]\r\nMaxUnits=300\r\n");
  const std::size_t before = phaseTelegrams().size();
  ASSERT_EQ(run("PhaseInit " + other), "OK") << trace();
  const std::vector<Bytes> phases = phaseTelegrams();
  std::vector<Bytes> sent(phases.begin() + static_cast<long>(before), phases.end());
  ASSERT_EQ(sent.size(), 4u) << trace();
  EXPECT_EQ(sent[1], kMix1) << "Dose is in the old file only";
  EXPECT_EQ(instrument->phaseConfiguration().blocks.size(), 1u);
  ASSERT_TRUE(tickUntilConnected()) << trace();

  const std::string wrong = workDir() + "/wrong.ini";
  writeFile(wrong, "[ItemList - GROUP1]\r\nGROUP1!Speed=I12,2,300\r\n");
  EXPECT_EQ(run("PhaseInit " + wrong), "Error reading INI-File") << trace();
  EXPECT_EQ(topic->getIniFileName(), other);
  EXPECT_EQ(topic->transLogic().getFbCount(), 1);
  IniFile saved(home() + "/Lumbra.cfg");
  ASSERT_TRUE(saved.read());
  EXPECT_EQ(saved.getValue("GROUP1", "INIFILEPATH"), other);
}

// A new configuration id that cannot be saved is not sent to the
// instrument: the run says so, the group and the file keep the old id.
TEST_F(PhaseInitE2eTest, AnIdThatCannotBeSavedIsNotSent) {
  instrument->setConfigId(77);
  start(222);
  ASSERT_TRUE(tickUntilConnected()) << trace();
  // The configuration's place is taken by a directory: no save can
  // replace it.
  std::filesystem::remove(home() + "/Lumbra.cfg");
  std::filesystem::create_directory(home() + "/Lumbra.cfg");
  const std::size_t before = phaseTelegrams().size();
  EXPECT_EQ(run("PhaseInit " + iniPath()), UpdateMngr::kPhaseNotSaved) << trace();
  const std::vector<Bytes> phases = phaseTelegrams();
  std::vector<Bytes> sent(phases.begin() + static_cast<long>(before), phases.end());
  EXPECT_EQ(sent, (std::vector<Bytes>{kStart, kMix1, kDose, kUnits})) << "no ae";
  EXPECT_EQ(topic->getConfigId(), 0);
  EXPECT_EQ(instrument->phaseConfiguration().id, 77u);
  EXPECT_TRUE(log.hasLineEndingWith(
      "GROUP1: UpdateMngr::phaseInit(): PhaseInit <ae> not sent: the new configuration id could not be saved"));
}

}  // namespace
}  // namespace lumbra::test
