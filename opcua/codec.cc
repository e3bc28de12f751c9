/*
 * Converts OPC UA built-in values to and from their binary form. Encoder writes each value
 * little-endian onto the end of an output string, and optional fields follow a leading mask byte
 * that names which are present. Decoder reads values back in the same order. A failure sticks:
 * once it fails, every later read returns zero or empty and consumes nothing. Nested DataValues,
 * Variants, ExtensionObjects and DiagnosticInfos count their depth through enter()/leave(). String
 * lengths and array elements are passed to charge() and to length limits before anything is
 * allocated. The tables below let a type byte pick both a Scalar alternative and a minimum wire
 * size.
 */
#include "opcua/codec.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace opcua {

namespace {

// NodeId encoding bytes (the low six bits) and the ExpandedNodeId flags.
constexpr std::uint8_t kNodeIdTwoByte = 0x00;
constexpr std::uint8_t kNodeIdFourByte = 0x01;
constexpr std::uint8_t kNodeIdNumeric = 0x02;
constexpr std::uint8_t kNodeIdString = 0x03;
constexpr std::uint8_t kNodeIdGuid = 0x04;
constexpr std::uint8_t kNodeIdByteString = 0x05;
// The two ExpandedNodeId flags sit in the top bits of the NodeId encoding byte; read(NodeId)
// rejects them, while read(ExpandedNodeId) strips them before reading the identifier.
constexpr std::uint8_t kExpandedNamespaceUri = 0x80;
constexpr std::uint8_t kExpandedServerIndex = 0x40;

constexpr std::uint8_t kLocalizedTextLocale = 0x01;
constexpr std::uint8_t kLocalizedTextText = 0x02;

constexpr std::uint8_t kDataValueValue = 0x01;
constexpr std::uint8_t kDataValueStatus = 0x02;
constexpr std::uint8_t kDataValueSourceTimestamp = 0x04;
constexpr std::uint8_t kDataValueServerTimestamp = 0x08;
constexpr std::uint8_t kDataValueSourcePicoseconds = 0x10;
constexpr std::uint8_t kDataValueServerPicoseconds = 0x20;

constexpr std::uint8_t kDiagnosticSymbolicId = 0x01;
constexpr std::uint8_t kDiagnosticNamespaceUri = 0x02;
constexpr std::uint8_t kDiagnosticLocalizedText = 0x04;
constexpr std::uint8_t kDiagnosticLocale = 0x08;
constexpr std::uint8_t kDiagnosticAdditionalInfo = 0x10;
constexpr std::uint8_t kDiagnosticInnerStatusCode = 0x20;
constexpr std::uint8_t kDiagnosticInnerDiagnosticInfo = 0x40;

constexpr std::uint8_t kVariantTypeMask = 0x3F;
constexpr std::uint8_t kVariantDimensions = 0x40;
constexpr std::uint8_t kVariantArray = 0x80;

constexpr std::size_t kTypeCount = std::variant_size_v<Scalar>;  // Null and the 25 built-in types
// The alternative order of Scalar must match the BuiltinType numbers, so that a type byte read off
// the wire can index Scalar, kMinEncodedSize and makeScalar directly.
static_assert(kTypeCount == static_cast<std::size_t>(BuiltinType::kDiagnosticInfo) + 1);

// The fewest bytes one element of each built-in type takes on the wire, so
// that an array length can be checked against the input before anything is
// allocated.
constexpr std::size_t kMinEncodedSize[kTypeCount] = {
    1,   // Null (never an array element)
    1,   // Boolean
    1,   // SByte
    1,   // Byte
    2,   // Int16
    2,   // UInt16
    4,   // Int32
    4,   // UInt32
    8,   // Int64
    8,   // UInt64
    4,   // Float
    8,   // Double
    4,   // String
    8,   // DateTime
    16,  // Guid
    4,   // ByteString
    4,   // XmlElement
    2,   // NodeId
    2,   // ExpandedNodeId
    4,   // StatusCode
    6,   // QualifiedName
    1,   // LocalizedText
    3,   // ExtensionObject
    1,   // DataValue
    1,   // Variant
    1,   // DiagnosticInfo
};

// A zero value of the alternative `index` of Scalar.
template <std::size_t... I>
Scalar makeScalar(std::size_t index, std::index_sequence<I...>) {
  // One maker per alternative, expanded from the index pack, so that an index known only at run
  // time can still pick a constructor; `index` must be below kTypeCount, and callers check this
  // first.
  static constexpr Scalar (*kMakers[])() = {[]() { return Scalar(std::in_place_index<I>); }...};
  return kMakers[index]();
}

// For example, makeScalar(6) gives a Scalar holding alternative 6, an Int32 zero according to the
// table above.
Scalar makeScalar(std::size_t index) { return makeScalar(index, std::make_index_sequence<kTypeCount>()); }

// The longest string or array whose length still fits the int32 length prefix.
constexpr std::int32_t kMaxLength = std::numeric_limits<std::int32_t>::max();

// Whether matrix `dimensions` (at least one) hold exactly `count` elements; a
// dimension of length 0 or less holds none. The product is capped above any
// int32 so that it cannot overflow.
bool dimensionsMatch(const std::vector<std::int32_t>& dimensions, std::size_t count) {
  // An empty list never matches, so callers that accept "no dimensions" must test for emptiness
  // themselves.
  if (dimensions.empty()) return false;
  std::uint64_t product = 1;
  for (std::int32_t d : dimensions) {
    // A zero or negative dimension makes the product 0 for the rest of the loop. Worked example:
    // {2,3} against 6 elements gives 1*2=2, then 2*3=6, which matches. The cap keeps the product
    // at or below 2^31, so multiplying it by a positive int32 stays under 2^62.
    product = d <= 0 ? 0 : std::min<std::uint64_t>(product * static_cast<std::uint64_t>(d), kMaxLength + 1ull);
  }
  return product == count;
}

}  // namespace

// ---------------------------------------------------------------- Encoder

void Encoder::uint16(std::uint16_t v) {
  // Little-endian order, low byte first: 0x1234 is written as 0x34 then 0x12.
  byte(static_cast<std::uint8_t>(v));
  byte(static_cast<std::uint8_t>(v >> 8));
}

void Encoder::uint32(std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) byte(static_cast<std::uint8_t>(v >> shift));
}

void Encoder::uint64(std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) byte(static_cast<std::uint8_t>(v >> shift));
}

// The float's IEEE bit pattern is written through uint32, so it takes the same byte order.
void Encoder::float32(float v) { uint32(std::bit_cast<std::uint32_t>(v)); }

void Encoder::float64(double v) { uint64(std::bit_cast<std::uint64_t>(v)); }

void Encoder::string(std::string_view v) {
  // A string too long for its prefix marks the encoder failed, but it still writes a zero length
  // so the output keeps its layout.
  if (v.size() > static_cast<std::size_t>(kMaxLength)) {
    fail();
    int32(0);
    return;
  }
  int32(static_cast<std::int32_t>(v.size()));
  raw(v);
}

void Encoder::patchUint32(std::size_t offset, std::uint32_t v) {
  // The check is split in two so that offset + 4 cannot overflow; message writers use it to fill
  // in a size field at offset 4 once the body is known.
  if (offset > out_->size() || out_->size() - offset < 4) {
    fail();
    return;
  }
  for (int i = 0; i < 4; ++i) (*out_)[offset + i] = static_cast<char>(v >> (8 * i));
}

void Encoder::write(const Guid& v) {
  uint32(v.data1);
  uint16(v.data2);
  uint16(v.data3);
  for (std::uint8_t b : v.data4) byte(b);
}

void Encoder::write(const NodeId& v) {
  const std::uint16_t ns = v.namespaceIndex;
  switch (v.identifier.index()) {
    case 0: {
      const std::uint32_t id = std::get<0>(v.identifier);
      // Picks the smallest form that fits. i=85 in namespace 0 becomes 00 55. i=2258 (0x08D2) is
      // too big for two bytes, so it becomes 01 00 D2 08.
      if (ns == 0 && id <= 0xFF) {
        byte(kNodeIdTwoByte);
        byte(static_cast<std::uint8_t>(id));
      } else if (ns <= 0xFF && id <= 0xFFFF) {
        byte(kNodeIdFourByte);
        byte(static_cast<std::uint8_t>(ns));
        uint16(static_cast<std::uint16_t>(id));
      } else {
        byte(kNodeIdNumeric);
        uint16(ns);
        uint32(id);
      }
      return;
    }
    case 1:
      byte(kNodeIdString);
      uint16(ns);
      string(std::get<1>(v.identifier));
      return;
    case 2:
      byte(kNodeIdGuid);
      uint16(ns);
      write(std::get<2>(v.identifier));
      return;
    // The remaining alternative, index 3, is a ByteString identifier.
    default:
      byte(kNodeIdByteString);
      uint16(ns);
      write(std::get<3>(v.identifier));
      return;
  }
}

void Encoder::write(const ExpandedNodeId& v) {
  // Remembers where the NodeId's encoding byte lands, so the flags can be ORed into it after the
  // NodeId has been written in full.
  const std::size_t at = size();
  write(v.nodeId);
  std::uint8_t flags = 0;
  if (!v.namespaceUri.empty()) flags |= kExpandedNamespaceUri;
  if (v.serverIndex != 0) flags |= kExpandedServerIndex;
  (*out_)[at] = static_cast<char>(static_cast<std::uint8_t>((*out_)[at]) | flags);
  if (flags & kExpandedNamespaceUri) string(v.namespaceUri);
  if (flags & kExpandedServerIndex) uint32(v.serverIndex);
}

void Encoder::write(const QualifiedName& v) {
  uint16(v.namespaceIndex);
  string(v.name);
}

void Encoder::write(const LocalizedText& v) {
  std::uint8_t mask = 0;
  // An empty locale or text is left out of the mask; decoding then gives an empty string back, so
  // empty values survive a round trip.
  if (!v.locale.empty()) mask |= kLocalizedTextLocale;
  if (!v.text.empty()) mask |= kLocalizedTextText;
  byte(mask);
  if (mask & kLocalizedTextLocale) string(v.locale);
  if (mask & kLocalizedTextText) string(v.text);
}

void Encoder::write(const ExtensionObject& v) {
  write(v.typeId);
  switch (v.encoding) {
    case ExtensionObject::Encoding::kBinary:
    case ExtensionObject::Encoding::kXml:
      byte(static_cast<std::uint8_t>(v.encoding));
      string(v.body);
      return;
    case ExtensionObject::Encoding::kNone:
      break;
  }
  // Reached for kNone and for any encoding value outside the enum. An unknown value, or a body
  // under kNone, marks the encoder failed, yet a kNone byte is still written.
  if (v.encoding != ExtensionObject::Encoding::kNone || !v.body.empty()) fail();
  byte(static_cast<std::uint8_t>(ExtensionObject::Encoding::kNone));
}

void Encoder::write(const DataValue& v) {
  std::uint8_t mask = 0;
  if (v.value) mask |= kDataValueValue;
  if (v.status) mask |= kDataValueStatus;
  if (v.sourceTimestamp) mask |= kDataValueSourceTimestamp;
  if (v.serverTimestamp) mask |= kDataValueServerTimestamp;
  if (v.sourcePicoseconds) mask |= kDataValueSourcePicoseconds;
  if (v.serverPicoseconds) mask |= kDataValueServerPicoseconds;
  byte(mask);
  if (v.value) write(*v.value);
  if (v.status) write(*v.status);
  if (v.sourceTimestamp) write(*v.sourceTimestamp);
  // On the wire each picoseconds field follows its own timestamp, not the mask's bit order;
  // read(DataValue) uses this same order.
  if (v.sourcePicoseconds) uint16(*v.sourcePicoseconds);
  if (v.serverTimestamp) write(*v.serverTimestamp);
  if (v.serverPicoseconds) uint16(*v.serverPicoseconds);
}

void Encoder::write(const Variant& v) {
  if (!v.isArray) {
    const auto type = static_cast<std::uint8_t>(v.scalar.index());
    if (type == static_cast<std::uint8_t>(BuiltinType::kVariant)) {
      fail();  // a Variant holds another only as an array element
      byte(0);
      return;
    }
    byte(type);
    write(v.scalar);
    return;
  }
  const auto type = static_cast<std::size_t>(v.arrayType);
  // Type 0 (Null) cannot be an element type, and any type from kTypeCount up has no Scalar
  // alternative.
  if (type == 0 || type >= kTypeCount || v.array.size() > static_cast<std::size_t>(kMaxLength)) {
    fail();
    byte(0);
    return;
  }
  // One dimension is the plain array and goes without dimensions.
  if (!v.dimensions.empty() && !dimensionsMatch(v.dimensions, v.array.size())) fail();
  // Dimensions are written only when there are two or more and they match the element count. For
  // example, {2,3} with 6 Int32 elements gives the mask 0x06|0x80|0x40, then the length 6, the
  // elements and the dimensions. A single dimension goes as a plain array.
  const bool withDimensions = v.dimensions.size() >= 2 && dimensionsMatch(v.dimensions, v.array.size());
  byte(static_cast<std::uint8_t>(type | kVariantArray | (withDimensions ? kVariantDimensions : 0)));
  int32(static_cast<std::int32_t>(v.array.size()));
  for (const Scalar& element : v.array) {
    if (element.index() == type) {
      write(element);
    } else {
      fail();
      write(makeScalar(type));
    }
  }
  if (withDimensions) array(v.dimensions);
}

void Encoder::write(const DiagnosticInfo& v) {
  std::uint8_t mask = 0;
  if (v.symbolicId) mask |= kDiagnosticSymbolicId;
  if (v.namespaceUri) mask |= kDiagnosticNamespaceUri;
  if (v.localizedText) mask |= kDiagnosticLocalizedText;
  if (v.locale) mask |= kDiagnosticLocale;
  if (v.additionalInfo) mask |= kDiagnosticAdditionalInfo;
  if (v.innerStatusCode) mask |= kDiagnosticInnerStatusCode;
  if (v.innerDiagnosticInfo) mask |= kDiagnosticInnerDiagnosticInfo;
  byte(mask);
  if (v.symbolicId) int32(*v.symbolicId);
  if (v.namespaceUri) int32(*v.namespaceUri);
  // The locale index is written before the localized text index, though their mask bits run the
  // other way; read(DiagnosticInfo) reads in the same order.
  if (v.locale) int32(*v.locale);
  if (v.localizedText) int32(*v.localizedText);
  if (v.additionalInfo) string(*v.additionalInfo);
  if (v.innerStatusCode) write(*v.innerStatusCode);
  if (v.innerDiagnosticInfo) write(**v.innerDiagnosticInfo);
}

void Encoder::write(const Scalar& v) {
  std::visit(
      [this](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Null has no body.
        } else if constexpr (std::is_same_v<T, Box<DataValue>> || std::is_same_v<T, Box<Variant>>) {
          write(*value);
        } else {
          write(value);
        }
      },
      v);
}

// ---------------------------------------------------------------- Decoder

bool Decoder::need(std::size_t n) {
  // Once the decoder has failed, need() refuses every read, and this makes the failure stick.
  if (!ok()) return false;
  // pos_ never passes in_.size(), so this subtraction cannot wrap, unlike pos_ + n.
  if (in_.size() - pos_ < n) {
    fail();
    return false;
  }
  return true;
}

std::uint8_t Decoder::byte() {
  if (!need(1)) return 0;
  return static_cast<std::uint8_t>(in_[pos_++]);
}

std::uint16_t Decoder::uint16() {
  if (!need(2)) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + pos_);
  pos_ += 2;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t Decoder::uint32() {
  if (!need(4)) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + pos_);
  pos_ += 4;
  std::uint32_t v = 0;
  // Builds the value from the highest byte down, so p[0] ends up in the lowest byte.
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::uint64_t Decoder::uint64() {
  if (!need(8)) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + pos_);
  pos_ += 8;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

float Decoder::float32() { return std::bit_cast<float>(uint32()); }

double Decoder::float64() { return std::bit_cast<double>(uint64()); }

std::string_view Decoder::raw(std::size_t n) {
  if (!need(n)) return {};
  const std::string_view bytes = in_.substr(pos_, n);
  pos_ += n;
  return bytes;
}

std::string Decoder::string() {
  const std::int32_t length = int32();
  // A length of -1 is the null string and comes back empty; FF FF FF FF reads as "".
  if (!ok() || length == -1) return {};
  if (length < -1) {
    fail();
    return {};
  }
  // The limit is checked before charge() and raw(), so a huge claimed length fails without
  // anything being allocated.
  if (static_cast<std::size_t>(length) > limits_.maxStringLength) {
    fail(kBadEncodingLimitsExceeded);
    return {};
  }
  if (!charge(static_cast<std::size_t>(length))) return {};
  return std::string(raw(static_cast<std::size_t>(length)));
}

std::size_t Decoder::arrayLength(std::size_t minElementSize) {
  const std::int32_t length = int32();
  // A null array (-1) reads as zero elements.
  if (!ok() || length == -1) return 0;
  if (length < -1) {
    fail();
    return 0;
  }
  const auto n = static_cast<std::size_t>(length);
  if (n > limits_.maxArrayLength) {
    fail(kBadEncodingLimitsExceeded);
    return 0;
  }
  // Division avoids overflowing n * size. For example, with 10 bytes left and Int32 elements (4
  // bytes each), at most 2 can fit, so a claimed length of 3 fails.
  if (n > remaining() / std::max<std::size_t>(minElementSize, 1)) {
    fail();
    return 0;
  }
  return n;
}

// Each successful enter() must be paired with a leave(); when it fails the depth is not raised,
// and callers return without calling leave().
bool Decoder::enter() {
  if (!ok()) return false;
  if (depth_ >= limits_.maxDepth) {
    fail(kBadEncodingLimitsExceeded);
    return false;
  }
  ++depth_;
  return true;
}

void Decoder::read(Guid& v) {
  v.data1 = uint32();
  v.data2 = uint16();
  v.data3 = uint16();
  for (std::uint8_t& b : v.data4) b = byte();
}

namespace {

// The identifier after the encoding byte (flags already taken off).
void readNodeIdBody(Decoder& in, std::uint8_t encoding, NodeId& v) {
  switch (encoding) {
    case kNodeIdTwoByte:
      // The two-byte form always means namespace 0.
      v = NodeId(0, in.byte());
      return;
    case kNodeIdFourByte: {
      const std::uint16_t ns = in.byte();
      v = NodeId(ns, in.uint16());
      return;
    }
    case kNodeIdNumeric: {
      const std::uint16_t ns = in.uint16();
      v = NodeId(ns, in.uint32());
      return;
    }
    case kNodeIdString: {
      const std::uint16_t ns = in.uint16();
      v = NodeId(ns, in.string());
      return;
    }
    case kNodeIdGuid: {
      v = NodeId();
      v.namespaceIndex = in.uint16();
      Guid guid;
      in.read(guid);
      v.identifier = guid;
      return;
    }
    case kNodeIdByteString: {
      v = NodeId();
      v.namespaceIndex = in.uint16();
      ByteString bytes;
      in.read(bytes);
      v.identifier = std::move(bytes);
      return;
    }
    // An encoding value with no known form marks the decoder failed and leaves an empty NodeId.
    default:
      v = NodeId();
      in.fail();
      return;
  }
}

}  // namespace

void Decoder::read(NodeId& v) {
  const std::uint8_t encoding = byte();
  // A plain NodeId may not carry the expanded flags.
  if (encoding & (kExpandedNamespaceUri | kExpandedServerIndex)) {
    v = NodeId();
    fail();
    return;
  }
  readNodeIdBody(*this, encoding, v);
}

void Decoder::read(ExpandedNodeId& v) {
  v = ExpandedNodeId();
  const std::uint8_t encoding = byte();
  // The flags are masked off so that readNodeIdBody sees only the identifier form.
  readNodeIdBody(*this, encoding & ~(kExpandedNamespaceUri | kExpandedServerIndex), v.nodeId);
  if (encoding & kExpandedNamespaceUri) v.namespaceUri = string();
  if (encoding & kExpandedServerIndex) v.serverIndex = uint32();
}

void Decoder::read(QualifiedName& v) {
  v.namespaceIndex = uint16();
  v.name = string();
}

void Decoder::read(LocalizedText& v) {
  v = LocalizedText();
  const std::uint8_t mask = byte();
  // Any mask bit other than locale and text marks the decoder failed.
  if (mask & ~(kLocalizedTextLocale | kLocalizedTextText)) {
    fail();
    return;
  }
  if (mask & kLocalizedTextLocale) v.locale = string();
  if (mask & kLocalizedTextText) v.text = string();
}

void Decoder::read(ExtensionObject& v) {
  v = ExtensionObject();
  if (!enter()) return;
  read(v.typeId);
  const std::uint8_t encoding = byte();
  if (encoding > static_cast<std::uint8_t>(ExtensionObject::Encoding::kXml)) {
    fail();
  } else {
    v.encoding = static_cast<ExtensionObject::Encoding>(encoding);
    // Encoding 0 (kNone) carries no body; values above kXml were already rejected.
    if (encoding != 0) v.body = string();
  }
  leave();
}

void Decoder::read(DataValue& v) {
  v = DataValue();
  if (!enter()) return;
  const std::uint8_t mask = byte();
  if (mask & ~(kDataValueValue | kDataValueStatus | kDataValueSourceTimestamp | kDataValueServerTimestamp |
               kDataValueSourcePicoseconds | kDataValueServerPicoseconds)) {
    fail();
  }
  // Each field is read only while the decoder is still ok, so a failure stops the reads that
  // follow.
  if (ok() && (mask & kDataValueValue)) read(v.value.emplace());
  if (ok() && (mask & kDataValueStatus)) read(v.status.emplace());
  if (ok() && (mask & kDataValueSourceTimestamp)) read(v.sourceTimestamp.emplace());
  if (ok() && (mask & kDataValueSourcePicoseconds)) v.sourcePicoseconds = uint16();
  if (ok() && (mask & kDataValueServerTimestamp)) read(v.serverTimestamp.emplace());
  if (ok() && (mask & kDataValueServerPicoseconds)) v.serverPicoseconds = uint16();
  leave();
}

void Decoder::read(Variant& v) {
  v = Variant();
  if (!enter()) return;
  const std::uint8_t mask = byte();
  // The low six bits name the element type; the top two bits flag an array and its dimensions.
  const std::size_t type = mask & kVariantTypeMask;
  if (type >= kTypeCount) {
    fail();
  } else if (!(mask & kVariantArray)) {
    // Dimensions belong to arrays only, and a Variant is never a scalar of
    // another.
    if ((mask & kVariantDimensions) || type == static_cast<std::size_t>(BuiltinType::kVariant)) {
      fail();
    } else {
      read(static_cast<BuiltinType>(type), v.scalar);
    }
  } else if (type == 0) {
    fail();  // an array has an element type
  } else {
    v.isArray = true;
    v.arrayType = static_cast<BuiltinType>(type);
    // No reserve(): nested arrays may each claim the same remaining bytes, so
    // memory follows the elements actually read, not the lengths claimed.
    const std::size_t n = arrayLength(kMinEncodedSize[type]);
    // Each element is charged sizeof(Scalar) before it is read, and the loop stops as soon as
    // charge() refuses.
    for (std::size_t i = 0; i < n && charge(sizeof(Scalar)); ++i) read(v.arrayType, v.array.emplace_back());
    if (mask & kVariantDimensions) {
      array(v.dimensions);
      // For example, 6 elements with {2,3} pass, while 6 elements with {4} fail.
      if (ok() && !dimensionsMatch(v.dimensions, n)) fail();
      if (v.dimensions.size() == 1) v.dimensions.clear();  // the plain array, as Variant holds it
    }
  }
  leave();
}

void Decoder::read(DiagnosticInfo& v) {
  v = DiagnosticInfo();
  if (!enter()) return;
  const std::uint8_t mask = byte();
  // Bit 0x80 names no field, so it marks the decoder failed.
  if (mask & 0x80) fail();
  if (ok() && (mask & kDiagnosticSymbolicId)) v.symbolicId = int32();
  if (ok() && (mask & kDiagnosticNamespaceUri)) v.namespaceUri = int32();
  if (ok() && (mask & kDiagnosticLocale)) v.locale = int32();
  if (ok() && (mask & kDiagnosticLocalizedText)) v.localizedText = int32();
  if (ok() && (mask & kDiagnosticAdditionalInfo)) v.additionalInfo = string();
  if (ok() && (mask & kDiagnosticInnerStatusCode)) read(v.innerStatusCode.emplace());
  // Each nested level is charged before it is allocated, and its depth is bounded by enter().
  if (ok() && (mask & kDiagnosticInnerDiagnosticInfo) && charge(sizeof(DiagnosticInfo))) {
    read(*v.innerDiagnosticInfo.emplace());
  }
  leave();
}

void Decoder::read(BuiltinType type, Scalar& v) {
  const auto index = static_cast<std::size_t>(type);
  if (index >= kTypeCount) {
    v = Scalar();
    fail();
    return;
  }
  // Resets `v` to the alternative for `type`, so the visit below reads the body as that type.
  v = makeScalar(index);
  std::visit(
      [this](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Null has no body.
        } else if constexpr (std::is_same_v<T, Box<DataValue>>) {
          // A boxed DataValue or Variant is charged before its nested read allocates anything.
          if (charge(sizeof(DataValue))) read(*value);
        } else if constexpr (std::is_same_v<T, Box<Variant>>) {
          if (charge(sizeof(Variant))) read(*value);
        } else {
          read(value);
        }
      },
      v);
}

}  // namespace opcua
