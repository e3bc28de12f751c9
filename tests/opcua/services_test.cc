// The service structures' UA Binary codec: every structure filled in every
// field survives encode and decode and is refused when cut short, and its
// smallest encoding is the minimum the array checks assume; the bytes of
// one message against a hand-written encoding; unknown enumeration values
// kept for the services to judge; ExtensionObject wrapping and what opening
// one refuses; and an independent reading of the bytes: every service
// message written as an opc.tcp chunk into a capture file that tshark's
// OPC UA dissector must read without a fault and with the values set here.
#include "opcua/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "opcua/codec.h"
#include "opcua/status_codes.h"
#include "opcua/types.h"
#include "pcap_writer.h"

namespace opcua {
namespace {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Sets every field of a structure, nested ones and array elements included,
// to a value other than its default, each one different, so that a field
// the codec drops, swaps or misreads shows up as a difference. Keeps the
// texts it wrote (each one once) for a check of what a dissector shows.
class Filler {
 public:
  template <typename T>
  void fill(T& value) {
    if constexpr (Structure<T>) {
      std::apply([&](auto... members) { (fill(value.*members), ...); }, T::kFields);
    } else if constexpr (std::is_enum_v<T>) {
      value = static_cast<T>(1 + next() % 2);
    } else if constexpr (IsVector<T>::value) {
      value.resize(2);
      for (auto& element : value) fill(element);
    } else if constexpr (std::is_same_v<T, bool>) {
      value = true;
    } else if constexpr (std::is_integral_v<T>) {
      value = static_cast<T>(1 + next() % 120);
    } else if constexpr (std::is_floating_point_v<T>) {
      value = next() + 0.25;
    } else if constexpr (std::is_same_v<T, std::string>) {
      value = "f\xC3\xBCnf " + std::to_string(next());
      texts_.push_back(value);
    } else if constexpr (std::is_same_v<T, DateTime>) {
      value.ticks = 133'000'000'000'000'000 + next();
    } else if constexpr (std::is_same_v<T, ByteString>) {
      value.bytes = std::string("\x00\xFF", 2) + std::to_string(next());
    } else if constexpr (std::is_same_v<T, StatusCode>) {
      value.code = kBadNodeIdUnknown + next();
    } else if constexpr (std::is_same_v<T, NodeId>) {
      const std::uint32_t n = next();
      switch (n % 4) {
        case 0: value = NodeId(0, n); break;
        case 1:
          value = NodeId(2, "GROUP" + std::to_string(n) + ".md13");
          texts_.push_back(std::get<std::string>(value.identifier));
          break;
        case 2: value = NodeId(1, 70000 + n); break;
        default: value.namespaceIndex = 3; value.identifier = Guid{n, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
      }
    } else if constexpr (std::is_same_v<T, ExpandedNodeId>) {
      fill(value.nodeId);
      value.namespaceUri = "urn:lumbra:items";
      value.serverIndex = next();
    } else if constexpr (std::is_same_v<T, QualifiedName>) {
      value.namespaceIndex = 2;
      fill(value.name);
    } else if constexpr (std::is_same_v<T, LocalizedText>) {
      value.locale = "de-CH";
      fill(value.text);
    } else if constexpr (std::is_same_v<T, ExtensionObject>) {
      value = toExtensionObject(SubscriptionAcknowledgement{next(), next()});
    } else if constexpr (std::is_same_v<T, DataValue>) {
      value.value = Variant::of(next() + 0.5);
      value.status = StatusCode{kBadWaitingForInitialData};
      value.sourceTimestamp = DateTime{133'000'000'000'000'000 + next()};
      value.sourcePicoseconds = 10;
      value.serverTimestamp = DateTime{133'000'000'000'000'000 + next()};
      value.serverPicoseconds = 20;
    } else if constexpr (std::is_same_v<T, DiagnosticInfo>) {
      value.symbolicId = 1;
      value.namespaceUri = 2;
      value.localizedText = 3;
      value.locale = 4;
      value.additionalInfo = "detail " + std::to_string(next());
      texts_.push_back(*value.additionalInfo);
      value.innerStatusCode = StatusCode{kBadTimeout};
      DiagnosticInfo inner;
      inner.symbolicId = 5;
      value.innerDiagnosticInfo = inner;
    } else {
      static_assert(sizeof(T) == 0, "a field type the filler does not know");
    }
  }

  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::uint32_t next() { return next_++; }
  std::uint32_t next_ = 1;
  std::vector<std::string> texts_;
};

template <typename T>
T filled() {
  T value;
  Filler().fill(value);
  return value;
}

template <typename T>
std::string encoded(const T& value) {
  std::string out;
  Encoder encoder(&out);
  encode(encoder, value);
  return out;
}

// "01 00 77 02" -> the bytes.
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

template <typename T>
void expectRoundTripAndCutsRefused(const char* name) {
  SCOPED_TRACE(name);
  const T original = filled<T>();
  ASSERT_FALSE(original == T{});
  const std::string wire = encoded(original);

  T decoded;
  Decoder decoder(wire);
  decode(decoder, decoded);
  EXPECT_TRUE(decoder.ok());
  EXPECT_EQ(decoder.remaining(), 0u);
  EXPECT_TRUE(decoded == original);

  // Array lengths are checked against the smallest encoding of an element;
  // a default structure is written in its smallest form, and an estimate
  // above it would refuse valid arrays.
  EXPECT_EQ(encoded(T{}).size(), services_detail::minWireSize<T>());

  // Every field takes at least one byte, so a body cut anywhere is short of
  // something and must be refused, never taken as a smaller structure.
  for (std::size_t length = 0; length < wire.size(); ++length) {
    T partial;
    Decoder cut(std::string_view(wire).substr(0, length));
    decode(cut, partial);
    if (cut.ok()) {
      ADD_FAILURE() << "decoded from the first " << length << " of " << wire.size() << " bytes";
      break;
    }
  }
}

TEST(ServicesCodec, EveryStructureRoundTripsWithEveryFieldSetAndRefusesCuts) {
#define LUMBRA_ROUND_TRIP(T) expectRoundTripAndCutsRefused<T>(#T);
  LUMBRA_OPCUA_SERVICE_STRUCTURES(LUMBRA_ROUND_TRIP)
#undef LUMBRA_ROUND_TRIP
}

TEST(ServicesCodec, ReadRequestBytes) {
  ReadRequest request;
  request.requestHeader.authenticationToken = NodeId(1, 7);
  request.requestHeader.timestamp.ticks = 0x0102030405060708;
  request.requestHeader.requestHandle = 9;
  request.requestHeader.timeoutHint = 1000;
  request.maxAge = 0.5;
  request.timestampsToReturn = TimestampsToReturn::kBoth;
  request.nodesToRead.push_back({NodeId(2, "A"), 13, "", {}});
  std::string out;
  Encoder encoder(&out);
  encodeMessage(encoder, request);
  EXPECT_EQ(out, bytes("01 00 77 02"                // type id i=631, four-byte form
                       "01 01 07 00"                // authenticationToken ns=1;i=7
                       "08 07 06 05 04 03 02 01"    // timestamp
                       "09 00 00 00"                // requestHandle
                       "00 00 00 00"                // returnDiagnostics
                       "00 00 00 00"                // auditEntryId ""
                       "E8 03 00 00"                // timeoutHint
                       "00 00 00"                   // additionalHeader: none
                       "00 00 00 00 00 00 E0 3F"    // maxAge 0.5
                       "02 00 00 00"                // timestampsToReturn Both
                       "01 00 00 00"                // one ReadValueId
                       "03 02 00 01 00 00 00 41"    // nodeId ns=2;s=A
                       "0D 00 00 00"                // attributeId Value
                       "00 00 00 00"                // indexRange ""
                       "00 00 00 00 00 00"));       // dataEncoding 0:""
}

TEST(ServicesCodec, UnknownEnumerationValuesAreKeptForTheServices) {
  const std::string wire = bytes("00 55"                     // nodeId i=85
                                 "07 00 00 00"               // browseDirection 7
                                 "00 21 01"                  // referenceTypeId i=33, includeSubtypes
                                 "00 00 00 00 3F 00 00 00");  // nodeClassMask, resultMask
  BrowseDescription description;
  Decoder decoder(wire);
  decode(decoder, description);
  ASSERT_TRUE(decoder.ok());
  EXPECT_EQ(static_cast<std::int32_t>(description.browseDirection), 7);
  EXPECT_EQ(description.resultMask, BrowseResultMask::kAll);
}

template <typename T>
void expectExtensionObjectRoundTrip(const char* name) {
  SCOPED_TRACE(name);
  const T original = filled<T>();
  const ExtensionObject object = toExtensionObject(original);
  EXPECT_EQ(object.typeId, NodeId::numeric(T::kBinaryEncodingId));
  EXPECT_EQ(object.encoding, ExtensionObject::Encoding::kBinary);
  EXPECT_EQ(object.body, encoded(original));
  T opened;
  EXPECT_TRUE(fromExtensionObject(object, opened));
  EXPECT_TRUE(opened == original);
}

TEST(ServicesExtensionObject, StructuresThatTravelInsideOthersRoundTrip) {
  expectExtensionObjectRoundTrip<AnonymousIdentityToken>("AnonymousIdentityToken");
  expectExtensionObjectRoundTrip<UserNameIdentityToken>("UserNameIdentityToken");
  expectExtensionObjectRoundTrip<DataChangeFilter>("DataChangeFilter");
  expectExtensionObjectRoundTrip<DataChangeNotification>("DataChangeNotification");
  expectExtensionObjectRoundTrip<StatusChangeNotification>("StatusChangeNotification");
  expectExtensionObjectRoundTrip<ServerStatusDataType>("ServerStatusDataType");
  expectExtensionObjectRoundTrip<BuildInfo>("BuildInfo");
}

TEST(ServicesExtensionObject, OpeningRefusesOtherTypesAndBadBodies) {
  UserNameIdentityToken token;
  token.policyId = "username";
  token.userName = "operator";
  token.password.bytes = "secret";
  const ExtensionObject good = toExtensionObject(token);
  UserNameIdentityToken check;
  ASSERT_TRUE(fromExtensionObject(good, check));

  struct Case {
    const char* what;
    ExtensionObject object;
    DecodeLimits limits;
  };
  DecodeLimits shortStrings;
  shortStrings.maxStringLength = 7;
  std::vector<Case> cases;
  cases.push_back({"another structure's id", good, {}});
  cases.back().object.typeId = NodeId::numeric(AnonymousIdentityToken::kBinaryEncodingId);
  cases.push_back({"the id in another namespace", good, {}});
  cases.back().object.typeId = NodeId(1, UserNameIdentityToken::kBinaryEncodingId);
  cases.push_back({"XML body", good, {}});
  cases.back().object.encoding = ExtensionObject::Encoding::kXml;
  cases.push_back({"no body", good, {}});
  cases.back().object.encoding = ExtensionObject::Encoding::kNone;
  cases.back().object.body.clear();
  cases.push_back({"body cut by one byte", good, {}});
  cases.back().object.body.pop_back();
  cases.push_back({"a byte after the body", good, {}});
  cases.back().object.body.push_back('\0');
  cases.push_back({"a text beyond the limits", good, shortStrings});
  // An anonymous token's body parses as the start of a user name token.
  cases.push_back({"an anonymous token's body", toExtensionObject(AnonymousIdentityToken{"anonymous"}), {}});
  cases.back().object.typeId = good.typeId;

  for (const Case& c : cases) {
    UserNameIdentityToken opened;
    EXPECT_FALSE(fromExtensionObject(c.object, opened, c.limits)) << c.what;
  }
}

// --- The bytes as tshark's OPC UA dissector reads them. ---------------------

template <typename T>
concept Request = requires { &T::requestHeader; };
template <typename T>
concept Response = requires { &T::responseHeader; };

// One message as an opc.tcp chunk, with the lines the dissector must show
// for it (each a whole line's end, e.g. "RequestHandle: 4711").
struct Chunk {
  bool toServer;
  std::string bytes;
  std::vector<std::string> expected;
};

// One final chunk of a message over SecurityPolicy None: OPN chunks carry
// the asymmetric security header, MSG and CLO the token id.
template <EncodableStructure T>
Chunk chunk(const T& message, std::uint32_t requestId, std::vector<std::string> expected) {
  constexpr bool kOpen = std::is_same_v<T, OpenSecureChannelRequest> || std::is_same_v<T, OpenSecureChannelResponse>;
  constexpr bool kClose = std::is_same_v<T, CloseSecureChannelRequest>;
  std::string out;
  Encoder encoder(&out);
  encoder.raw(kOpen ? "OPNF" : kClose ? "CLOF" : "MSGF");
  encoder.uint32(0);  // size, patched below
  encoder.uint32(5);  // secure channel id
  if (kOpen) {
    encoder.string("http://opcfoundation.org/UA/SecurityPolicy#None");
    encoder.nullString();  // sender certificate
    encoder.nullString();  // receiver certificate thumbprint
  } else {
    encoder.uint32(1);  // token id
  }
  encoder.uint32(requestId + 50);  // sequence number
  encoder.uint32(requestId);
  encodeMessage(encoder, message);
  encoder.patchUint32(4, static_cast<std::uint32_t>(out.size()));
  return {Request<T>, out, std::move(expected)};
}

// Four messages as the server and a client exchange them, with the values
// the dissector must show, the last field of each among them.
std::vector<Chunk> realisticMessages() {
  std::vector<Chunk> chunks;

  ReadRequest read;
  read.requestHeader.requestHandle = 4711;
  read.requestHeader.timeoutHint = 10000;
  read.maxAge = 250;
  read.timestampsToReturn = TimestampsToReturn::kBoth;
  read.nodesToRead.push_back({NodeId(2, "GROUP1.md13"), 13, "", {}});
  read.nodesToRead.push_back({NodeId::numeric(2258), 13, "", {2, "Default Binary"}});
  chunks.push_back(chunk(read, 901,
                         {"NodeId Identifier Numeric: ReadRequest (631)", "RequestHandle: 4711", "TimeoutHint: 10000",
                          "MaxAge: 250", "TimestampsToReturn: Both (0x00000002)", "ArraySize: 2",
                          "Identifier String: GROUP1.md13", "Identifier Numeric: 2258",
                          "AttributeId: Value (0x0000000d)", "Id: 2", "Name: Default Binary"}));

  BrowseResponse browse;
  browse.responseHeader.requestHandle = 4712;
  BrowseResult& result = browse.results.emplace_back();
  result.statusCode.code = kBadNoContinuationPoints;
  result.continuationPoint.bytes = "cp";
  ReferenceDescription& reference = result.references.emplace_back();
  reference.referenceTypeId = NodeId::numeric(35);
  reference.nodeId.nodeId = NodeId(2, "GROUP1");
  reference.browseName = {2, "GROUP1"};
  reference.displayName = {"en", "Weighing group 1"};
  reference.nodeClass = NodeClass::kObject;
  reference.typeDefinition.nodeId = NodeId::numeric(61);
  chunks.push_back(chunk(browse, 902,
                         {"NodeId Identifier Numeric: BrowseResponse (530)", "RequestHandle: 4712",
                          "StatusCode: 0x804b0000 [BadNoContinuationPoints]", "ContinuationPoint: 6370",
                          "Identifier Numeric: 35", "IsForward: True", "Identifier String: GROUP1", "Name: GROUP1",
                          "Locale: en", "Text: Weighing group 1", "NodeClass: Object (0x00000001)",
                          "Identifier Numeric: 61"}));

  CreateMonitoredItemsRequest create;
  create.requestHeader.requestHandle = 4713;
  create.subscriptionId = 31;
  create.timestampsToReturn = TimestampsToReturn::kSource;
  MonitoredItemCreateRequest& item = create.itemsToCreate.emplace_back();
  item.itemToMonitor = {NodeId(2, "GROUP1.weight"), 13, "", {}};
  item.monitoringMode = MonitoringMode::kReporting;
  item.requestedParameters.clientHandle = 77;
  item.requestedParameters.samplingInterval = 125;
  item.requestedParameters.filter = toExtensionObject(
      DataChangeFilter{DataChangeTrigger::kStatusValueTimestamp, static_cast<std::uint32_t>(DeadbandType::kAbsolute),
                       0.75});
  item.requestedParameters.queueSize = 3;
  item.requestedParameters.discardOldest = true;
  chunks.push_back(chunk(create, 903,
                         {"NodeId Identifier Numeric: CreateMonitoredItemsRequest (751)", "RequestHandle: 4713",
                          "SubscriptionId: 31", "TimestampsToReturn: Source (0x00000000)",
                          "Identifier String: GROUP1.weight", "MonitoringMode: Reporting (0x00000002)",
                          "ClientHandle: 77", "SamplingInterval: 125", "Identifier Numeric: 724",
                          "DataChangeTrigger: StatusValueTimestamp (0x00000002)", "DeadbandType: Absolute (0x00000001)",
                          "DeadbandValue: 0.75", "QueueSize: 3", "DiscardOldest: True"}));

  PublishResponse publish;
  publish.responseHeader.requestHandle = 4714;
  publish.subscriptionId = 31;
  publish.availableSequenceNumbers = {8, 9};
  publish.moreNotifications = true;
  publish.notificationMessage.sequenceNumber = 9;
  publish.notificationMessage.publishTime.ticks = 133'500'000'000'000'000;  // 2024-01-17 21:20 UTC
  DataChangeNotification change;
  MonitoredItemNotification& notification = change.monitoredItems.emplace_back();
  notification.clientHandle = 77;
  notification.value.value = Variant::of(1234.5);
  notification.value.sourceTimestamp = DateTime{133'500'000'000'000'000};
  publish.notificationMessage.notificationData.push_back(toExtensionObject(change));
  publish.results = {StatusCode{kBadSequenceNumberUnknown}};
  chunks.push_back(chunk(publish, 904,
                         {"NodeId Identifier Numeric: PublishResponse (829)", "RequestHandle: 4714",
                          "SubscriptionId: 31", "[0]: AvailableSequenceNumbers: 8",
                          "[1]: AvailableSequenceNumbers: 9", "MoreNotifications: True", "SequenceNumber: 9",
                          "PublishTime: Jan 17, 2024 21:20:00.000000000 UTC", "Identifier Numeric: 811",
                          "ClientHandle: 77", "Double: 1234.5",
                          "SourceTimestamp: Jan 17, 2024 21:20:00.000000000 UTC",
                          "[0]: Results: 0x807a0000 [BadSequenceNumberUnknown]"}));
  return chunks;
}

// Every service message filled in every field: the dissector must name the
// message by its encoding id and show every text the filler wrote, the
// texts being spread over the whole message.
template <typename T>
void addFilledMessage(std::vector<Chunk>& chunks, const char* name) {
  if constexpr (Request<T> || Response<T>) {
    T message;
    Filler filler;
    filler.fill(message);
    std::vector<std::string> expected{"NodeId Identifier Numeric: " + std::string(name) + " (" +
                                      std::to_string(T::kBinaryEncodingId) + ")"};
    for (const std::string& text : filler.texts()) expected.push_back(": " + text);
    chunks.push_back(chunk(message, static_cast<std::uint32_t>(chunks.size() + 1), std::move(expected)));
  }
}

bool tsharkInstalled() { return std::system("command -v tshark > /dev/null 2>&1") == 0; }

// tshark's detailed output of a capture holding `chunks`, one text per
// frame (what precedes the first frame is dropped).
std::vector<std::string> dissect(const std::vector<Chunk>& chunks, std::string& output) {
  opcua_test::PcapWriter pcap;
  for (const Chunk& c : chunks) pcap.add(c.toServer, c.bytes);
  const std::string path = testing::TempDir() + "services_test_" + std::to_string(getpid()) + ".pcap";
  std::ofstream(path, std::ios::binary) << pcap.bytes();
  if (FILE* pipe = popen(("tshark -r '" + path + "' -d tcp.port==4840,opcua -V 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  std::remove(path.c_str());
  std::vector<std::string> frames;
  for (std::size_t at = output.find("Frame 1:"); at != std::string::npos;) {
    const std::size_t next = output.find("\nFrame ", at);
    frames.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    at = next == std::string::npos ? next : next + 1;
  }
  return frames;
}

TEST(ServicesWire, TsharkReadsEveryServiceMessageAsWritten) {
  if (!tsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
  std::vector<Chunk> chunks = realisticMessages();
#define LUMBRA_ADD_MESSAGE(T) addFilledMessage<T>(chunks, #T);
  LUMBRA_OPCUA_SERVICE_STRUCTURES(LUMBRA_ADD_MESSAGE)
#undef LUMBRA_ADD_MESSAGE

  std::string output;
  const std::vector<std::string> frames = dissect(chunks, output);
  ASSERT_EQ(frames.size(), chunks.size()) << output.substr(0, 2000);
  EXPECT_EQ(output.find("Malformed"), std::string::npos);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(chunks[i].expected.front());
    EXPECT_NE(frames[i].find("OpcUa Binary Protocol"), std::string::npos);
    for (const std::string& line : chunks[i].expected) {
      EXPECT_NE(frames[i].find(line + "\n"), std::string::npos) << "missing \"" << line << "\" in\n" << frames[i];
    }
  }
}

}  // namespace
}  // namespace opcua
