// opcua_bench_server: our OPC UA server on 127.0.0.1 with the address space
// that opcua_bench measures (namespace "urn:lumbra:bench"), below a folder
// "Bench" under Objects:
//
//   Read.0 .. Read.99          Double, constant: for Read requests
//   Change.0 .. Change.99999   Int32, a new value at every read: each sample
//                              of a monitored item is a data change
//
//   opcua_bench_server [PORT]       default 0: any free port
//
// The first line on standard output is "port N" (flushed), once the server
// listens; the server's log lines go to standard error. SIGTERM or SIGINT
// stop it: it ends every session and exits with 0; 1 when the port cannot
// be bound, 2 a usage error.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/namespace0.h"
#include "opcua/server.h"
#include "opcua/status_codes.h"
#include "support/stop_signals.h"

namespace {

constexpr std::uint32_t kReadVariables = 100;
constexpr std::uint32_t kChangeVariables = 100000;

// The benchmark's nodes, all computed from their ids: nothing per node is
// stored, so the server's own memory per monitored item is what the
// benchmark sees. Thread safety: the only state is an atomic counter.
class BenchSpace : public opcua::AddressSpace {
 public:
  explicit BenchSpace(std::uint16_t ns) : ns_(ns) {}

  opcua::Reference folderReference() const {
    return opcua::Reference{opcua::NodeId::numeric(opcua::ids::kOrganizes), true,
                            opcua::ExpandedNodeId{opcua::NodeId(ns_, "Bench"), "", 0}};
  }

  bool exists(const opcua::NodeId& node) override { return kindOf(node) != Kind::kNone; }

  std::uint32_t references(const opcua::NodeId& node, std::vector<opcua::Reference>& out) override {
    switch (kindOf(node)) {
      case Kind::kNone:
        return opcua::kBadNodeIdUnknown;
      case Kind::kFolder:
        out.push_back(ref(opcua::ids::kHasTypeDefinition, true, opcua::NodeId::numeric(opcua::ids::kFolderType)));
        out.push_back(ref(opcua::ids::kOrganizes, false, opcua::NodeId::numeric(opcua::ids::kObjectsFolder)));
        for (std::uint32_t i = 0; i < kReadVariables; ++i) {
          out.push_back(ref(opcua::ids::kOrganizes, true, opcua::NodeId(ns_, "Read." + std::to_string(i))));
        }
        for (std::uint32_t i = 0; i < kChangeVariables; ++i) {
          out.push_back(ref(opcua::ids::kOrganizes, true, opcua::NodeId(ns_, "Change." + std::to_string(i))));
        }
        return opcua::kGood;
      case Kind::kRead:
      case Kind::kChange:
        out.push_back(
            ref(opcua::ids::kHasTypeDefinition, true, opcua::NodeId::numeric(opcua::ids::kBaseDataVariableType)));
        out.push_back(ref(opcua::ids::kOrganizes, false, opcua::NodeId(ns_, "Bench")));
        return opcua::kGood;
    }
    return opcua::kBadNodeIdUnknown;
  }

  opcua::DataValue read(const opcua::NodeId& node, opcua::AttributeId attribute) override {
    const Kind kind = kindOf(node);
    if (kind == Kind::kNone) return status(opcua::kBadNodeIdUnknown);
    const std::string& name = std::get<std::string>(node.identifier);
    const bool isVariable = kind != Kind::kFolder;
    switch (attribute) {
      case opcua::AttributeId::kNodeId:
        return good(opcua::Variant::of(node));
      case opcua::AttributeId::kNodeClass:
        return good(opcua::Variant::of(
            static_cast<std::int32_t>(isVariable ? opcua::NodeClass::kVariable : opcua::NodeClass::kObject)));
      case opcua::AttributeId::kBrowseName:
        return good(opcua::Variant::of(opcua::QualifiedName{ns_, name}));
      case opcua::AttributeId::kDisplayName:
        return good(opcua::Variant::of(opcua::LocalizedText{"", name}));
      case opcua::AttributeId::kDescription:
        return good(opcua::Variant::of(opcua::LocalizedText{}));
      case opcua::AttributeId::kWriteMask:
      case opcua::AttributeId::kUserWriteMask:
        return good(opcua::Variant::of(std::uint32_t{0}));
      case opcua::AttributeId::kEventNotifier:
        if (!isVariable) return good(opcua::Variant::of(std::uint8_t{0}));
        break;
      case opcua::AttributeId::kValue:
        if (kind == Kind::kRead) return stamped(opcua::Variant::of(1.5));
        if (kind == Kind::kChange) {
          return stamped(opcua::Variant::of(counter_.fetch_add(1, std::memory_order_relaxed)));
        }
        break;
      case opcua::AttributeId::kDataType:
        if (isVariable) {
          return good(opcua::Variant::of(opcua::NodeId::numeric(static_cast<std::uint32_t>(
              kind == Kind::kRead ? opcua::BuiltinType::kDouble : opcua::BuiltinType::kInt32))));
        }
        break;
      case opcua::AttributeId::kValueRank:
        if (isVariable) return good(opcua::Variant::of(std::int32_t{-1}));
        break;
      case opcua::AttributeId::kArrayDimensions:
        if (isVariable) return good(opcua::Variant{});
        break;
      case opcua::AttributeId::kAccessLevel:
      case opcua::AttributeId::kUserAccessLevel:
        if (isVariable) return good(opcua::Variant::of(opcua::kAccessRead));
        break;
      case opcua::AttributeId::kAccessLevelEx:
        if (isVariable) return good(opcua::Variant::of(std::uint32_t{opcua::kAccessRead}));
        break;
      case opcua::AttributeId::kMinimumSamplingInterval:
        if (isVariable) return good(opcua::Variant::of(0.0));
        break;
      case opcua::AttributeId::kHistorizing:
        if (isVariable) return good(opcua::Variant::of(false));
        break;
      default:
        break;
    }
    return status(opcua::kBadAttributeIdInvalid);
  }

  std::uint32_t write(const opcua::NodeId& node, opcua::AttributeId, const opcua::DataValue&) override {
    return exists(node) ? opcua::kBadNotWritable : opcua::kBadNodeIdUnknown;
  }

 private:
  enum class Kind { kNone, kFolder, kRead, kChange };

  // "Read.N" with N < 100, "Change.N" with N < 100000 (no leading zeros,
  // so that each variable has one id), or "Bench".
  Kind kindOf(const opcua::NodeId& node) const {
    const auto* text = std::get_if<std::string>(&node.identifier);
    if (node.namespaceIndex != ns_ || text == nullptr) return Kind::kNone;
    const std::string_view id = *text;
    if (id == "Bench") return Kind::kFolder;
    if (id.starts_with("Read.") && indexBelow(id.substr(5), kReadVariables)) return Kind::kRead;
    if (id.starts_with("Change.") && indexBelow(id.substr(7), kChangeVariables)) return Kind::kChange;
    return Kind::kNone;
  }
  static bool indexBelow(std::string_view digits, std::uint32_t limit) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    std::uint32_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    return error == std::errc() && end == digits.data() + digits.size() && index < limit;
  }

  static opcua::Reference ref(std::uint32_t type, bool forward, const opcua::NodeId& target) {
    return opcua::Reference{opcua::NodeId::numeric(type), forward, opcua::ExpandedNodeId{target, "", 0}};
  }
  static opcua::DataValue good(opcua::Variant value) {
    opcua::DataValue result;
    result.value = std::move(value);
    return result;
  }
  static opcua::DataValue stamped(opcua::Variant value) {
    opcua::DataValue result = good(std::move(value));
    result.sourceTimestamp = opcua::DateTime::now();
    return result;
  }
  static opcua::DataValue status(std::uint32_t code) {
    opcua::DataValue result;
    result.status = opcua::StatusCode{code};
    return result;
  }

  const std::uint16_t ns_;
  std::atomic<std::int32_t> counter_{0};  // the next Change.* value; wraps after 2^31 reads
};


}  // namespace

int main(int argc, char** argv) {
  opcua::ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  config.hostName = "localhost";
  config.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  if (argc > 2) {
    std::fprintf(stderr, "usage: opcua_bench_server [PORT]\n");
    return 2;
  }
  if (argc == 2) {
    const std::string_view text = argv[1];
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port > 65535) {
      std::fprintf(stderr, "opcua_bench_server: bad port: %s\n", argv[1]);
      return 2;
    }
    config.port = static_cast<std::uint16_t>(port);
  }
  // Room for all the Change.* items in one subscription and in one call.
  config.limits.maxMonitoredItemsPerSubscription = kChangeVariables;
  config.limits.maxMonitoredItemsPerCall = kChangeVariables;

  const sigset_t stopSignals = lumbra::test::blockStopSignals();
  opcua::Server server(config);
  const std::uint16_t ns = server.addNamespace("urn:lumbra:bench");
  BenchSpace space(ns);
  server.addAddressSpace(ns, &space);
  server.namespace0().addReference(opcua::ids::kObjectsFolder, space.folderReference());

  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "opcua_bench_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  server.stop();
  return 0;
}
