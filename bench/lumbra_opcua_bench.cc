// The whole chain under load: a simulated KM4405 on UDP loopback whose
// memory changes every 100 ms, a real qkdriver, `lumbra` as a process of its
// own with one group for that instrument, and one OPC UA client (the
// stack's opcua_client) with 10,000 monitored items of that group:
// every double word, word and bit of the first 7,856 bits' worth of the
// instrument's 8192 bytes (GROUP1.md0..2047, mw0..4095, mx0..3855), as
// shell_callback_bench polls them, sampled at 50 ms (as the server revises
// it) and published every 50 ms.
//
// Each change k writes the whole memory at once: the first 484 bytes (where
// the bits lie) all ones or all zeros by turns, so that every bit item
// changes too, and every later double word (k << 16 | k), so that each of
// those md and mw items carries k. The time of each write is kept; a
// notification of an md/mw item beyond the bit bytes names its change, and
// its latency is the time from that write to the arrival of the Publish
// response that carried it. A change that the next one overwrites before
// the group reads its block never reaches the client: the latency is that
// of the changes that do, and the share of those is printed too.
//
// Prints, after the items were created (in calls of 1,000) and every item
// reported a Good value, over one window of SECONDS (default 10) for all
// figures:
//   - notifications per second delivered to the client;
//   - lumbra's CPU use (user + system time from /proc/<pid>/stat over the
//     window, in percent of one core);
//   - end-to-end latency, median and 99th percentile, beside the sum of its
//     parts: the group's poll cycle for these items (measured: the window
//     divided by how often the instrument received each of the group's
//     read telegrams, the 128 block reads that come once a cycle) plus the
//     revised sampling interval. The sum bounds the wait of a change that
//     stays until the group reads it; with changes every 100 ms and a longer
//     poll cycle, the changes that arrive are the ones written shortly
//     before their block was read.
//
//   cmake --build build/normal --target lumbra_opcua_bench lumbra -j2
//   build/normal/bin/lumbra_opcua_bench [SECONDS]
//
// lumbra, qkdriver and this program must lie in one folder (bin/ of the
// build). Exit status: 0 when the figures were measured, 1 when a part
// failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "bench_driver.h"
#include "opcua/address_space.h"
#include "opcua/client.h"
#include "support/simulated_instrument.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDwords = 2048;
constexpr int kWords = 4096;
constexpr int kBits = 3856;
constexpr std::uint32_t kItems = kDwords + kWords + kBits;
// The bits lie in bytes 0..481; the double word 120 (bytes 480..483) is the
// last one that shares bytes with them.
constexpr std::size_t kBitBytes = 484;
constexpr int kFirstCountingDword = kBitBytes / 4;
constexpr int kFirstCountingWord = kBitBytes / 2;
constexpr auto kChangePeriod = std::chrono::milliseconds(100);
constexpr double kIntervalMs = 50;
constexpr int kInFlight = 4;
constexpr std::uint32_t kItemsPerCall = 1000;
constexpr int kMaxChanges = 1 << 16;

// Writes change after change into the instrument's memory and keeps the
// time of each. Thread safety: times() may be read from any thread while
// the writer runs (each time is stored before its change is written).
class ChangeWriter {
 public:
  explicit ChangeWriter(lumbra::qksim::TelegramInstrument& instrument)
      : instrument_(instrument), times_(std::make_unique<std::atomic<std::int64_t>[]>(kMaxChanges)) {}
  ~ChangeWriter() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // How many changes were written from `since` on.
  std::uint32_t changesSince(Clock::time_point since) const {
    const std::int64_t from = since.time_since_epoch().count();
    std::uint32_t n = 0;
    for (std::uint32_t k = 1; k < kMaxChanges; ++k) {
      const std::int64_t at = writtenAt(k);
      if (at == 0) break;
      n += at >= from;
    }
    return n;
  }
  // The steady-clock time (ns) change `k` was written; 0 when not (yet).
  std::int64_t writtenAt(std::uint32_t k) const {
    return k < kMaxChanges ? times_[k].load(std::memory_order_acquire) : 0;
  }

 private:
  void run() {
    std::vector<std::uint8_t> memory(instrument_.memorySize());
    auto next = Clock::now();
    for (std::uint32_t k = 1; k < kMaxChanges && !stop_; ++k) {
      std::fill(memory.begin(), memory.begin() + kBitBytes, (k & 1) != 0 ? 0xFF : 0x00);
      const std::uint32_t value = k << 16 | k;
      for (std::size_t at = kBitBytes; at + 4 <= memory.size(); at += 4) {
        memory[at] = static_cast<std::uint8_t>(value >> 24);
        memory[at + 1] = static_cast<std::uint8_t>(value >> 16);
        memory[at + 2] = static_cast<std::uint8_t>(value >> 8);
        memory[at + 3] = static_cast<std::uint8_t>(value);
      }
      times_[k].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      instrument_.setBytes(0, memory);
      next += kChangePeriod;
      std::this_thread::sleep_until(next);
    }
  }

  lumbra::qksim::TelegramInstrument& instrument_;
  std::unique_ptr<std::atomic<std::int64_t>[]> times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// lumbra as a child process, its output in a file.
class LumbraProcess {
 public:
  bool start(const std::string& home) {
    log_ = home + "/lumbra.out";
    std::string program = lumbra::bench::binDir() + "/lumbra";
    std::string homeArg = home;
    char homeOption[] = "--home";
    char portOption[] = "--port";
    char port[] = "0";
    char* argv[] = {program.data(), homeOption, homeArg.data(), portOption, port, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const bool spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
  }
  // The endpoint from the log line, waiting up to 20 s; empty when lumbra
  // did not say it.
  std::string endpoint() {
    constexpr std::string_view kLine = "OPC UA endpoint is: ";
    for (int i = 0; i < 200; ++i) {
      const std::string text = output();
      const std::size_t at = text.find(kLine);
      if (at != std::string::npos) {
        const std::size_t end = text.find_first_of(" \r\n", at + kLine.size());
        if (end != std::string::npos) {
          const std::string url = text.substr(at + kLine.size(), end - at - kLine.size());
          return "opc.tcp://127.0.0.1:" + url.substr(url.rfind(':') + 1);
        }
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // User plus system time so far, in seconds.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name in parentheses; utime and stime are
    // fields 14 and 15, the 12th and 13th after the closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // SIGTERM and the exit status (-1 when it did not end normally).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~LumbraProcess() {
    if (pid_ > 0) stop();
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = values.begin() +
                  static_cast<std::ptrdiff_t>(std::min(values.size() - 1, static_cast<std::size_t>(p * values.size())));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// An integer value of any integer type, or nothing.
std::optional<std::int64_t> integerOf(const opcua::DataValue& value) {
  if (!value.value || value.value->isArray) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<std::int64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      value.value->scalar);
}

// Whether the item of `handle` carries the change number (an md or mw item
// beyond the bit bytes).
bool carriesChange(std::uint32_t handle) {
  if (handle < kDwords) return handle >= kFirstCountingDword;
  if (handle < kDwords + kWords) return handle - kDwords >= kFirstCountingWord;
  return false;
}

std::string itemName(std::uint32_t handle) {
  if (handle < kDwords) return "GROUP1.md" + std::to_string(handle);
  if (handle < kDwords + kWords) return "GROUP1.mw" + std::to_string(handle - kDwords);
  return "GROUP1.mx" + std::to_string(handle - kDwords - kWords);
}

// Keeps kInFlight Publish requests at the server and takes their responses
// in turn, acknowledging each.
class Subscriber {
 public:
  explicit Subscriber(opcua::Client& client) : client_(client) {}

  bool start(std::string* error) {
    for (int i = 0; i < kInFlight; ++i) {
      std::uint32_t id = 0;
      const opcua::ClientStatus status = client_.sendPublish({}, &id);
      if (!status.ok()) {
        *error = status.toString();
        return false;
      }
      pending_.push_back(id);
    }
    return true;
  }

  // The next response: its notifications and when it arrived.
  bool next(std::vector<opcua::MonitoredItemNotification>* changes, Clock::time_point* arrived, std::string* error) {
    opcua::PublishResponse response;
    const opcua::ClientStatus status = client_.receivePublish(pending_.front(), &response, std::chrono::seconds(20));
    *arrived = Clock::now();
    if (!status.ok()) {
      *error = "Publish: " + status.toString();
      return false;
    }
    pending_.erase(pending_.begin());
    std::vector<opcua::SubscriptionAcknowledgement> acknowledgements;
    if (!response.notificationMessage.notificationData.empty()) {
      acknowledgements.push_back({response.subscriptionId, response.notificationMessage.sequenceNumber});
    }
    std::uint32_t id = 0;
    const opcua::ClientStatus sent = client_.sendPublish(acknowledgements, &id);
    if (!sent.ok()) {
      *error = "Publish: " + sent.toString();
      return false;
    }
    pending_.push_back(id);
    *changes = opcua::Client::dataChanges(response.notificationMessage);
    return true;
  }

 private:
  opcua::Client& client_;
  std::vector<std::uint32_t> pending_;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "lumbra_opcua_bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  lumbra::bench::BenchDriver driver;
  if (!driver.ok()) return fail("the driver did not start");
  lumbra::test::SimulatedInstrument instrument("4405");
  std::string error;
  if (!instrument.startNetwork("127.0.0.58", &error)) return fail("simulator: " + error);

  char pattern[] = "/tmp/lumbra_opcua_bench_XXXXXX";
  const std::string home = mkdtemp(pattern);
  std::ofstream(home + "/Lumbra.cfg", std::ios::binary)
      << "[GROUP1]\r\nCOMPORT=" << instrument.comPort() << "\r\nDEVTYPE=0\r\nMESSAGETIMEOUT=5000\r\n";
  LumbraProcess lumbra;
  if (!lumbra.start(home)) return fail("lumbra cannot be started");
  const std::string endpoint = lumbra.endpoint();
  if (endpoint.empty()) return fail("lumbra did not serve OPC UA: " + lumbra.output());

  opcua::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  opcua::Client client(options);
  opcua::ClientStatus status = client.connect(endpoint);
  if (!status.ok()) return fail("connect: " + status.toString());
  std::uint16_t ns = 0;
  status = client.namespaceIndex("urn:lumbra:items", &ns);
  if (!status.ok()) return fail(status.toString());

  opcua::SubscriptionParameters parameters;
  parameters.publishingIntervalMs = kIntervalMs;
  parameters.maxKeepAliveCount = 100;
  parameters.lifetimeCount = 1000;
  opcua::CreateSubscriptionResponse subscription;
  status = client.createSubscription(parameters, &subscription);
  if (!status.ok()) return fail("CreateSubscription: " + status.toString());
  std::vector<opcua::MonitoredItemCreateRequest> items(kItems);
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items[i].itemToMonitor.nodeId = opcua::NodeId(ns, itemName(i));
    items[i].itemToMonitor.attributeId = static_cast<std::uint32_t>(opcua::AttributeId::kValue);
    items[i].monitoringMode = opcua::MonitoringMode::kReporting;
    items[i].requestedParameters.clientHandle = i;
    items[i].requestedParameters.samplingInterval = kIntervalMs;
    items[i].requestedParameters.queueSize = 1;
    items[i].requestedParameters.discardOldest = true;
  }
  // In calls of kItemsPerCall items.
  std::vector<opcua::MonitoredItemCreateResult> created;
  const auto createStart = Clock::now();
  for (std::uint32_t first = 0; first < kItems; first += kItemsPerCall) {
    const std::vector<opcua::MonitoredItemCreateRequest> part(items.begin() + first,
                                                              items.begin() + std::min(kItems, first + kItemsPerCall));
    std::vector<opcua::MonitoredItemCreateResult> results;
    status = client.createMonitoredItems(subscription.subscriptionId, part, &results);
    if (!status.ok()) return fail("CreateMonitoredItems: " + status.toString());
    created.insert(created.end(), results.begin(), results.end());
  }
  const double createSeconds = std::chrono::duration<double>(Clock::now() - createStart).count();
  double samplingMs = 0;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    if (created[i].statusCode.isBad()) {
      return fail(itemName(i) + ": " + opcua::statusName(created[i].statusCode.code));
    }
    samplingMs = std::max(samplingMs, created[i].revisedSamplingInterval);
  }

  ChangeWriter writer(instrument.instrument());
  writer.start();
  Subscriber subscriber(client);
  if (!subscriber.start(&error)) return fail(error);

  // Warm-up: every item reported a Good value.
  std::vector<bool> good(kItems, false);
  std::uint32_t goodCount = 0;
  const auto warmUpEnd = Clock::now() + std::chrono::seconds(120);
  std::vector<opcua::MonitoredItemNotification> changes;
  Clock::time_point arrived;
  while (goodCount < kItems) {
    if (Clock::now() > warmUpEnd) return fail(std::to_string(kItems - goodCount) + " items got no Good value in 120 s");
    if (!subscriber.next(&changes, &arrived, &error)) return fail(error);
    for (const auto& change : changes) {
      const bool isGood = !change.value.status || change.value.status->isGood();
      if (isGood && change.clientHandle < kItems && !good[change.clientHandle]) {
        good[change.clientHandle] = true;
        ++goodCount;
      }
    }
  }

  // The window.
  const std::size_t seenBefore = instrument.seen().size();
  const double cpuBefore = lumbra.cpuSeconds();
  const auto windowStart = Clock::now();
  const auto windowEnd = windowStart + std::chrono::seconds(seconds);
  std::uint64_t notifications = 0;
  std::vector<double> latencies;
  std::uint64_t unmatched = 0;
  while (Clock::now() < windowEnd) {
    if (!subscriber.next(&changes, &arrived, &error)) return fail(error);
    notifications += changes.size();
    const std::int64_t arrivedNs = arrived.time_since_epoch().count();
    for (const auto& change : changes) {
      if (!carriesChange(change.clientHandle)) continue;
      const auto value = integerOf(change.value);
      const std::int64_t written = value ? writer.writtenAt(static_cast<std::uint32_t>(*value & 0xFFFF)) : 0;
      if (written == 0 || written > arrivedNs) {
        ++unmatched;
        continue;
      }
      latencies.push_back(static_cast<double>(arrivedNs - written) / 1e6);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const double cpu = lumbra.cpuSeconds() - cpuBefore;
  const std::vector<lumbra::qksim::Bytes> seen = instrument.seen();
  const std::uint32_t changesInWindow = writer.changesSince(windowStart);
  writer.stop();

  // The poll cycle: each of the group's read telegrams (the ones that came
  // at least half as often as the most frequent) comes once a cycle.
  std::map<lumbra::qksim::Bytes, int> reads;
  for (std::size_t i = seenBefore; i < seen.size(); ++i) ++reads[seen[i]];
  int most = 0;
  for (const auto& [telegram, count] : reads) most = std::max(most, count);
  int pollTelegrams = 0;
  int polls = 0;
  for (const auto& [telegram, count] : reads) {
    if (2 * count < most) continue;
    ++pollTelegrams;
    polls += count;
  }
  const double cycles = pollTelegrams == 0 ? 0 : static_cast<double>(polls) / pollTelegrams;
  const double pollCycleMs = cycles == 0 ? 0 : elapsed * 1000 / cycles;

  std::printf(
      "items: %u monitored (md0..2047, mw0..4095, mx0..3855 of a simulated KM4405 on UDP), values changed "
      "every %lld ms; sampling %.0f ms (revised), publishing %.0f ms (revised), %d Publish requests queued\n",
      kItems, static_cast<long long>(kChangePeriod.count()), samplingMs, subscription.revisedPublishingInterval,
      kInFlight);
  std::printf("CreateMonitoredItems: %u items in %.1f s (calls of %u)\n", kItems, createSeconds, kItemsPerCall);
  std::printf("window: %.1f s, %u changes written\n", elapsed, changesInWindow);
  std::printf("notifications per second delivered: %.0f\n", static_cast<double>(notifications) / elapsed);
  std::printf("lumbra CPU: %.1f %% of one core (%.2f s user+system)\n", cpu / elapsed * 100, cpu);
  std::printf("group poll cycle: %.1f ms (%d poll telegrams, each sent %.2f times in the window)\n", pollCycleMs,
              pollTelegrams, cycles);
  const std::size_t measured = latencies.size();
  const double median = percentile(latencies, 0.5);
  const double p99 = percentile(latencies, 0.99);
  const std::size_t countingItems = (kDwords - kFirstCountingDword) + (kWords - kFirstCountingWord);
  std::printf(
      "changes that reached the client: %.1f %% of those written (%zu notifications of %zu md/mw items; "
      "a change overwritten before the group read its block is never seen)%s\n",
      changesInWindow == 0 ? 0.0 : 100.0 * measured / (countingItems * changesInWindow), measured, countingItems,
      unmatched != 0 ? (", " + std::to_string(unmatched) + " unmatched").c_str() : "");
  std::printf(
      "latency change -> notification: median %.1f ms, p99 %.1f ms; "
      "sum of the parts (poll cycle + sampling interval): %.1f ms\n",
      median, p99, pollCycleMs + samplingMs);

  std::vector<opcua::StatusCode> deleted;
  client.deleteSubscriptions({subscription.subscriptionId}, &deleted);
  client.disconnect();
  const int lumbraExit = lumbra.stop();
  if (lumbraExit != 0) std::fprintf(stderr, "lumbra_opcua_bench: lumbra ended with %d\n", lumbraExit);
  instrument.stop();
  std::filesystem::remove_all(home);
  return 0;
}
