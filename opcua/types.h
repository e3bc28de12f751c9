// The OPC UA built-in types as values: what the binary codec reads and
// writes and what the services, the address space and the server pass
// around. Plain value types (copyable, comparable); no locking, no I/O.
//
// Strings: String, ByteString and XmlElement are byte strings (UTF-8 for
// String). The wire tells a null string (length -1) from an empty one; the
// stack does not: a null string decodes to an empty one, and an empty one is
// written with length 0 (so a client reads back the "" it wrote). Arrays
// likewise: a null array decodes to an empty one.
#ifndef LUMBRA_OPCUA_TYPES_H
#define LUMBRA_OPCUA_TYPES_H

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace opcua {

// The built-in type ids (the Variant's type field, DataType node ids i=1..25).
enum class BuiltinType : std::uint8_t {
  kNull = 0,
  kBoolean = 1,
  kSByte = 2,
  kByte = 3,
  kInt16 = 4,
  kUInt16 = 5,
  kInt32 = 6,
  kUInt32 = 7,
  kInt64 = 8,
  kUInt64 = 9,
  kFloat = 10,
  kDouble = 11,
  kString = 12,
  kDateTime = 13,
  kGuid = 14,
  kByteString = 15,
  kXmlElement = 16,
  kNodeId = 17,
  kExpandedNodeId = 18,
  kStatusCode = 19,
  kQualifiedName = 20,
  kLocalizedText = 21,
  kExtensionObject = 22,
  kDataValue = 23,
  kVariant = 24,
  kDiagnosticInfo = 25,
};

// A copyable owning pointer with value semantics, for the recursive types
// (a Variant holding a DataValue holding a Variant ...). Never null.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& other) const { return *p_ == *other.p_; }

 private:
  std::unique_ptr<T> p_;
};

// 100-nanosecond intervals since 1601-01-01 UTC; 0 is "no time".
struct DateTime {
  std::int64_t ticks = 0;
  static DateTime now();
  bool operator==(const DateTime&) const = default;
  auto operator<=>(const DateTime&) const = default;
};

struct StatusCode {
  std::uint32_t code = 0;
  bool isGood() const { return (code & 0xC0000000u) == 0; }
  bool isBad() const { return (code & 0x80000000u) != 0; }
  bool operator==(const StatusCode&) const = default;
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
};

struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
  auto operator<=>(const ByteString&) const = default;
};

struct XmlElement {
  std::string text;
  bool operator==(const XmlElement&) const = default;
};

// A node id: namespace index and one of the four identifier kinds. Written
// in the shortest wire form that holds it (two-byte, four-byte, numeric,
// string, GUID, opaque).
struct NodeId {
  std::uint16_t namespaceIndex = 0;
  std::variant<std::uint32_t, std::string, Guid, ByteString> identifier{std::uint32_t{0}};

  NodeId() = default;
  NodeId(std::uint16_t ns, std::uint32_t numeric) : namespaceIndex(ns), identifier(numeric) {}
  NodeId(std::uint16_t ns, std::string text) : namespaceIndex(ns), identifier(std::move(text)) {}
  // ns=0;i=`numeric`: the standard nodes.
  static NodeId numeric(std::uint32_t id) { return NodeId(0, id); }

  bool isNull() const;  // ns 0, numeric 0
  bool isNumeric() const { return identifier.index() == 0; }
  std::uint32_t numericId() const { return isNumeric() ? std::get<0>(identifier) : 0; }
  // "ns=2;s=GROUP1.md13", "i=85", "ns=1;g=...", "ns=1;b=<base64>".
  std::string toString() const;
  bool operator==(const NodeId&) const = default;
  auto operator<=>(const NodeId&) const = default;
};

struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const;
};

struct ExpandedNodeId {
  NodeId nodeId;
  std::string namespaceUri;  // empty: none
  std::uint32_t serverIndex = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  std::uint16_t namespaceIndex = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

// Locale and text; either is absent on the wire when empty.
struct LocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure in its encoded form: the encoding's node id and the body as
// bytes. The services decode the bodies they know (codec.h).
struct ExtensionObject {
  enum class Encoding : std::uint8_t { kNone = 0, kBinary = 1, kXml = 2 };
  NodeId typeId;
  Encoding encoding = Encoding::kNone;
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolicId;
  std::optional<std::int32_t> namespaceUri;
  std::optional<std::int32_t> localizedText;
  std::optional<std::int32_t> locale;
  std::optional<std::string> additionalInfo;
  std::optional<StatusCode> innerStatusCode;
  std::optional<Box<DiagnosticInfo>> innerDiagnosticInfo;
  bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

// One value of a built-in type; the alternative's index is the BuiltinType
// number (0 is Null).
using Scalar = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                            std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
                            std::string, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId,
                            StatusCode, QualifiedName, LocalizedText, ExtensionObject, Box<DataValue>,
                            Box<Variant>, DiagnosticInfo>;

// A Variant: Null, a scalar, or an array of elements of one built-in type
// (with matrix dimensions when it has more than one). A Variant inside a
// Variant occurs only as an array element.
struct Variant {
  Scalar scalar;                     // when !isArray
  bool isArray = false;
  BuiltinType arrayType = BuiltinType::kNull;  // element type when isArray
  std::vector<Scalar> array;         // elements, each of arrayType
  std::vector<std::int32_t> dimensions;  // empty: one dimension

  Variant() = default;
  template <typename T>
  static Variant of(T value) {
    Variant v;
    v.scalar = Scalar(std::move(value));
    return v;
  }
  // An array of `type` elements.
  static Variant arrayOf(BuiltinType type, std::vector<Scalar> elements) {
    Variant v;
    v.isArray = true;
    v.arrayType = type;
    v.array = std::move(elements);
    return v;
  }
  bool isNull() const { return !isArray && scalar.index() == 0; }
  BuiltinType type() const { return isArray ? arrayType : static_cast<BuiltinType>(scalar.index()); }
  bool operator==(const Variant&) const = default;
};

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;  // absent: Good
  std::optional<DateTime> sourceTimestamp;
  std::optional<std::uint16_t> sourcePicoseconds;
  std::optional<DateTime> serverTimestamp;
  std::optional<std::uint16_t> serverPicoseconds;
  bool operator==(const DataValue&) const = default;

  // A value with Good status (the status left out, as the encoding does).
  static DataValue good(Variant v) {
    DataValue result;
    result.value = std::move(v);
    return result;
  }
  // A status without a value.
  static DataValue bad(std::uint32_t code) {
    DataValue result;
    result.status = StatusCode{code};
    return result;
  }
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_TYPES_H
