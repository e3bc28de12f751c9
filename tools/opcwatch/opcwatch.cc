// opcwatch: watches items of an OPC UA server (Lumbra's by default) and
// prints one line per change: time, item, value, status. It subscribes to
// the items with the stack's blocking client (opcua/client.h), so what it
// prints is what any subscriber sees. See kUsage below.
//
// Exit status: 0 after SIGINT or SIGTERM once the subscription, the session
// and the channel are closed; 1 when the server cannot be reached, the
// connection or the subscription is lost, or nothing can be watched; 2 a
// usage error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/client.h"
#include "opcua/status_codes.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kDefaultEndpoint[] = "opc.tcp://localhost:4840";
constexpr char kItemNamespace[] = "urn:lumbra:items";
constexpr unsigned long kDefaultIntervalMs = 250;

constexpr char kUsage[] =
    "Usage: opcwatch [--endpoint URL] [--interval MS] [--namespace URI] ITEM...\n"
    "Subscribes to ITEMs on an OPC UA server and prints one line per change:\n"
    "time (the value's source time), item, value, status. Ctrl-C ends it.\n"
    "\n"
    "  ITEM            an item id (\"GROUP1.md13\") in the namespace URI, or a node\n"
    "                  id: \"ns=2;s=GROUP1.md13\", \"i=2258\"\n"
    "  --endpoint URL  the server (default opc.tcp://localhost:4840); security\n"
    "                  None, anonymous\n"
    "  --interval MS   sampling and publishing interval asked of the server\n"
    "                  (default 250; the server may revise it)\n"
    "  --namespace URI the namespace of item ids (default urn:lumbra:items)\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 after Ctrl-C (SIGINT) or SIGTERM, 1 when the server cannot\n"
    "be reached or is lost, 2 a usage error.\n";

// Writes the message and then the whole usage text to stderr, and returns the usage exit status so
// that main can simply return its result.
int usageError(const std::string& message) {
  std::fprintf(stderr, "opcwatch: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// The write end of the pipe the stop signals write to; the client's waits
// end as soon as its read end is readable.
int stopPipe[2] = {-1, -1};

// Only write() is called here, because it is async-signal-safe. Its result is ignored: the handler
// cannot report a failure, and one byte already in the pipe is enough to end the client's waits.
extern "C" void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
}

bool installStopSignals() {
  // The pipe is created before either handler is installed, so the handler never writes to the -1
  // placeholder. sa_flags stays zero.
  if (pipe(stopPipe) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// After the first stop signal a second one ends the program at once.
void restoreStopSignals() {
  // Restores the default action. This is called from stopOrFail before the closing requests, so
  // another Ctrl-C during a slow close ends the program.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

// ---------------------------------------------------------------------------
// Values as text.

std::string quoted(std::string_view text) {
  // Quotes and backslashes get a backslash. Bytes below 0x20 become \xNN, so a tab prints as \x09
  // and a line break cannot split an output line. Bytes from 0x7F up pass through as they are.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// std::to_chars ignores the locale. With no precision given, a float or double comes out in its
// shortest round-trip form, for example 0.1 rather than 0.100000. A 64-byte buffer holds every
// integer and every shortest double.
template <typename T>
std::string number(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// `time` broken down in UTC or in local time, with its milliseconds.
tm brokenDown(const opcua::DateTime& time, bool local, int* milliseconds) {
  // DateTime counts 100 ns ticks since 1601. Subtracting this constant rebases the count on the
  // Unix epoch, and dividing by 10,000,000 then gives time_t seconds.
  constexpr std::int64_t kTicksToUnixEpoch = 116444736000000000;  // 1601 to 1970 in 100 ns
  const std::int64_t ticks = time.ticks - kTicksToUnixEpoch;
  const time_t seconds = static_cast<time_t>(ticks / 10000000);
  tm parts{};
  if (local) {
    localtime_r(&seconds, &parts);
  } else {
    gmtime_r(&seconds, &parts);
  }
  *milliseconds = static_cast<int>((ticks % 10000000) / 10000);
  return parts;
}

// "2026-12-16 12:01:02.345" in UTC.
std::string dateTimeText(const opcua::DateTime& time) {
  int ms = 0;
  const tm parts = brokenDown(time, false, &ms);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  return buffer;
}

std::string scalarText(const opcua::Scalar& value) {
  using namespace opcua;
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int8_t v) const { return number(static_cast<int>(v)); }
    std::string operator()(std::uint8_t v) const { return number(static_cast<unsigned>(v)); }
    std::string operator()(std::int16_t v) const { return number(v); }
    std::string operator()(std::uint16_t v) const { return number(v); }
    std::string operator()(std::int32_t v) const { return number(v); }
    std::string operator()(std::uint32_t v) const { return number(v); }
    std::string operator()(std::int64_t v) const { return number(v); }
    std::string operator()(std::uint64_t v) const { return number(v); }
    std::string operator()(float v) const { return number(v); }
    std::string operator()(double v) const { return number(v); }
    std::string operator()(const std::string& v) const { return quoted(v); }
    std::string operator()(const DateTime& v) const { return dateTimeText(v); }
    std::string operator()(const Guid& v) const {
      char buffer[40];
      // Prints the usual 8-4-4-4-12 grouping in uppercase hex. That is 36 characters, so the
      // 40-byte buffer has room for the terminator.
      std::snprintf(buffer, sizeof buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", v.data1, v.data2,
                    v.data3, v.data4[0], v.data4[1], v.data4[2], v.data4[3], v.data4[4], v.data4[5], v.data4[6],
                    v.data4[7]);
      return buffer;
    }
    // Prints two uppercase hex digits per byte after "0x", so bytes 0x01 0xAB print as 0x01AB and
    // an empty string prints as just 0x.
    std::string operator()(const ByteString& v) const {
      std::string out = "0x";
      char hex[3];
      for (const char c : v.bytes) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        out += hex;
      }
      return out;
    }
    std::string operator()(const XmlElement& v) const { return quoted(v.text); }
    std::string operator()(const NodeId& v) const { return v.toString(); }
    std::string operator()(const ExpandedNodeId& v) const { return v.nodeId.toString(); }
    std::string operator()(const StatusCode& v) const { return statusName(v.code); }
    // Prints the namespace index, a colon and the name, for example 2:Temperature.
    std::string operator()(const QualifiedName& v) const { return number(v.namespaceIndex) + ":" + v.name; }
    std::string operator()(const LocalizedText& v) const { return quoted(v.text); }
    // Structures and nested values are not decoded. Only their kind and, for structures, the type
    // id are shown.
    std::string operator()(const ExtensionObject& v) const { return "<structure " + v.typeId.toString() + ">"; }
    std::string operator()(const Box<DataValue>&) const { return "<DataValue>"; }
    std::string operator()(const Box<Variant>&) const { return "<Variant>"; }
    std::string operator()(const DiagnosticInfo&) const { return "<DiagnosticInfo>"; }
  };
  return std::visit(Visitor{}, value);
}

std::string valueText(const opcua::DataValue& value) {
  // A DataValue with no value, or a null one, prints as "-", the same as a rejected item.
  if (!value.value || value.value->isNull()) return "-";
  const opcua::Variant& v = *value.value;
  // Each array element goes through scalarText, so an array prints as [1, 2, 3], and an empty
  // array prints as [].
  if (!v.isArray) return scalarText(v.scalar);
  std::string out = "[";
  for (std::size_t i = 0; i < v.array.size(); ++i) {
    if (i != 0) out += ", ";
    out += scalarText(v.array[i]);
  }
  return out + "]";
}

// "12:01:02.345" in local time: the value's source time, else the server's,
// else now.
std::string timeOfDay(const opcua::DataValue& value) {
  // A zero tick count counts as unset. Without a usable timestamp the line gets the local time at
  // which it is printed.
  opcua::DateTime time = opcua::DateTime::now();
  if (value.sourceTimestamp && value.sourceTimestamp->ticks != 0) {
    time = *value.sourceTimestamp;
  } else if (value.serverTimestamp && value.serverTimestamp->ticks != 0) {
    time = *value.serverTimestamp;
  }
  int ms = 0;
  const tm parts = brokenDown(time, true, &ms);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  return buffer;
}

// ---------------------------------------------------------------------------
// Watching.

struct Item {
  std::string text;  // as given on the command line
  // Set by parseNodeId in main, or by resolveItems when the text is an item id.
  opcua::NodeId node;
  bool isItemId = false;  // the namespace index is filled in after connecting
  // Set only when the server accepted the monitored item. Items it rejected get one line in
  // subscribe and nothing after that.
  bool monitored = false;
  std::uint32_t monitoredItemId = 0;
};

struct Options {
  std::string endpoint = kDefaultEndpoint;
  std::string itemNamespace = kItemNamespace;
  double intervalMs = kDefaultIntervalMs;
  std::vector<Item> items;
};

// Connects, resolves item ids, subscribes and then loops on Publish. Each step returns a
// ClientStatus, and every way out goes through stopOrFail, which chooses the exit code and closes
// what is open.
class Watch {
 public:
  explicit Watch(Options options) : options_(std::move(options)) {}

  int run() {
    // Set before connect so that a stop signal can end any blocking call, the connect included. An
    // interrupted call returns kBadRequestInterrupted.
    client_.setInterruptFd(stopPipe[0]);
    opcua::ClientStatus status = client_.connect(options_.endpoint);
    if (!status.ok()) return stopOrFail(status, "");
    status = resolveItems();
    if (!status.ok()) return stopOrFail(status, "");
    status = subscribe();
    if (!status.ok()) return stopOrFail(status, "");
    status = publishLoop();
    return stopOrFail(status, "");
  }

 private:
  // Ends the program after `status`: a stop signal closes everything and
  // exits with 0; anything else is reported, and the session closed if the
  // connection still stands.
  int stopOrFail(const opcua::ClientStatus& status, const std::string& context) {
    // Only an interrupted request counts as a stop. Every other status, even a good one, ends with
    // exit 1.
    const bool stopped = status.code == opcua::kBadRequestInterrupted;
    restoreStopSignals();
    // The stop byte stays in the pipe. Detaching the pipe keeps that byte from interrupting the
    // DeleteSubscriptions and session-closing calls that follow.
    client_.setInterruptFd(-1);
    if (!stopped) {
      std::fprintf(stderr, "opcwatch: %s%s\n", context.empty() ? "" : (context + ": ").c_str(),
                   status.toString().c_str());
    }
    // With no connection there is nothing to close, so only the stop or failure decides the code.
    if (!client_.connected()) return stopped ? kExitOk : kExitFailure;
    bool closed = true;
    // Zero means that no subscription was created, or that publishLoop has seen the server end it.
    // In both cases there is nothing to delete.
    if (subscriptionId_ != 0) {
      std::vector<opcua::StatusCode> results;
      const opcua::ClientStatus deleted = client_.deleteSubscriptions({subscriptionId_}, &results);
      // results[0] is read only after the call succeeded.
      if (!deleted.ok() || results[0].isBad()) {
        std::fprintf(stderr, "opcwatch: deleting the subscription: %s\n",
                     (deleted.ok() ? opcua::statusName(results[0].code) : deleted.toString()).c_str());
        closed = false;
      }
    }
    const opcua::ClientStatus disconnected = client_.disconnect();
    if (!disconnected.ok()) {
      std::fprintf(stderr, "opcwatch: closing the session: %s\n", disconnected.toString().c_str());
      closed = false;
    }
    // Exit 0 needs both a stop signal and a clean close. A stop whose close fails exits with 1.
    return stopped && closed ? kExitOk : kExitFailure;
  }

  opcua::ClientStatus resolveItems() {
    // The namespace table is asked for only when some item is an item id, so runs that use only
    // node ids never look the URI up.
    const bool anyItemId =
        std::any_of(options_.items.begin(), options_.items.end(), [](const Item& item) { return item.isItemId; });
    if (!anyItemId) return {};
    std::uint16_t index = 0;
    opcua::ClientStatus status = client_.namespaceIndex(options_.itemNamespace, &index);
    if (!status.ok()) return status;
    for (Item& item : options_.items) {
      // With a namespace index of 2, the item id GROUP1.md13 becomes the node id
      // ns=2;s=GROUP1.md13.
      if (item.isItemId) item.node = opcua::NodeId(index, item.text);
    }
    return {};
  }

  opcua::ClientStatus subscribe() {
    opcua::SubscriptionParameters parameters;
    parameters.publishingIntervalMs = options_.intervalMs;
    // A keep-alive at least every 5 s, so a lost server shows in time.
    parameters.maxKeepAliveCount = static_cast<std::uint32_t>(std::max(1.0, 5000 / options_.intervalMs));
    // The lifetime is six keep-alive periods, so 120 publishing intervals at the default.
    parameters.lifetimeCount = parameters.maxKeepAliveCount * 6;
    opcua::CreateSubscriptionResponse created;
    opcua::ClientStatus status = client_.createSubscription(parameters, &created);
    if (!status.ok()) return {status.code, "CreateSubscription: " + status.text};
    subscriptionId_ = created.subscriptionId;
    // Built from the values the server revised. At 250 ms × 20 the server should answer within 5
    // s, and the extra 10 s gives 15 s before a Publish is treated as lost.
    publishWait_ = std::chrono::milliseconds(
                       static_cast<long long>(created.revisedPublishingInterval * created.revisedMaxKeepAliveCount)) +
                   std::chrono::seconds(10);

    std::vector<opcua::MonitoredItemCreateRequest> requests;
    for (std::size_t i = 0; i < options_.items.size(); ++i) {
      opcua::MonitoredItemCreateRequest& request = requests.emplace_back();
      request.itemToMonitor.nodeId = options_.items[i].node;
      request.itemToMonitor.attributeId = static_cast<std::uint32_t>(opcua::AttributeId::kValue);
      request.monitoringMode = opcua::MonitoringMode::kReporting;
      // The client handle is the item's index, which lets each notification find its item in
      // publishLoop.
      request.requestedParameters.clientHandle = static_cast<std::uint32_t>(i);
      request.requestedParameters.samplingInterval = options_.intervalMs;
      // Up to 10 samples are kept between publishes. When more arrive the oldest are dropped, so
      // the newest value always gets through.
      request.requestedParameters.queueSize = 10;
      request.requestedParameters.discardOldest = true;
    }
    std::vector<opcua::MonitoredItemCreateResult> results;
    status = client_.createMonitoredItems(subscriptionId_, requests, &results);
    if (!status.ok()) return {status.code, "CreateMonitoredItems: " + status.text};
    std::size_t monitored = 0;
    // The results are matched to the items by position. A rejected item gets one line stamped with
    // the current time, "-" and the server's status.
    for (std::size_t i = 0; i < results.size(); ++i) {
      Item& item = options_.items[i];
      if (results[i].statusCode.isBad()) {
        printLine(timeOfDay({}), item.text, "-", opcua::statusName(results[i].statusCode.code));
        continue;
      }
      item.monitored = true;
      item.monitoredItemId = results[i].monitoredItemId;
      ++monitored;
    }
    // Leads to exit 1 when the server rejected every item.
    if (monitored == 0) return {opcua::kBadNothingToDo, "none of the items can be watched"};
    return {};
  }

  opcua::ClientStatus publishLoop() {
    // The sequence numbers received are sent with the next Publish and then cleared, so each one
    // is acknowledged once.
    std::vector<opcua::SubscriptionAcknowledgement> acknowledgements;
    for (;;) {
      opcua::PublishResponse response;
      opcua::ClientStatus status = client_.publish(acknowledgements, &response, publishWait_);
      acknowledgements.clear();
      if (!status.ok())
        return {status.code, status.code == opcua::kBadRequestInterrupted ? "" : "Publish: " + status.text};
      const opcua::NotificationMessage& message = response.notificationMessage;
      // Only messages that carry notifications are acknowledged. Keep-alives carry none.
      if (!message.notificationData.empty()) {
        acknowledgements.push_back({response.subscriptionId, message.sequenceNumber});
      }
      for (const opcua::ExtensionObject& data : message.notificationData) {
        opcua::StatusChangeNotification change;
        // A bad status-change notification means the server ended the subscription. Clearing the
        // id keeps stopOrFail from trying to delete it.
        if (opcua::fromExtensionObject(data, change) && change.status.isBad()) {
          subscriptionId_ = 0;
          return {change.status.code, "the server ended the subscription"};
        }
      }
      for (const opcua::MonitoredItemNotification& change : opcua::Client::dataChanges(message)) {
        // A handle no request used is skipped rather than used to index items.
        if (change.clientHandle >= options_.items.size()) continue;
        // A DataValue without a status is Good.
        const std::uint32_t code = change.value.status ? change.value.status->code : opcua::kGood;
        printLine(timeOfDay(change.value), options_.items[change.clientHandle].text, valueText(change.value),
                  opcua::statusName(code));
      }
    }
  }

  void printLine(const std::string& time, const std::string& item, const std::string& value, const char* status) {
    // The width is recomputed from every item's text on each call, so the value column lines up
    // for all items.
    std::size_t width = 0;
    for (const Item& i : options_.items) width = std::max(width, i.text.size());
    std::printf("%s  %-*s  %s  %s\n", time.c_str(), static_cast<int>(width), item.c_str(), value.c_str(), status);
    // Each line is flushed so that output sent to a pipe or file appears as soon as it changes.
    std::fflush(stdout);
  }

  Options options_;
  opcua::Client client_;
  std::uint32_t subscriptionId_ = 0;
  // This is replaced by the value computed in subscribe before the first Publish.
  std::chrono::milliseconds publishWait_{10000};
};

}  // namespace

// Options and items may come in any order. Help ends parsing at once, and an error ends it with
// exit 2.
int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--endpoint" || arg == "--interval" || arg == "--namespace") {
      if (i + 1 >= argc) return usageError("missing value after " + std::string(arg));
      const std::string value = argv[++i];
      if (arg == "--endpoint") {
        options.endpoint = value;
      } else if (arg == "--namespace") {
        options.itemNamespace = value;
      } else {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
        // strtoul would accept a leading minus and negate the value, so that is refused. Empty
        // text, trailing characters, zero and anything above one hour (3,600,000 ms) are refused
        // too.
        if (value.empty() || value[0] == '-' || *end != '\0' || ms == 0 || ms > 3600000) {
          return usageError("bad interval: " + value);
        }
        options.intervalMs = static_cast<double>(ms);
      }
      continue;
    }
    // A lone "-" is not an option, so it becomes an item.
    if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option: " + std::string(arg));
    Item item;
    item.text = std::string(arg);
    // Text that parses as a node id is used as it is. Anything else is an item id that
    // resolveItems turns into a node after connecting.
    item.isItemId = !opcua::parseNodeId(arg, &item.node);
    if (item.text.empty()) return usageError("empty item");
    options.items.push_back(std::move(item));
  }
  if (options.items.empty()) return usageError("no items to watch");
  // The handlers are installed only once the arguments are valid, and before the first network
  // call.
  if (!installStopSignals()) {
    std::perror("opcwatch: signals");
    return kExitFailure;
  }
  Watch watch(std::move(options));
  return watch.run();
}
