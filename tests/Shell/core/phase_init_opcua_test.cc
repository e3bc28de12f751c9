// Phase initialisation as an OPC UA client starts it: the lumbra program
// runs against the real driver and a simulated KM4405 on the network; the
// stack's own client writes the command into the node GROUP1.ST_EXECUTE and
// reads the result text back from it.
//
// Instrument addresses: 127.0.0.193 and 127.0.0.223.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/ini_file.h"
#include "opcua/client.h"
#include "support/driver_fixture.h"
#include "support/simulated_instrument.h"

namespace lumbra::test {
namespace {

namespace fs = std::filesystem;

class PhaseInitOpcUaTest : public DriverTest {
 protected:
  void TearDown() override {
    client.disconnect();
    server.kill();
    instrument.stop();
    DriverTest::TearDown();
  }

  // The value of `node` as text ("" when it holds none), or the read's
  // failure.
  std::string readText(const opcua::NodeId& node) {
    std::vector<opcua::DataValue> values;
    const opcua::ClientStatus status = client.readValues({node}, &values);
    if (!status.ok()) return "read failed: " + status.toString();
    if (values.size() != 1 || !values[0].value) return "no value";
    const std::string* text = std::get_if<std::string>(&values[0].value->scalar);
    return text != nullptr ? *text : "not a text";
  }

  std::uint32_t write(const opcua::NodeId& node, const std::string& command) {
    std::uint32_t status = 0xFFFFFFFF;
    EXPECT_TRUE(client.writeValue(node, opcua::Variant::of(command), &status).ok());
    return status;
  }

  // Starts lumbra with GROUP1 for the instrument at 127.0.0.`last` (model
  // 0), the INI file `ini` written, and connects the client; the node id of
  // GROUP1.ST_EXECUTE in `execute`.
  void start(int last, const std::string& ini) {
    std::string error;
    ASSERT_TRUE(instrument.startNetwork("127.0.0." + std::to_string(last), &error)) << error;
    const fs::path home = this->home();
    fs::create_directories(home);
    std::ofstream(home / "Lumbra.cfg", std::ios::binary)
        << "[GROUP1]\r\nCOMPORT=" << instrument.comPort()
        << "\r\nDEVTYPE=0\r\nSLAVEADDRESS=0\r\nBAUDRATE=19200\r\nMESSAGETIMEOUT=5000\r\n";
    std::ofstream(ini, std::ios::binary)
        << "[FbList - GROUP1]\r\nMix1=2500/7\r\n[Unit - GROUP1]\r\nMaxUnits=300\r\n";
    // ST_COMM_OK watched keeps the group communicating.
    ASSERT_TRUE(server.start(binDir() + "/lumbra",
                             {"--home", home.string(), "--port", "0", "--watch", "GROUP1.ST_COMM_OK"},
                             {"XDG_CONFIG_HOME=" + workDir() + "/config"}, workDir() + "/lumbra.out"));
    ASSERT_TRUE(server.waitForOutput("GROUP1.ST_COMM_OK = -1 (good)")) << server.output();
    std::smatch port;
    const std::string output = server.output();
    ASSERT_TRUE(std::regex_search(output, port, std::regex("OPC UA endpoint is: opc\\.tcp://[^:\\s]+:(\\d+)")))
        << output;
    endpoint = "opc.tcp://localhost:" + port[1].str();
    ASSERT_TRUE(client.connect(endpoint).ok());
    std::uint16_t ns = 0;
    ASSERT_TRUE(client.namespaceIndex("urn:lumbra:items", &ns).ok());
    execute = opcua::NodeId(ns, std::string("GROUP1.ST_EXECUTE"));
    commOk = opcua::NodeId(ns, std::string("GROUP1.ST_COMM_OK"));
  }

  fs::path home() const { return fs::path(workDir()) / "home"; }

  void stop() {
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.waitForExit());
    EXPECT_EQ(server.exitCode(), 0) << server.output();
  }

  SimulatedInstrument instrument{"4405"};
  ChildProcess server;
  opcua::Client client;
  std::string endpoint;
  opcua::NodeId execute;
  opcua::NodeId commOk;
};

// A write of the command into ST_EXECUTE is Good and runs the phase
// initialisation; the node then reads "OK", the instrument reports the id
// saved in "Lumbra.cfg"; a command without path reads "Invalid command".
TEST_F(PhaseInitOpcUaTest, AClientWritesTheCommandAndReadsTheResult) {
  instrument->setConfigId(77);
  const std::string ini = workDir() + "/phases.ini";
  start(193, ini);

  EXPECT_EQ(write(execute, "PhaseInit " + ini), opcua::kGood) << server.output();
  EXPECT_EQ(readText(execute), "OK") << server.output();
  const std::uint32_t id = instrument->phaseConfiguration().id;
  EXPECT_NE(id, 77u);
  IniFile saved((home() / "Lumbra.cfg").string());
  ASSERT_TRUE(saved.read());
  EXPECT_EQ(saved.getValueInt("GROUP1", "CONFIGID"), static_cast<int>(id));

  EXPECT_EQ(write(execute, "PhaseInit"), opcua::kGood);
  EXPECT_EQ(readText(execute), "Invalid command");
  stop();
}

// A run waits for the instrument several times; meanwhile the endpoint
// serves other clients: a second client's Read is answered while the
// first client's Write still waits, and the Write is answered when the run
// is done, with "OK" to read.
TEST_F(PhaseInitOpcUaTest, OtherClientsAreServedWhileARunGoesOn) {
  const std::string ini = workDir() + "/phases.ini";
  start(223, ini);
  opcua::Client other;
  ASSERT_TRUE(other.connect(endpoint).ok());
  // Each acknowledgement comes late (within the run's wait for it).
  instrument->setFaults({.answer_delay = std::chrono::milliseconds(600)});

  std::atomic<bool> written{false};
  std::uint32_t status = 0xFFFFFFFF;
  std::thread writer([&] {
    EXPECT_TRUE(client.writeValue(execute, opcua::Variant::of("PhaseInit " + ini), &status).ok());
    written = true;
  });
  ASSERT_TRUE(eventually([&] { return instrument.seenCount(qksim::Bytes{'a', 's'}) == 1; })) << server.output();
  std::vector<opcua::DataValue> values;
  EXPECT_TRUE(other.readValues({commOk}, &values).ok());
  EXPECT_FALSE(written.load()) << "the Read was answered while the Write waited";
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].value.has_value());
  instrument->setFaults({});
  writer.join();
  EXPECT_EQ(status, opcua::kGood);
  EXPECT_EQ(readText(execute), "OK") << server.output();
  other.disconnect();
  stop();
}

}  // namespace
}  // namespace lumbra::test
