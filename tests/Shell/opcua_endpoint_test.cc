// The OPC UA endpoint end to end: `lumbra` as a process against a temporary
// home, the real driver and a simulated KM4405 on the network, and another
// stack's client, node-opcua-client, driven through tests/Shell/
// opcua_bridge.mjs (one JSON command per line in, one JSON answer per line
// out). The cases: browsing to a group's items, reading, writing and
// monitoring an item, the status codes of what cannot be done, the loss
// and return of communication, two clients sharing an item, and an item
// given back to its group when the last client lets it go (monitored item
// deleted, read item idle, session of a vanished client timed out), values
// in the type the item advertises, and a crawl of every variable.
//
// Instrument addresses: 127.0.0.140 to 127.0.0.146, one per test (cases run
// in parallel). Without node (or npm) the cases skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/driver_fixture.h"
#include "support/simulated_instrument.h"

extern char** environ;

namespace lumbra::test {
namespace {

// The network driver notices a silent instrument after about 10 s without a
// datagram; a session of a vanished client ends 10 s after its last request.
constexpr std::chrono::milliseconds kLongDeadline = 60s;

// The smallest session timeout the server grants.
constexpr int kSessionTimeoutMs = 10000;

// A parsed JSON value: enough of JSON for the bridge's answers.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> fields;

  // The field `key` of an object; null when there is none.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    for (const auto& [name, value] : fields) {
      if (name == key) return value;
    }
    return none;
  }
  bool isNull() const { return kind == Kind::kNull; }
  std::int64_t integer() const { return static_cast<std::int64_t>(number); }
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // The one value of the text; empty when it is not JSON.
  std::optional<Json> parse() {
    Json value;
    if (!parseValue(&value)) return std::nullopt;
    skipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }
  bool take(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool takeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool parseValue(Json* out) {
    skipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return parseObject(out);
    if (c == '[') return parseArray(out);
    if (c == '"') {
      out->kind = Json::Kind::kString;
      return parseString(&out->text);
    }
    if (takeWord("true") || takeWord("false")) {
      out->kind = Json::Kind::kBool;
      out->boolean = c == 't';
      return true;
    }
    if (takeWord("null")) return true;
    char* end = nullptr;
    const std::string copy(text_.substr(pos_, 40));
    out->number = std::strtod(copy.c_str(), &end);
    const size_t used = static_cast<size_t>(end - copy.c_str());
    if (used == 0) return false;
    pos_ += used;
    out->kind = Json::Kind::kNumber;
    return true;
  }

  bool parseObject(Json* out) {
    out->kind = Json::Kind::kObject;
    ++pos_;
    if (take('}')) return true;
    do {
      std::string key;
      skipSpace();
      if (!parseString(&key) || !take(':')) return false;
      Json value;
      if (!parseValue(&value)) return false;
      out->fields.emplace_back(std::move(key), std::move(value));
    } while (take(','));
    return take('}');
  }

  bool parseArray(Json* out) {
    out->kind = Json::Kind::kArray;
    ++pos_;
    if (take(']')) return true;
    do {
      Json value;
      if (!parseValue(&value)) return false;
      out->items.push_back(std::move(value));
    } while (take(','));
    return take(']');
  }

  // A string at pos_; \u escapes of the basic plane become UTF-8.
  bool parseString(std::string* out) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          const unsigned code = static_cast<unsigned>(std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16));
          pos_ += 4;
          if (code < 0x80) {
            out->push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default: out->push_back(e); break;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// `text` as a JSON string.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One node-opcua-client in a node process of its own, running the bridge
// script: commands go to its standard input, answers come from its standard
// output, its standard error goes to a file. The destructor kills it.
class Bridge {
 public:
  Bridge() = default;
  ~Bridge() { kill(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts node with the bridge script; false (with a gtest failure) when it
  // cannot be spawned.
  // Its files go to `folder` (created here; the caller removes it).
  bool start(const std::string& node, const std::string& script, const std::string& interopDir,
             const std::string& folder) {
    std::filesystem::create_directories(folder);
    errorPath_ = folder + "/stderr";
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return false;
    }
    // Everything the child needs is made before fork: between fork and exec
    // the child only calls what is safe in a process with other threads.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("OPCUA_INTEROP_DIR=", 0) != 0 && entry.rfind("OPCUA_BRIDGE_DIR=", 0) != 0) {
        env.emplace_back(entry);
      }
    }
    env.push_back("OPCUA_INTEROP_DIR=" + interopDir);
    env.push_back("OPCUA_BRIDGE_DIR=" + folder);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string nodeCopy = node;
    std::string scriptCopy = script;
    char* argv[] = {nodeCopy.data(), scriptCopy.data(), nullptr};
    const int errorFd = open(errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      if (errorFd >= 0) dup2(errorFd, 2);
      execve(nodeCopy.c_str(), argv, envp.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    if (errorFd >= 0) close(errorFd);
    in_ = toChild[1];
    out_ = fromChild[0];
    return true;
  }

  // Sends one command and waits for its answer. A bridge that ends, says
  // something that is not JSON or keeps silent past the deadline answers
  // {"ok": false, "error": ...}.
  Json call(const std::string& command, std::chrono::milliseconds deadline = kLongDeadline) {
    const std::string line = command + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = write(in_, line.data() + sent, line.size() - sent);
      if (n <= 0) return failure("the bridge does not take commands");
      sent += static_cast<size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        const std::string answer = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        std::optional<Json> json = JsonParser(answer).parse();
        if (!json) return failure("not JSON: " + answer);
        lastAnswer_ = answer;
        return *json;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failure("no answer to " + command);
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return failure("the bridge ended: " + readFile(errorPath_));
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The last answer as it came, for failure messages.
  const std::string& lastAnswer() const { return lastAnswer_; }

  // Ends the client without a word to the server: SIGKILL and reap.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }

 private:
  Json failure(const std::string& why) {
    lastAnswer_ = why;
    Json json;
    json.kind = Json::Kind::kObject;
    Json ok;
    ok.kind = Json::Kind::kBool;
    json.fields.emplace_back("ok", ok);
    Json error;
    error.kind = Json::Kind::kString;
    error.text = why;
    json.fields.emplace_back("error", error);
    return json;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::string lastAnswer_;
  std::string errorPath_;
};

class OpcuaEndpointTest : public DriverTest {
 protected:
  void SetUp() override {
    if (std::string(LUMBRA_NODE_PROGRAM).empty()) {
      withoutClient_ = true;
      GTEST_SKIP() << "node or npm was not found when the build was configured: no OPC UA client to test with";
    }
    // A write to a bridge that has ended fails instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    DriverTest::SetUp();
  }

  // lumbra stops in order on SIGTERM, with the clients that are still
  // connected, and without a sanitizer's report.
  void TearDown() override {
    if (withoutClient_) return;  // the harness was never set up
    if (server_.pid() > 0 && server_.running()) {
      ::kill(server_.pid(), SIGTERM);
      EXPECT_TRUE(server_.waitForExit()) << server_.output();
      EXPECT_EQ(server_.exitCode(), 0) << server_.output();
      const std::string output = server_.output();
      EXPECT_TRUE(output.find("Sanitizer") == std::string::npos && output.find("runtime error:") == std::string::npos)
          << output;
    }
    server_.kill();
    clients_.clear();
    instrument.stop();
    DriverTest::TearDown();
  }

  // A KM4405 at 127.0.0.`last` with md13 = 1234, named GROUP1 in the home's
  // "Lumbra.cfg", and lumbra serving it on a free port (items read but not
  // monitored are given back after a second).
  void startServer(int last) {
    instrument->setDword(13, 1234);
    std::string error;
    ASSERT_TRUE(instrument.startNetwork("127.0.0." + std::to_string(last), &error)) << error;
    const std::string home = workDir() + "/home";
    std::filesystem::create_directories(home);
    std::ofstream(home + "/Lumbra.cfg", std::ios::binary)
        << "[GROUP1]\r\nCOMPORT=" << instrument.comPort()
        << "\r\nDEVTYPE=0\r\nSLAVEADDRESS=0\r\nBAUDRATE=19200\r\nMESSAGETIMEOUT=5000\r\n";
    ASSERT_TRUE(server_.start(binDir() + "/lumbra", {"--home", home, "--port", "0", "--idle-release", "1"}, {},
                              workDir() + "/lumbra.out"));
    ASSERT_TRUE(server_.waitForOutput("OPC UA endpoint is: opc.tcp://")) << server_.output();
    std::smatch match;
    const std::string output = server_.output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex("OPC UA endpoint is: opc\\.tcp://[^:\\s]+:(\\d+)")))
        << output;
    url_ = "opc.tcp://127.0.0.1:" + match[1].str();
  }

  // A new client with a session on the server; `sessionTimeoutMs` asks for
  // that session timeout.
  Bridge* connect(int sessionTimeoutMs = 0) {
    auto bridge = std::make_unique<Bridge>();
    const std::string folder = workDir() + "/bridge" + std::to_string(clients_.size());
    if (!bridge->start(LUMBRA_NODE_PROGRAM, LUMBRA_OPCUA_BRIDGE, LUMBRA_OPCUA_INTEROP_DIR, folder)) return nullptr;
    std::string command = "{\"op\":\"connect\",\"url\":" + quote(url_);
    if (sessionTimeoutMs > 0) command += ",\"sessionTimeout\":" + std::to_string(sessionTimeoutMs);
    const Json answer = bridge->call(command + "}");
    if (!answer["ok"].boolean) {
      ADD_FAILURE() << "connect: " << bridge->lastAnswer() << "\n" << trace();
      return nullptr;
    }
    namespaceIndex_ = -1;
    const Json& namespaces = answer["namespaces"];
    for (size_t i = 0; i < namespaces.items.size(); ++i) {
      if (namespaces.items[i].text == "urn:lumbra:items") namespaceIndex_ = static_cast<int>(i);
    }
    if (namespaceIndex_ < 0) {
      ADD_FAILURE() << "urn:lumbra:items is not in the NamespaceArray: " << bridge->lastAnswer();
      return nullptr;
    }
    clients_.push_back(std::move(bridge));
    return clients_.back().get();
  }

  // The node id of item `item` ("GROUP1.md13").
  std::string node(const std::string& item) const {
    return "ns=" + std::to_string(namespaceIndex_) + ";s=" + item;
  }

  static Json read(Bridge* client, const std::string& nodeId) {
    return client->call("{\"op\":\"read\",\"nodeId\":" + quote(nodeId) + "}");
  }
  static Json browse(Bridge* client, const std::string& nodeId) {
    return client->call("{\"op\":\"browse\",\"nodeId\":" + quote(nodeId) + "}");
  }
  // `value` is JSON text: 777, "\"abc\"", false.
  static std::string write(Bridge* client, const std::string& nodeId, const std::string& value,
                           const std::string& dataType) {
    const Json answer = client->call("{\"op\":\"write\",\"nodeId\":" + quote(nodeId) + ",\"value\":" + value +
                                     ",\"dataType\":" + quote(dataType) + "}");
    return answer["ok"].boolean ? answer["status"].text : "failed: " + client->lastAnswer();
  }
  // A monitored item of `nodeId`'s value; its handle, -1 when it failed.
  static int subscribe(Bridge* client, const std::string& nodeId) {
    const Json answer =
        client->call("{\"op\":\"subscribe\",\"nodeId\":" + quote(nodeId) + ",\"samplingInterval\":100}");
    if (!answer["ok"].boolean || answer["status"].text != "Good") {
      ADD_FAILURE() << "subscribe " << nodeId << ": " << client->lastAnswer();
      return -1;
    }
    return static_cast<int>(answer["handle"].integer());
  }
  static bool unsubscribe(Bridge* client, int handle) {
    return client->call("{\"op\":\"unsubscribe\",\"handle\":" + std::to_string(handle) + "}")["ok"].boolean;
  }

  // Waits until monitored item `handle` of `client` reports a data value
  // that `wanted` accepts, after the one the last wait for `handle` took;
  // returns it. The notifications of every item are kept, so that a wait
  // for one item loses none of another's.
  std::optional<Json> waitFor(Bridge* client, int handle, const std::string& what,
                              const std::function<bool(const Json&)>& wanted,
                              std::chrono::milliseconds deadline = kLongDeadline) {
    std::vector<Json>& all = notifications_[client];
    size_t& next = taken_[{client, handle}];
    std::optional<Json> found;
    const bool arrived = eventually(
        [&] {
          for (; next < all.size() && !found; ++next) {
            if (all[next]["handle"].integer() == handle && wanted(all[next])) found = all[next];
          }
          if (found) return true;
          const Json answer = client->call("{\"op\":\"poll\"}");
          for (const Json& n : answer["notifications"].items) all.push_back(n);
          return false;
        },
        deadline);
    if (!arrived) {
      std::string seen;
      for (const Json& n : all) {
        const Json& v = n["value"];
        seen += "\n  item " + std::to_string(n["handle"].integer()) + ": " + n["status"].text + " " +
                (v.kind == Json::Kind::kNumber ? std::to_string(v.integer())
                 : v.kind == Json::Kind::kBool ? (v.boolean ? "true" : "false")
                                               : "-");
      }
      ADD_FAILURE() << "item " << handle << " never reported " << what << "; notifications:" << seen << trace();
    }
    return found;
  }

  // A data value with `status` and, when given, the integer `value`.
  std::optional<Json> waitForNotification(Bridge* client, int handle, const std::string& status,
                                          std::optional<std::int64_t> value,
                                          std::chrono::milliseconds deadline = kLongDeadline) {
    return waitFor(
        client, handle, status + (value ? " " + std::to_string(*value) : ""),
        [&](const Json& n) {
          return n["status"].text == status &&
                 (!value || (n["value"].kind == Json::Kind::kNumber && n["value"].integer() == *value));
        },
        deadline);
  }

  // A good boolean `value`.
  void waitForBoolean(Bridge* client, int handle, bool value) {
    waitFor(client, handle, value ? "Good true" : "Good false", [&](const Json& n) {
      return n["status"].text == "Good" && n["value"].kind == Json::Kind::kBool && n["value"].boolean == value;
    });
  }
  // How often the instrument was told to switch its spontaneous telegrams
  // off: the group does so when it initializes communication and when it
  // closes the device.
  int switchedOff() const { return instrument.seenCount(SimulatedInstrument::spontaneousOff()); }

  // Whether the group closed the device after `before` = switchedOff(): the
  // instrument's last telegram switched its spontaneous telegrams off.
  bool groupClosed(int before) const {
    const auto seen = instrument.seen();
    return !seen.empty() && seen.back() == SimulatedInstrument::spontaneousOff() && switchedOff() > before;
  }

  // The last telegrams and lumbra's output, for failure messages.
  std::string trace() const {
    const auto seen = instrument.seen();
    std::string telegrams;
    for (size_t i = seen.size() > 30 ? seen.size() - 30 : 0; i < seen.size(); ++i) {
      telegrams += " " + std::string(seen[i].begin(), seen[i].end());
    }
    return "\nlast telegrams:" + telegrams + "\nlumbra:\n" + server_.output();
  }

  SimulatedInstrument instrument{"4405"};

 private:
  bool withoutClient_ = false;
  ChildProcess server_;
  std::string url_;
  int namespaceIndex_ = -1;
  std::vector<std::unique_ptr<Bridge>> clients_;
  // Every notification each client has polled, and for each monitored item
  // where the next wait for it starts.
  std::map<Bridge*, std::vector<Json>> notifications_;
  std::map<std::pair<Bridge*, int>, size_t> taken_;
};

// A browse reference named `name` (the name without its namespace prefix).
const Json* findReference(const Json& browseAnswer, const std::string& name) {
  for (const Json& reference : browseAnswer["references"].items) {
    const std::string& browseName = reference["browseName"].text;
    const size_t colon = browseName.find(':');
    if ((colon == std::string::npos ? browseName : browseName.substr(colon + 1)) == name) return &reference;
  }
  return nullptr;
}

// A client's life with one group: browsing from Objects to the group's
// items, reading an item's value from the instrument, monitoring it while
// the instrument's memory changes, writing it into the instrument's memory,
// the status codes of what cannot be done, and the group closing its device
// when the monitored item is deleted and the read items have been idle.
TEST_F(OpcuaEndpointTest, BrowsesReadsWritesAndMonitorsAnItem) {
  startServer(140);
  Bridge* client = connect();
  ASSERT_NE(client, nullptr);

  const Json objects = browse(client, "i=85");
  const Json* lumbra = findReference(objects, "Lumbra");
  ASSERT_NE(lumbra, nullptr) << client->lastAnswer();
  const Json topics = browse(client, (*lumbra)["nodeId"].text);
  const Json* group = findReference(topics, "GROUP1");
  ASSERT_NE(group, nullptr) << client->lastAnswer();
  EXPECT_EQ((*group)["nodeId"].text, node("GROUP1"));
  const Json items = browse(client, (*group)["nodeId"].text);
  for (const std::string status : {"ST_COMM_OK", "ST_ACTIVE_POINTS"}) {
    const Json* item = findReference(items, status);
    ASSERT_NE(item, nullptr) << status << ": " << client->lastAnswer();
    EXPECT_EQ((*item)["nodeId"].text, node("GROUP1." + status));
    EXPECT_EQ((*item)["nodeClass"].text, "Variable");
  }

  const std::int64_t before = nowMs();
  const Json md13 = read(client, node("GROUP1.md13"));
  const std::int64_t after = nowMs();
  EXPECT_EQ(md13["status"].text, "Good") << client->lastAnswer() << trace();
  EXPECT_EQ(md13["value"].integer(), 1234) << client->lastAnswer();
  EXPECT_EQ(md13["dataType"].text, "Int32") << client->lastAnswer();
  // The item's update time: taken while the read was under way (a second of
  // slack for clocks that round).
  EXPECT_GE(md13["sourceTimestamp"].integer(), before - 1000) << client->lastAnswer();
  EXPECT_LE(md13["sourceTimestamp"].integer(), after + 1000) << client->lastAnswer();

  const int handle = subscribe(client, node("GROUP1.md13"));
  ASSERT_GT(handle, 0);
  waitForNotification(client, handle, "Good", 1234);
  const int switchedOffBefore = switchedOff();
  instrument->setDword(13, 4321);
  waitForNotification(client, handle, "Good", 4321);

  EXPECT_EQ(write(client, node("GROUP1.md13"), "-777", "Int32"), "Good");
  EXPECT_TRUE(eventually([&] { return instrument->dword(13) == static_cast<std::uint32_t>(-777); })) << trace();
  waitForNotification(client, handle, "Good", -777);

  // What cannot be done, each with its status code.
  const struct {
    std::string what;
    std::string nodeId;
    std::optional<std::pair<std::string, std::string>> written;  // value and data type; a read when empty
    std::string status;
  } refused[] = {
      {"unknown item of a group", node("GROUP1.nosuch"), std::nullopt, "BadNodeIdUnknown"},
      {"item of an unknown group", node("NOGROUP.md1"), std::nullopt, "BadNodeIdUnknown"},
      {"write to an unknown item", node("GROUP1.nosuch"), std::make_pair("1", "Int32"), "BadNodeIdUnknown"},
      {"text to a number item", node("GROUP1.md13"), std::make_pair("\"abc\"", "String"), "BadTypeMismatch"},
      {"write to a status item", node("GROUP1.ST_COMM_OK"), std::make_pair("false", "Boolean"), "BadNotWritable"},
  };
  for (const auto& c : refused) {
    const std::string status = c.written ? write(client, c.nodeId, c.written->first, c.written->second)
                                         : read(client, c.nodeId)["status"].text;
    EXPECT_EQ(status, c.status) << c.what << ": " << client->lastAnswer();
  }
  EXPECT_EQ(instrument->dword(13), static_cast<std::uint32_t>(-777)) << "a refused write reached the instrument";

  // The monitored item deleted and the read item idle: the group gives it
  // back and switches the instrument's spontaneous telegrams off.
  ASSERT_TRUE(unsubscribe(client, handle)) << client->lastAnswer();
  EXPECT_TRUE(eventually([&] { return groupClosed(switchedOffBefore); }, kLongDeadline)) << trace();
}

// Communication lost and back: a silent instrument makes its group's items
// Bad_NoCommunication (read and monitored) and ST_COMM_OK false (a good
// value); once it answers again they are Good with the instrument's current
// value and ST_COMM_OK is true.
TEST_F(OpcuaEndpointTest, CommunicationLossAndReturn) {
  startServer(141);
  Bridge* client = connect();
  ASSERT_NE(client, nullptr);
  const int md13 = subscribe(client, node("GROUP1.md13"));
  const int commOk = subscribe(client, node("GROUP1.ST_COMM_OK"));
  ASSERT_TRUE(md13 > 0 && commOk > 0);
  waitForNotification(client, md13, "Good", 1234);
  waitForBoolean(client, commOk, true);
  const Json commOkRead = read(client, node("GROUP1.ST_COMM_OK"));
  EXPECT_EQ(commOkRead["dataType"].text, "Boolean") << client->lastAnswer();
  EXPECT_TRUE(commOkRead["value"].boolean) << client->lastAnswer();

  instrument.setSilent(true);
  waitForNotification(client, md13, "BadNoCommunication", std::nullopt, kLongDeadline);
  waitForBoolean(client, commOk, false);
  EXPECT_EQ(read(client, node("GROUP1.md13"))["status"].text, "BadNoCommunication") << client->lastAnswer();
  const Json silentRead = read(client, node("GROUP1.ST_COMM_OK"));
  EXPECT_EQ(silentRead["status"].text, "Good") << "ST_COMM_OK keeps its own quality: " << client->lastAnswer();
  EXPECT_EQ(silentRead["value"].kind, Json::Kind::kBool) << client->lastAnswer();
  EXPECT_FALSE(silentRead["value"].boolean) << client->lastAnswer();

  instrument->setDword(13, 99);
  instrument.setSilent(false);
  waitForNotification(client, md13, "Good", 99, kLongDeadline);
  waitForBoolean(client, commOk, true);
  const Json md13Read = read(client, node("GROUP1.md13"));
  EXPECT_EQ(md13Read["status"].text, "Good") << client->lastAnswer();
  EXPECT_EQ(md13Read["value"].integer(), 99) << client->lastAnswer();
}

// A Read of a status item nobody monitors shows the group's current state,
// like a Read of any other item nobody uses.
TEST_F(OpcuaEndpointTest, AReadOfAStatusItemShowsTheGroupsState) {
  startServer(144);
  Bridge* client = connect();
  ASSERT_NE(client, nullptr);
  const std::int64_t before = nowMs();
  ASSERT_EQ(read(client, node("GROUP1.md13"))["status"].text, "Good") << client->lastAnswer() << trace();
  const Json commOk = read(client, node("GROUP1.ST_COMM_OK"));
  EXPECT_EQ(commOk["status"].text, "Good") << client->lastAnswer();
  EXPECT_EQ(commOk["dataType"].text, "Boolean") << client->lastAnswer();
  EXPECT_TRUE(commOk["value"].boolean) << "the group communicates: " << client->lastAnswer();
  EXPECT_GE(commOk["sourceTimestamp"].integer(), before - 1000) << client->lastAnswer();
}

// Two clients monitor one item: when the first deletes its monitored item
// the item stays polled and the second still gets its changes; when the
// second deletes its own the group closes the device.
TEST_F(OpcuaEndpointTest, TwoClientsMonitorOneItem) {
  startServer(142);
  Bridge* first = connect();
  Bridge* second = connect();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  const int firstHandle = subscribe(first, node("GROUP1.md13"));
  const int secondHandle = subscribe(second, node("GROUP1.md13"));
  ASSERT_TRUE(firstHandle > 0 && secondHandle > 0);
  waitForNotification(first, firstHandle, "Good", 1234);
  waitForNotification(second, secondHandle, "Good", 1234);
  const int switchedOffBefore = switchedOff();

  ASSERT_TRUE(unsubscribe(first, firstHandle)) << first->lastAnswer();
  instrument->setDword(13, 55);
  waitForNotification(second, secondHandle, "Good", 55);
  instrument->setDword(13, 56);
  waitForNotification(second, secondHandle, "Good", 56);
  EXPECT_EQ(switchedOff(), switchedOffBefore) << "the group closed the device" << trace();

  ASSERT_TRUE(unsubscribe(second, secondHandle)) << second->lastAnswer();
  EXPECT_TRUE(eventually([&] { return groupClosed(switchedOffBefore); }, kLongDeadline)) << trace();
}

// A client that vanishes without closing its session (its process killed):
// when its session times out, the group gives its monitored item back and
// closes the device.
TEST_F(OpcuaEndpointTest, AVanishedClientsItemsAreGivenBackWhenItsSessionTimesOut) {
  startServer(143);
  Bridge* client = connect(kSessionTimeoutMs);
  ASSERT_NE(client, nullptr);
  const int handle = subscribe(client, node("GROUP1.md13"));
  ASSERT_GT(handle, 0);
  waitForNotification(client, handle, "Good", 1234);
  const int switchedOffBefore = switchedOff();

  client->kill();
  EXPECT_TRUE(eventually([&] { return groupClosed(switchedOffBefore); }, kLongDeadline)) << trace();
}

// A word item is a UInt16 node: a Read and the notifications of a monitored
// item carry a UInt16, also for a value above the largest Int16. Writes of
// what an item cannot hold (a number beyond its type, a text longer than the
// item) are Bad_OutOfRange and never reach the instrument.
TEST_F(OpcuaEndpointTest, ItemsKeepToTheirTypeInReadsNotificationsAndWrites) {
  instrument->setWord(3, 65000);
  startServer(145);
  Bridge* client = connect();
  ASSERT_NE(client, nullptr);
  const Json mw3 = read(client, node("GROUP1.mw3"));
  EXPECT_EQ(mw3["status"].text, "Good") << client->lastAnswer() << trace();
  EXPECT_EQ(mw3["dataType"].text, "UInt16") << client->lastAnswer();
  EXPECT_EQ(mw3["value"].integer(), 65000) << client->lastAnswer();

  const int handle = subscribe(client, node("GROUP1.mw3"));
  ASSERT_GT(handle, 0);
  const auto uint16 = [&](std::int64_t value) {
    return waitFor(client, handle, "UInt16 " + std::to_string(value), [&](const Json& n) {
      return n["status"].text == "Good" && n["dataType"].text == "UInt16" && n["value"].integer() == value;
    });
  };
  uint16(65000);
  instrument->setWord(3, 40000);
  uint16(40000);

  instrument->setText(100, "start");
  const struct {
    std::string item;
    std::string value;  // JSON
    std::string dataType;
    std::string status;
  } writes[] = {
      {"GROUP1.mw3", "70000", "UInt32", "BadOutOfRange"},
      {"GROUP1.mw3", "-1", "Int32", "BadOutOfRange"},
      {"GROUP1.mr4", "3e39", "Double", "BadOutOfRange"},
      {"GROUP1.mb100l5", "\"hello!\"", "String", "BadOutOfRange"},
      {"GROUP1.mw3", "\"abc\"", "String", "BadTypeMismatch"},
  };
  for (const auto& w : writes) {
    EXPECT_EQ(write(client, node(w.item), w.value, w.dataType), w.status) << w.item << " " << w.value;
  }
  EXPECT_EQ(write(client, node("GROUP1.mw3"), "65535", "UInt32"), "Good");
  uint16(65535);
  EXPECT_EQ(write(client, node("GROUP1.mb100l5"), "\"hello\"", "String"), "Good");
  EXPECT_TRUE(eventually([&] { return instrument->text(100) == "hello"; })) << trace();
  EXPECT_EQ(instrument->real(4), 0.0f) << "a refused write reached the instrument";
}

// A client that crawls everything below Objects (the Server object, the
// server's folder, the group's items) and reads every variable: none reads
// Null with a Good status. ST_EXECUTE, which has no value before its first
// command, reads Bad_WaitingForInitialData.
TEST_F(OpcuaEndpointTest, NoVariableReadsNullWithAGoodStatus) {
  startServer(146);
  Bridge* client = connect();
  ASSERT_NE(client, nullptr);
  const Json crawl = client->call("{\"op\":\"crawl\",\"nodeId\":\"i=85\"}");
  ASSERT_TRUE(crawl["ok"].boolean) << client->lastAnswer() << trace();
  std::vector<std::string> nullAndGood;
  std::string execute = "not found";
  for (const Json& variable : crawl["variables"].items) {
    const std::string& status = variable["status"].text;
    if (variable["isNull"].boolean && status.rfind("Bad", 0) != 0) {
      nullAndGood.push_back(variable["nodeId"].text + " " + status);
    }
    if (variable["nodeId"].text == node("GROUP1.ST_EXECUTE")) execute = status;
  }
  EXPECT_GT(crawl["variables"].items.size(), 60u) << client->lastAnswer();
  EXPECT_EQ(nullAndGood, std::vector<std::string>{});
  EXPECT_EQ(execute, "BadWaitingForInitialData");
}

}  // namespace
}  // namespace lumbra::test
