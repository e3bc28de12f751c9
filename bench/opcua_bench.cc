// Our OPC UA server against node-opcua's, each started as a child process
// on loopback with the same address space (opcua_bench_server, and
// opcua_reference/server.mjs run by node), driven by one bare opc.tcp client
// (tests/support/opcua_raw_client.h) that measures, for each server:
//   - Read requests per second, each of the 100 variables Read.0..99, sent
//     back to back by one client;
//   - data-change notifications per second delivered to one client with
//     100,000 monitored items (Change.*, whose value changes at every read;
//     sampling at the server's minimum, publishing every 100 ms or the
//     server's minimum, kInFlight Publish requests kept queued), counted
//     after a warm-up; and whether a Publish response was once more than
//     1 s late (a stall);
//   - memory per monitored item: the server's resident set size (VmRSS)
//     before and after creating the 100,000 items, divided by their number.
// Targets for our server: >= 100,000 notifications per second, 100,000
// items without a stall, and ahead of node-opcua on each figure.
//
//   opcua_bench [--ours-only] [SECONDS]   default 10 s per measurement
//
// node-opcua is skipped, with the reason, without node or without the
// reference's node_modules (the opcua_bench_reference target installs it).
// Exit status: 0 when every measurement ran (targets missed or not), 1 when
// a server failed, 2 a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/status_codes.h"
#include "support/opcua_raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumbra::test::RawOpcClient;

constexpr std::uint32_t kReadVariables = 100;
constexpr std::uint32_t kMonitoredItems = 100000;
constexpr std::uint32_t kItemsPerCall = 1000;
constexpr std::uint32_t kNotificationsPerPublish = 10000;
constexpr int kInFlight = 8;
constexpr double kPublishingIntervalMs = 100;
constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr auto kStallGap = std::chrono::seconds(1);
constexpr double kTargetNotificationsPerSecond = 100000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A server program run as a child process: its first line on standard
// output is "port N"; the rest of its output goes to our standard error.
class ServerProcess {
 public:
  ~ServerProcess() { stop(); }

  // Starts `argv` and waits up to 3 minutes for its "port N" line (lines
  // before it, such as node-opcua's warnings, go to our standard error);
  // false with the reason in `error` otherwise.
  bool start(const std::vector<std::string>& argv, std::string* error) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      *error = "no pipe";
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      *error = "fork failed";
      return false;
    }
    std::string line;
    std::string last;  // the last whole line that was no port line
    unsigned port = 0;
    bool ended = false;
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    while (port == 0 && !ended && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c = 0;
      if (read(out[0], &c, 1) != 1) {
        ended = true;
        break;
      }
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!line.starts_with("port ") ||
          std::from_chars(line.data() + 5, line.data() + line.size(), port).ec != std::errc()) {
        port = 0;
        std::fprintf(stderr, "%s\n", line.c_str());
        last = line;
      }
      line.clear();
    }
    if (port == 0) {
      close(out[0]);
      *error = argv[0] + " printed no port line (last line: \"" + (line.empty() ? last : line) + "\")";
      return false;
    }
    port_ = static_cast<std::uint16_t>(port);
    // Later output (node-opcua's warnings) must never fill the pipe and
    // block the server.
    drain_ = std::thread([fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        if (write(STDERR_FILENO, buffer, static_cast<std::size_t>(n)) < 0) break;
      }
      close(fd);
    });
    return true;
  }

  // SIGTERM, then SIGKILL after 10 s. Returns how it ended.
  std::string stop() {
    std::string how;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      pid_t done = 0;
      while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        how = "killed: no exit within 10 s of SIGTERM";
      } else {
        how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
      }
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    return how;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread drain_;
};

// The resident set size of process `pid` in kB (VmRSS), -1 when unknown.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A loopback port that nobody listened on a moment ago, for a server that
// cannot choose its own.
std::uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof where;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0) {
    port = ntohs(where.sin_port);
  }
  close(fd);
  return port;
}

struct Figures {
  std::string error;  // empty: every figure was measured
  double readsPerSecond = 0;
  double notificationsPerSecond = 0;
  bool notificationsMeasured = false;
  double maxGapSeconds = 0;  // between two Publish responses, or until the measurement gave up
  long rssBeforeKb = 0;
  long rssAfterKb = 0;
  double revisedSamplingMs = 0;
  double revisedPublishingMs = 0;
  double bytesPerItem() const { return (rssAfterKb - rssBeforeKb) * 1024.0 / kMonitoredItems; }
  bool stalled() const { return maxGapSeconds > seconds(kStallGap); }
};

// A ReadValueId of the Value attribute as clients send it: index range and
// data encoding null. The stack's encoder writes an empty std::string as ""
// (length 0), and node-opcua takes an IndexRange "" as a range that selects
// nothing (it answers an empty NamespaceArray), so the requests that carry
// ReadValueIds are written here, the same bytes for both servers.
void writeValueOf(opcua::Encoder& e, const opcua::NodeId& node) {
  e.write(node);
  e.uint32(static_cast<std::uint32_t>(opcua::AttributeId::kValue));
  e.nullString();  // indexRange
  e.uint16(0);     // dataEncoding
  e.nullString();
}

// `request` (its ReadValueIds array last and empty) encoded with the
// session's header, and `items` written as that array, `writeItem` each.
template <typename Request, typename Item, typename WriteItem>
std::string withItems(RawOpcClient& client, const Request& request, const std::vector<Item>& items,
                      WriteItem writeItem) {
  std::string body = client.body(request);
  body.resize(body.size() - 4);  // the empty array's length
  opcua::Encoder e(&body);
  e.int32(static_cast<std::int32_t>(items.size()));
  for (const Item& item : items) writeItem(e, item);
  return body;
}

std::string statusText(std::uint32_t code) { return opcua::statusName(code); }

// One benchmark client's conversation with the server at `port` (process
// `pid`); stops at the first failure, with the reason in Figures::error.
class Measurement {
 public:
  Measurement(std::uint16_t port, pid_t pid, std::chrono::seconds duration)
      : port_(port), pid_(pid), duration_(duration) {}

  Figures run() {
    if (!client_.connect(port_) || !client_.handshake() || !client_.openChannel()) {
      return failed("no connection and channel");
    }
    if (const std::uint32_t s = client_.openSession(); s != opcua::kGood) {
      return failed("no session: " + statusText(s));
    }
    if (!resolveNamespace()) return figures_;
    if (!measureReads()) return figures_;
    if (!createItems()) return figures_;
    measureNotifications();
    return figures_;
  }

 private:
  Figures failed(const std::string& why) {
    figures_.error = why;
    return figures_;
  }
  bool fail(const std::string& why) {
    figures_.error = why;
    return false;
  }

  // The index of "urn:lumbra:bench" in the server's NamespaceArray.
  bool resolveNamespace() {
    const std::string request = readOf({opcua::NodeId::numeric(2255)});
    opcua::ReadResponse response;
    std::uint32_t fault = opcua::kGood;
    if (!call(request, response, &fault) || response.results.size() != 1 ||
        !response.results[0].value || !response.results[0].value->isArray) {
      return fail("no NamespaceArray: " + statusText(fault));
    }
    const auto& uris = response.results[0].value->array;
    std::string seen;
    for (std::size_t i = 0; i < uris.size(); ++i) {
      const auto* uri = std::get_if<std::string>(&uris[i]);
      if (uri == nullptr) continue;
      if (*uri == "urn:lumbra:bench") {
        ns_ = static_cast<std::uint16_t>(i);
        return true;
      }
      seen += " " + *uri;
    }
    return fail("no namespace urn:lumbra:bench in the NamespaceArray:" + seen);
  }

  bool measureReads() {
    std::vector<opcua::NodeId> nodes;
    for (std::uint32_t i = 0; i < kReadVariables; ++i) nodes.emplace_back(ns_, "Read." + std::to_string(i));
    long requests = 0;
    const auto start = Clock::now();
    const auto end = start + duration_;
    auto now = start;
    while (now < end) {
      opcua::ReadResponse response;
      std::uint32_t fault = opcua::kGood;
      if (!call(readOf(nodes), response, &fault)) return fail("Read failed: " + statusText(fault));
      if (response.results.size() != kReadVariables) return fail("a Read response without 100 results");
      for (const opcua::DataValue& v : response.results) {
        if (v.status && v.status->code != opcua::kGood) return fail("Read of Read.*: " + statusText(v.status->code));
      }
      ++requests;
      now = Clock::now();
    }
    figures_.readsPerSecond = static_cast<double>(requests) / seconds(now - start);
    return true;
  }

  // The subscription and its 100,000 items, with the server's memory
  // before and after.
  bool createItems() {
    opcua::CreateSubscriptionRequest create;
    create.requestedPublishingInterval = kPublishingIntervalMs;
    create.requestedMaxKeepAliveCount = 10;
    create.requestedLifetimeCount = 100;
    create.maxNotificationsPerPublish = kNotificationsPerPublish;
    create.publishingEnabled = true;
    opcua::CreateSubscriptionResponse subscription;
    std::uint32_t fault = opcua::kGood;
    if (!client_.call(create, subscription, &fault)) return fail("CreateSubscription failed: " + statusText(fault));
    figures_.revisedPublishingMs = subscription.revisedPublishingInterval;

    figures_.rssBeforeKb = residentKb(pid_);
    for (std::uint32_t first = 0; first < kMonitoredItems; first += kItemsPerCall) {
      opcua::CreateMonitoredItemsRequest items;
      items.subscriptionId = subscription.subscriptionId;
      items.timestampsToReturn = opcua::TimestampsToReturn::kSource;
      std::vector<std::uint32_t> handles;
      for (std::uint32_t i = first; i < first + kItemsPerCall; ++i) handles.push_back(i);
      const std::string request = withItems(client_, items, handles, [&](opcua::Encoder& e, std::uint32_t i) {
        writeValueOf(e, opcua::NodeId(ns_, "Change." + std::to_string(i)));
        e.int32(static_cast<std::int32_t>(opcua::MonitoringMode::kReporting));
        opcua::MonitoringParameters parameters;
        parameters.clientHandle = i;
        parameters.samplingInterval = 0;  // the fastest the server offers
        parameters.queueSize = 1;
        parameters.discardOldest = true;
        opcua::encode(e, parameters);
      });
      opcua::CreateMonitoredItemsResponse created;
      if (!call(request, created, &fault)) return fail("CreateMonitoredItems failed: " + statusText(fault));
      if (created.results.size() != kItemsPerCall) return fail("CreateMonitoredItems: results missing");
      for (const auto& r : created.results) {
        if (r.statusCode.code != opcua::kGood) return fail("a monitored item refused: " + statusText(r.statusCode.code));
      }
      figures_.revisedSamplingMs = created.results.back().revisedSamplingInterval;
    }
    figures_.rssAfterKb = residentKb(pid_);
    subscriptionId_ = subscription.subscriptionId;
    return true;
  }

  // A Read request of the Value of `nodes`.
  std::string readOf(const std::vector<opcua::NodeId>& nodes) {
    return withItems(client_, opcua::ReadRequest{}, nodes, writeValueOf);
  }

  // Sends the request `body` in chunks the server accepts, without waiting
  // for the response.
  bool send(std::string_view body) {
    const std::uint32_t requestId = client_.takeRequestId();
    const std::size_t part = client_.serverReceiveBuffer() - 24;
    for (std::size_t at = 0; at < body.size(); at += part) {
      const bool last = at + part >= body.size();
      if (!client_.sendRaw(client_.chunk(last ? 'F' : 'C', body.substr(at, part), requestId))) return false;
    }
    return true;
  }
  template <typename Response>
  bool call(std::string_view body, Response& response, std::uint32_t* fault) {
    return send(body) && client_.readResponse(response, fault);
  }

  // Sends a Publish request without waiting for its response.
  bool post(std::vector<opcua::SubscriptionAcknowledgement> acks) {
    opcua::PublishRequest publish;
    publish.subscriptionAcknowledgements = std::move(acks);
    return send(client_.body(publish));
  }

  // The MonitoredItemNotifications in a response: the length of each
  // DataChangeNotification's first array, without decoding the values.
  static std::uint64_t notificationsIn(const opcua::PublishResponse& response) {
    std::uint64_t count = 0;
    for (const opcua::ExtensionObject& o : response.notificationMessage.notificationData) {
      if (o.typeId != opcua::NodeId::numeric(opcua::DataChangeNotification::kBinaryEncodingId)) continue;
      opcua::Decoder d(o.body);
      const std::int32_t n = d.int32();
      if (d.ok() && n > 0) count += static_cast<std::uint64_t>(n);
    }
    return count;
  }

  void measureNotifications() {
    for (int i = 0; i < kInFlight; ++i) {
      if (!post({})) {
        fail("Publish not sent");
        return;
      }
    }
    const auto start = Clock::now();
    const auto measureFrom = start + kWarmUp;
    const auto measureTo = measureFrom + duration_;
    std::optional<Clock::time_point> last;
    std::uint64_t counted = 0;
    for (;;) {
      opcua::PublishResponse response;
      std::uint32_t fault = opcua::kGood;
      if (!client_.readResponse(response, &fault)) {
        if (fault != opcua::kGood) {
          fail("Publish failed: " + statusText(fault));
          return;
        }
        // Nothing within RawOpcClient's 10 s: a stall, and the figure is
        // what came until then.
        figures_.maxGapSeconds = seconds(Clock::now() - last.value_or(start));
        break;
      }
      const auto now = Clock::now();
      if (last) figures_.maxGapSeconds = std::max(figures_.maxGapSeconds, seconds(now - *last));
      last = now;
      if (response.responseHeader.serviceResult.code != opcua::kGood) {
        fail("Publish: " + statusText(response.responseHeader.serviceResult.code));
        return;
      }
      if (now >= measureTo) break;
      if (now >= measureFrom) counted += notificationsIn(response);
      std::vector<opcua::SubscriptionAcknowledgement> acks;
      if (!response.notificationMessage.notificationData.empty()) {
        acks.push_back({subscriptionId_, response.notificationMessage.sequenceNumber});
      }
      if (!post(std::move(acks))) {
        fail("Publish not sent");
        return;
      }
    }
    figures_.notificationsPerSecond = static_cast<double>(counted) / seconds(duration_);
    figures_.notificationsMeasured = true;
  }

  RawOpcClient client_;
  const std::uint16_t port_;
  const pid_t pid_;
  const std::chrono::seconds duration_;
  std::uint16_t ns_ = 0;
  std::uint32_t subscriptionId_ = 0;
  Figures figures_;
};

// Starts the server, measures, stops it; a failure in Figures::error.
Figures measure(const char* name, const std::vector<std::string>& argv, std::chrono::seconds duration) {
  ServerProcess server;
  std::string error;
  std::printf("%s: starting %s\n", name, argv[argv.size() > 2 ? 1 : 0].c_str());
  std::fflush(stdout);
  if (!server.start(argv, &error)) {
    Figures f;
    f.error = error;
    return f;
  }
  Figures f = Measurement(server.port(), server.pid(), duration).run();
  const std::string how = server.stop();
  std::printf("%s: %s, server stopped (%s)\n", name, f.error.empty() ? "measured" : f.error.c_str(), how.c_str());
  std::fflush(stdout);
  return f;
}

// Why node-opcua cannot run here, or nothing.
std::optional<std::string> referenceMissing(const std::filesystem::path& dir) {
  if (std::system("node --version > /dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(dir / "node_modules" / ".package-lock.json")) {
    return "no node_modules in " + dir.string() + " (build the target opcua_bench_reference; it needs npm)";
  }
  if (!std::filesystem::exists(dir / "server.mjs")) return "no server.mjs in " + dir.string();
  return std::nullopt;
}

// A count with thousands separators: 1234567 -> "1,234,567".
std::string number(double value) {
  const std::string digits = std::to_string(std::llround(std::max(value, 0.0)));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string cell(const std::optional<Figures>& f, const std::string& text) {
  if (!f) return "skipped";
  return text.empty() ? "failed" : text;
}

}  // namespace

int main(int argc, char** argv) {
  bool oursOnly = false;
  long secondsArg = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ours-only") {
      oursOnly = true;
    } else if (std::from_chars(arg.data(), arg.data() + arg.size(), secondsArg).ec != std::errc() || secondsArg < 1) {
      std::fprintf(stderr, "usage: opcua_bench [--ours-only] [SECONDS]\n");
      return 2;
    }
  }
  const std::chrono::seconds duration(secondsArg);

  const Figures ours = measure("ours", {LUMBRA_OPCUA_BENCH_SERVER, "0"}, duration);
  std::optional<Figures> reference;
  std::string referenceNote;
  const std::filesystem::path referenceDir = LUMBRA_OPCUA_REFERENCE_DIR;
  if (oursOnly) {
    referenceNote = "node-opcua skipped: --ours-only";
  } else if (const auto missing = referenceMissing(referenceDir)) {
    referenceNote = "node-opcua skipped: " + *missing;
  } else {
    reference = measure("node-opcua", {"node", (referenceDir / "server.mjs").string(), std::to_string(freePort())},
                        duration);
  }

  // Rows: figure, ours, node-opcua, target, whether ours meets it ("n/a"
  // when a figure it needs was not measured).
  auto readText = [](const Figures& f) { return f.readsPerSecond > 0 ? number(f.readsPerSecond) : std::string(); };
  auto notifyText = [](const Figures& f) {
    return f.notificationsMeasured ? number(f.notificationsPerSecond) : std::string();
  };
  auto stallText = [](const Figures& f) {
    if (!f.notificationsMeasured) return std::string();
    char text[48];
    std::snprintf(text, sizeof text, "%s (max gap %.2f s)", f.stalled() ? "yes" : "no", f.maxGapSeconds);
    return std::string(text);
  };
  auto memoryText = [](const Figures& f) { return f.rssAfterKb > 0 ? number(f.bytesPerItem()) : std::string(); };
  auto verdict = [](bool measured, bool met) { return !measured ? "n/a" : met ? "met" : "MISSED"; };
  const bool readsBoth = ours.readsPerSecond > 0 && reference && reference->readsPerSecond > 0;
  const bool notificationsBoth = ours.notificationsMeasured && reference && reference->notificationsMeasured;
  const bool memoryBoth = ours.rssAfterKb > 0 && reference && reference->rssAfterKb > 0;
  const std::optional<Figures> oursOpt = ours;
  auto row = [](const char* figure, const std::string& a, const std::string& b, const char* target, const char* met) {
    std::printf("%-38s %-22s %-22s %-24s %s\n", figure, a.c_str(), b.c_str(), target, met);
  };

  std::printf("\nOPC UA server benchmark (%ld s per figure, after a %lld s warm-up for notifications)\n", secondsArg,
              static_cast<long long>(kWarmUp.count()));
  std::printf("sampling interval revised to %.0f ms (ours) / %.0f ms (node-opcua), publishing interval %.0f / %.0f ms,\n"
              "at most %u notifications per Publish response, %d Publish requests in flight\n",
              ours.revisedSamplingMs, reference ? reference->revisedSamplingMs : 0.0, ours.revisedPublishingMs,
              reference ? reference->revisedPublishingMs : 0.0, kNotificationsPerPublish, kInFlight);
  row("figure", "ours", "node-opcua", "target", "ours");
  row("Read requests/s (100 values each)", cell(oursOpt, readText(ours)),
      cell(reference, reference ? readText(*reference) : ""), "ahead of node-opcua",
      verdict(readsBoth, readsBoth && ours.readsPerSecond > reference->readsPerSecond));
  row("notifications/s (100,000 items)", cell(oursOpt, notifyText(ours)),
      cell(reference, reference ? notifyText(*reference) : ""), ">= 100,000",
      verdict(ours.notificationsMeasured, ours.notificationsPerSecond >= kTargetNotificationsPerSecond));
  row("", "", "", "ahead of node-opcua",
      verdict(notificationsBoth, notificationsBoth && ours.notificationsPerSecond > reference->notificationsPerSecond));
  row("stall (no Publish response > 1 s)", cell(oursOpt, stallText(ours)),
      cell(reference, reference ? stallText(*reference) : ""), "none", verdict(ours.notificationsMeasured, !ours.stalled()));
  row("memory per monitored item (B of RSS)", cell(oursOpt, memoryText(ours)),
      cell(reference, reference ? memoryText(*reference) : ""), "below node-opcua",
      verdict(memoryBoth, memoryBoth && ours.bytesPerItem() < reference->bytesPerItem()));
  if (!referenceNote.empty()) std::printf("%s\n", referenceNote.c_str());
  if (!ours.error.empty()) std::printf("ours failed: %s\n", ours.error.c_str());
  if (reference && !reference->error.empty()) std::printf("node-opcua failed: %s\n", reference->error.c_str());
  return ours.error.empty() && (!reference || reference->error.empty()) ? 0 : 1;
}
