// UA Binary encoder and decoder: the bytes of every built-in type against
// hand-written encodings (the standard's own examples where it gives them),
// what the decoder takes leniently, what it refuses and with which status,
// inputs cut short at every byte, the nesting limit, and the values the
// encoder refuses to write.
#include "opcua/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "opcua/status_codes.h"
#include "opcua/types.h"

namespace opcua {
namespace {

// "0C 06 00" -> the bytes.
std::string bytes(const char* hex) {
  // Turns a spaced hex string into raw bytes. Only hex digits and spaces are expected, and a
  // trailing odd digit is dropped.
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = hex; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    // Letters are lower-cased by OR-ing 0x20, so 'C' and 'c' both become 'c', giving 12.
    value = value << 4 | static_cast<unsigned>(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

// Prints bytes in the same upper-case, space-separated form that bytes() reads. Comparing these
// strings gives readable failure diffs.
std::string hex(const std::string& in) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char text[4];
  for (unsigned char c : in) {
    std::snprintf(text, sizeof text, out.empty() ? "%02X" : " %02X", c);
    out += text;
  }
  return out;
}

// The encoder's status is checked here, but the bytes are returned even on failure, so the
// caller's comparison still shows what was written.
std::string encode(const Variant& v) {
  Encoder out;
  out.write(v);
  EXPECT_TRUE(out.ok()) << statusName(out.status());
  return out.out();
}

// Array elements of type Variant or DataValue are held boxed, and this wraps a value that way.
template <typename T>
Scalar boxed(T value) {
  return Scalar(Box<T>(std::move(value)));
}

// On the wire the first three fields are little-endian and the last eight bytes stay in order. The
// Guid row shows this as 91 2B 96 72, 75 FA, E6 4A, then 8D 28 B4 04 DC 7D AF 63.
Guid standardGuid() {  // 72962B91-FA75-4AE6-8D28-B404DC7DAF63
  return Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
}

Variant matrix2x3() {
  Variant v = Variant::arrayOf(BuiltinType::kByte, {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3},
                                                     std::uint8_t{4}, std::uint8_t{5}, std::uint8_t{6}});
  // The dimensions multiply to 6, matching the six elements, so the matrix is valid.
  v.dimensions = {2, 3};
  return v;
}

// All six optional fields are set, so the DataValue mask in the DataValueFull row is 3F.
DataValue fullDataValue() {
  DataValue dv;
  dv.value = Variant::of(std::int32_t{5});
  dv.status = StatusCode{kBadNodeIdUnknown};
  dv.sourceTimestamp = DateTime{1};
  dv.sourcePicoseconds = 2;
  dv.serverTimestamp = DateTime{3};
  dv.serverPicoseconds = 4;
  return dv;
}

// All seven fields are set, giving mask 7F. The DiagnosticInfoFull row shows locale (3) written
// before localizedText (4), which is why the integers come out as 01, 02, 03, 04.
DiagnosticInfo fullDiagnosticInfo() {
  DiagnosticInfo inner;
  inner.symbolicId = 5;
  DiagnosticInfo d;
  d.symbolicId = 1;
  d.namespaceUri = 2;
  d.localizedText = 4;
  d.locale = 3;
  d.additionalInfo = "x";
  d.innerStatusCode = StatusCode{kBadDecodingError};
  d.innerDiagnosticInfo = Box<DiagnosticInfo>(inner);
  return d;
}

// Both the URI and the server index are set, so the ExpandedNodeIdRemote row has C0 over the
// two-byte form 48. It is followed by the URI with length 5 and then server index 3.
ExpandedNodeId remoteNode() {
  ExpandedNodeId id;
  id.nodeId = NodeId::numeric(72);
  id.namespaceUri = "urn:x";
  id.serverIndex = 3;
  return id;
}

struct RoundTrip {
  const char* name;
  Variant value;
  // Variant bytes put the type id in the low six bits of the first byte, with 0x80 for an array
  // and 0x40 for dimensions. So 86 is an Int32 array and C3 a Byte matrix.
  const char* expected;  // the Variant's bytes, type byte first
};

// Each built-in type as a Variant, plus arrays, a matrix and the NodeId forms.
std::vector<RoundTrip> roundTrips() {
  // The NodeId rows cover the compact forms. Namespace 0 with an id up to 255 takes two bytes (00
  // 48 for 72). A namespace up to 255 with an id up to 65535 takes four (01 05 01 04 for namespace
  // 5, id 1025). Anything larger uses the full numeric form 02 with a two-byte namespace and a
  // four-byte id.
  return {
      {"Null", Variant(), "00"},
      {"Boolean", Variant::of(true), "01 01"},
      {"SByte", Variant::of(std::int8_t{-2}), "02 FE"},
      {"Byte", Variant::of(std::uint8_t{200}), "03 C8"},
      {"Int16", Variant::of(std::int16_t{-2}), "04 FE FF"},
      {"UInt16", Variant::of(std::uint16_t{0x1234}), "05 34 12"},
      {"Int32", Variant::of(std::int32_t{-100000}), "06 60 79 FE FF"},
      {"UInt32", Variant::of(std::uint32_t{0xDEADBEEF}), "07 EF BE AD DE"},
      {"Int64", Variant::of(std::int64_t{-2}), "08 FE FF FF FF FF FF FF FF"},
      {"UInt64", Variant::of(std::uint64_t{0x0102030405060708}), "09 08 07 06 05 04 03 02 01"},
      {"Float", Variant::of(-6.5f), "0A 00 00 D0 C0"},
      {"Double", Variant::of(1.0), "0B 00 00 00 00 00 00 F0 3F"},
      {"String", Variant::of(std::string("水Boy")), "0C 06 00 00 00 E6 B0 B4 42 6F 79"},
      {"EmptyString", Variant::of(std::string()), "0C 00 00 00 00"},
      {"DateTime1970", Variant::of(DateTime{116444736000000000}), "0D 00 80 3E D5 DE B1 9D 01"},
      {"Guid", Variant::of(standardGuid()), "0E 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
      {"ByteString", Variant::of(ByteString{std::string("\x00\xFF", 2)}), "0F 02 00 00 00 00 FF"},
      {"XmlElement", Variant::of(XmlElement{"<a/>"}), "10 04 00 00 00 3C 61 2F 3E"},
      {"NodeIdTwoByte", Variant::of(NodeId::numeric(72)), "11 00 48"},
      {"NodeIdFourByte", Variant::of(NodeId(5, 1025)), "11 01 05 01 04"},
      {"NodeIdFourByteLimit", Variant::of(NodeId(255, 65535)), "11 01 FF FF FF"},
      {"NodeIdNumericLargeId", Variant::of(NodeId(0, 70000)), "11 02 00 00 70 11 01 00"},
      {"NodeIdNumericLargeNamespace", Variant::of(NodeId(256, 1)), "11 02 00 01 01 00 00 00"},
      {"NodeIdString", Variant::of(NodeId(1, std::string("Hot水"))), "11 03 01 00 06 00 00 00 48 6F 74 E6 B0 B4"},
      {"NodeIdGuid",
       [] {
         NodeId id;
         // Namespace 4 with a Guid identifier selects encoding byte 04, followed by the two-byte
         // namespace and the 16 Guid bytes.
         id.namespaceIndex = 4;
         id.identifier = standardGuid();
         return Variant::of(id);
       }(),
       "11 04 04 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
      {"NodeIdOpaque",
       [] {
         NodeId id;
         // A one-byte ByteString identifier gives encoding 05, namespace 2, length 1, and then the
         // byte itself.
         id.namespaceIndex = 2;
         id.identifier = ByteString{"\xAB"};
         return Variant::of(id);
       }(),
       "11 05 02 00 01 00 00 00 AB"},
      {"ExpandedNodeIdLocal", Variant::of(ExpandedNodeId{NodeId(5, 1025), "", 0}), "12 01 05 01 04"},
      {"ExpandedNodeIdRemote", Variant::of(remoteNode()), "12 C0 48 05 00 00 00 75 72 6E 3A 78 03 00 00 00"},
      {"StatusCode", Variant::of(StatusCode{kBadNodeIdUnknown}), "13 00 00 34 80"},
      {"QualifiedName", Variant::of(QualifiedName{1, "ab"}), "14 01 00 02 00 00 00 61 62"},
      {"LocalizedText", Variant::of(LocalizedText{"en", "Hi"}), "15 03 02 00 00 00 65 6E 02 00 00 00 48 69"},
      {"LocalizedTextOnlyText", Variant::of(LocalizedText{"", "Hi"}), "15 02 02 00 00 00 48 69"},
      {"LocalizedTextEmpty", Variant::of(LocalizedText{}), "15 00"},
      {"ExtensionObjectBinary",
       Variant::of(ExtensionObject{NodeId::numeric(72), ExtensionObject::Encoding::kBinary, "\x01\x02"}),
       "16 00 48 01 02 00 00 00 01 02"},
      {"ExtensionObjectXml", Variant::of(ExtensionObject{NodeId(1, 7), ExtensionObject::Encoding::kXml, "<a/>"}),
       "16 01 01 07 00 02 04 00 00 00 3C 61 2F 3E"},
      {"ExtensionObjectNone", Variant::of(ExtensionObject{}), "16 00 00 00"},
      {"DataValueFull", Variant::of(Box<DataValue>(fullDataValue())),
       "17 3F 06 05 00 00 00 00 00 34 80 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 04 00"},
      {"DataValueEmpty", Variant::of(Box<DataValue>(DataValue{})), "17 00"},
      {"DiagnosticInfoFull", Variant::of(fullDiagnosticInfo()),
       "19 7F 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00 78 00 00 07 80 01 05 00 00 00"},
      {"DiagnosticInfoEmpty", Variant::of(DiagnosticInfo{}), "19 00"},
      {"ArrayInt32", Variant::arrayOf(BuiltinType::kInt32, {std::int32_t{1}, std::int32_t{2}}),
       "86 02 00 00 00 01 00 00 00 02 00 00 00"},
      {"ArrayStringEmpty", Variant::arrayOf(BuiltinType::kString, {}), "8C 00 00 00 00"},
      {"ArrayString", Variant::arrayOf(BuiltinType::kString, {std::string(), std::string("a")}),
       "8C 02 00 00 00 00 00 00 00 01 00 00 00 61"},
      {"ArrayOfVariants",
       Variant::arrayOf(BuiltinType::kVariant, {boxed(Variant::of(std::int32_t{1})), boxed(Variant())}),
       "98 02 00 00 00 06 01 00 00 00 00"},
      {"ArrayOfDataValues", Variant::arrayOf(BuiltinType::kDataValue, {boxed(DataValue{})}), "97 01 00 00 00 00"},
      {"Matrix2x3", matrix2x3(), "C3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00"},
      {"MatrixEmpty",
       [] {
         Variant v = Variant::arrayOf(BuiltinType::kDouble, {});
         // A zero dimension with no elements is valid, and both dimensions are still written after
         // the empty array.
         v.dimensions = {0, 3};
         return v;
       }(),
       "CB 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00"},
  };
}

TEST(CodecTest, EveryBuiltinTypeEncodesToItsBytesAndDecodesBack) {
  for (const RoundTrip& row : roundTrips()) {
    SCOPED_TRACE(row.name);
    const std::string expected = bytes(row.expected);
    // The output is compared as hex so a mismatch shows which byte differs.
    EXPECT_EQ(hex(encode(row.value)), hex(expected));

    // Decoding starts from the expected bytes, not the encoder's output, so both directions are
    // checked against the table independently.
    Decoder in(expected);
    Variant decoded;
    in.read(decoded);
    EXPECT_EQ(in.status(), kGood) << statusName(in.status());
    // Nothing may be left over, which would show the decoder read too little.
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_TRUE(decoded == row.value) << hex(encode(decoded));
  }
}

// NaN never compares equal to itself, so values are checked by re-encoding and comparing bytes. A
// changed payload bit would show up there.
TEST(CodecTest, FloatsKeepTheirBitsIncludingNaNPayloads) {
  const std::string floatNaN = bytes("0A 01 00 C0 7F");
  const std::string doubleNaN = bytes("0B 01 00 00 00 00 00 F8 7F");
  for (const std::string& input : {floatNaN, doubleNaN}) {
    Decoder in(input);
    Variant v;
    in.read(v);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(hex(encode(v)), hex(input));
  }
  // The type byte is skipped so float32 reads the four payload bytes 01 00 C0 7F, which are
  // 0x7FC00001 in little-endian order.
  Decoder in(std::string_view(floatNaN).substr(1));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(in.float32()), 0x7FC00001u);
}

// Forms another encoder may write, and what they decode to.
TEST(CodecTest, DecoderTakesEveryValidFormOfAValue) {
  struct Case {
    const char* name;
    const char* input;
    Variant expected;
  };
  // A one-dimensional matrix is expected to decode to this plain array.
  Variant single = Variant::arrayOf(BuiltinType::kInt32, {std::int32_t{7}});
  // A length of FF FF FF FF is -1, meaning null. Strings, byte strings and arrays decode it as
  // empty. Optional fields that are present but empty or zero decode the same as absent ones.
  const std::vector<Case> cases = {
      {"NullStringIsEmpty", "0C FF FF FF FF", Variant::of(std::string())},
      {"NullByteStringIsEmpty", "0F FF FF FF FF", Variant::of(ByteString{})},
      {"NullArrayIsEmpty", "86 FF FF FF FF", Variant::arrayOf(BuiltinType::kInt32, {})},
      {"SmallIdInNumericForm", "11 02 00 00 05 00 00 00", Variant::of(NodeId::numeric(5))},
      {"SmallIdInFourByteForm", "11 01 00 05 00", Variant::of(NodeId::numeric(5))},
      {"NullStringNodeId", "11 03 01 00 FF FF FF FF", Variant::of(NodeId(1, std::string()))},
      {"EmptyLocalePresent", "15 03 00 00 00 00 01 00 00 00 41", Variant::of(LocalizedText{"", "A"})},
      {"EmptyNamespaceUriPresent", "12 80 48 00 00 00 00", Variant::of(ExpandedNodeId{NodeId::numeric(72), "", 0})},
      {"ServerIndexZeroPresent", "12 40 48 00 00 00 00", Variant::of(ExpandedNodeId{NodeId::numeric(72), "", 0})},
      {"BinaryBodyNull", "16 00 00 01 FF FF FF FF",
       Variant::of(ExtensionObject{NodeId(), ExtensionObject::Encoding::kBinary, ""})},
      {"OneDimensionIsThePlainArray", "C6 01 00 00 00 07 00 00 00 01 00 00 00 01 00 00 00", single},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = bytes(c.input);
    Decoder in(input);
    Variant decoded;
    in.read(decoded);
    EXPECT_EQ(in.status(), kGood) << statusName(in.status());
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_TRUE(decoded == c.expected) << hex(encode(decoded));
  }
}

TEST(CodecTest, MalformedInputsAreRefusedWithTheirStatus) {
  // With these small limits, a length of 5 is already over the limit.
  const DecodeLimits small{4, 4, 3};  // strings, arrays, nesting
  struct Case {
    const char* name;
    const char* input;
    std::uint32_t status;
  };
  // The cases show that a length above the limit gives kBadEncodingLimitsExceeded even when the
  // input is too short to hold it, as with 7F FF FF FF. A length below -1, or one merely longer
  // than the input, gives kBadDecodingError. The nesting cases stack Variants, DiagnosticInfos,
  // DataValues or ExtensionObjects until the depth limit of 3 is passed.
  const std::vector<Case> cases = {
      {"EmptyInput", "", kBadDecodingError},
      {"UnassignedTypeId", "1A", kBadDecodingError},
      {"TypeIdAboveSixBits", "3F", kBadDecodingError},
      {"VariantScalarInVariant", "18 00", kBadDecodingError},
      {"DimensionsWithoutArray", "46 01 00 00 00", kBadDecodingError},
      {"ArrayOfNull", "80 00 00 00 00", kBadDecodingError},
      {"MatrixDimensionsTooFew", "C3 02 00 00 00 01 02 02 00 00 00 02 00 00 00 02 00 00 00", kBadDecodingError},
      {"MatrixZeroDimensionWithElements", "C3 01 00 00 00 01 02 00 00 00 01 00 00 00 00 00 00 00", kBadDecodingError},
      {"MatrixNoDimensions", "C3 01 00 00 00 01 00 00 00 00", kBadDecodingError},
      {"MatrixNegativeDimensionCount", "C3 00 00 00 00 FE FF FF FF", kBadDecodingError},
      {"ArrayLengthMinusTwo", "86 FE FF FF FF", kBadDecodingError},
      {"ArrayLongerThanInput", "86 02 00 00 00 01 00 00 00", kBadDecodingError},
      {"ArrayLengthHuge", "8C FF FF FF 7F", kBadEncodingLimitsExceeded},
      {"ArrayAboveLimit", "83 05 00 00 00 01 02 03 04 05", kBadEncodingLimitsExceeded},
      {"StringLengthMinusTwo", "0C FE FF FF FF", kBadDecodingError},
      {"StringLongerThanInput", "0C 03 00 00 00 61 62", kBadDecodingError},
      {"StringAboveLimit", "0C 05 00 00 00 61 62 63 64 65", kBadEncodingLimitsExceeded},
      {"StringLengthHuge", "0C FF FF FF 7F", kBadEncodingLimitsExceeded},
      {"ByteStringAboveLimit", "0F 05 00 00 00 61 62 63 64 65", kBadEncodingLimitsExceeded},
      {"XmlElementAboveLimit", "10 05 00 00 00 61 62 63 64 65", kBadEncodingLimitsExceeded},
      {"NodeIdEncodingSix", "11 06", kBadDecodingError},
      {"NodeIdWithNamespaceUriFlag", "11 80 48", kBadDecodingError},
      {"NodeIdWithServerIndexFlag", "11 40 48", kBadDecodingError},
      {"ExpandedNodeIdEncodingSix", "12 C6", kBadDecodingError},
      {"LocalizedTextUnknownBit", "15 04", kBadDecodingError},
      {"ExtensionObjectEncodingThree", "16 00 00 03", kBadDecodingError},
      {"DataValueUnknownBit", "17 40", kBadDecodingError},
      {"DiagnosticInfoUnknownBit", "19 80", kBadDecodingError},
      {"VariantsNestedTooDeep", "98 01 00 00 00 98 01 00 00 00 98 01 00 00 00 00", kBadEncodingLimitsExceeded},
      {"DiagnosticInfoNestedTooDeep", "19 40 40 40 00", kBadEncodingLimitsExceeded},
      {"DataValuesNestedTooDeep", "17 01 17 01 17 01 00", kBadEncodingLimitsExceeded},
      {"ExtensionObjectTooDeep", "98 01 00 00 00 98 01 00 00 00 16 00 00 00", kBadEncodingLimitsExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = bytes(c.input);
    Decoder in(input, small);
    Variant decoded;
    in.read(decoded);
    // Names are compared so a failure prints symbolic statuses instead of numbers.
    EXPECT_EQ(std::string(statusName(in.status())), statusName(c.status));
  }
}

TEST(CodecTest, NestingUpToTheLimitIsTakenAndOneMoreIsNot) {
  // Decoders are expected to take DiagnosticInfo 100 deep.
  DiagnosticInfo deepest;
  // Together with the initial value this builds a chain 100 deep.
  for (int depth = 1; depth < 100; ++depth) {
    DiagnosticInfo outer;
    outer.innerDiagnosticInfo = Box<DiagnosticInfo>(deepest);
    deepest = outer;
  }
  for (int depth : {100, 101}) {
    SCOPED_TRACE(depth);
    Encoder out;
    out.write(deepest);
    Decoder in(out.out());
    DiagnosticInfo decoded;
    in.read(decoded);
    if (depth == 100) {
      EXPECT_EQ(in.status(), kGood);
      EXPECT_TRUE(decoded == deepest);
    } else {
      EXPECT_EQ(in.status(), kBadEncodingLimitsExceeded);
    }
    // Wrapping once more after each pass makes the second pass encode a chain 101 deep.
    DiagnosticInfo outer;
    outer.innerDiagnosticInfo = Box<DiagnosticInfo>(deepest);
    deepest = outer;
  }
}

// A value that uses most of the decoder: every prefix of its bytes is refused.
TEST(CodecTest, EveryTruncationOfAComplexValueIsAFault) {
  // The value nests a Variant array holding a matrix, a DiagnosticInfo, a remote ExpandedNodeId,
  // an ExtensionObject, text, a Guid, a DataValue and a QualifiedName array.
  DataValue dv = fullDataValue();
  dv.value = Variant::arrayOf(
      BuiltinType::kVariant,
      {boxed(matrix2x3()), boxed(Variant::of(fullDiagnosticInfo())), boxed(Variant::of(remoteNode())),
       boxed(Variant::of(ExtensionObject{NodeId(1, std::string("s")), ExtensionObject::Encoding::kBinary, "ab"})),
       boxed(Variant::of(LocalizedText{"en", "Hi"})), boxed(Variant::of(standardGuid())),
       boxed(Variant::of(Box<DataValue>(fullDataValue()))),
       boxed(Variant::arrayOf(BuiltinType::kQualifiedName, {QualifiedName{1, "q"}}))});
  const std::string whole = encode(Variant::of(Box<DataValue>(dv)));
  // Every proper prefix, including the empty one, must stop with kBadDecodingError rather than a
  // limit fault or a crash.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    Decoder in(std::string_view(whole).substr(0, size));
    Variant decoded;
    in.read(decoded);
    EXPECT_EQ(in.status(), kBadDecodingError);
  }
  Decoder in(whole);
  Variant decoded;
  in.read(decoded);
  EXPECT_TRUE(in.ok());
  EXPECT_TRUE(decoded == Variant::of(Box<DataValue>(dv)));
}

TEST(CodecTest, TheFirstFaultStaysAndLaterReadsGiveZeros) {
  // The first four bytes are length -2, so the string read fails at once.
  const std::string input = bytes("FE FF FF FF 05 00 00 00 06 00 00 00");
  Decoder in(input, DecodeLimits{4, 4, 3});
  EXPECT_EQ(in.string(), "");
  EXPECT_EQ(in.status(), kBadDecodingError);
  // After the first fault the position must not move, whatever is read next.
  const std::size_t stopped = in.position();
  EXPECT_EQ(in.uint32(), 0u);
  EXPECT_EQ(in.string(), "");  // would be a limit fault
  EXPECT_EQ(in.raw(1), "");
  // enter() refuses to go deeper once the decoder has failed.
  EXPECT_FALSE(in.enter());
  // A later fail() does not overwrite the first status.
  in.fail(kBadEncodingLimitsExceeded);
  EXPECT_EQ(in.status(), kBadDecodingError);
  EXPECT_EQ(in.position(), stopped);
}

TEST(CodecTest, ArrayHelpersForStructureFields) {
  Encoder out;
  // Each array is a four-byte count followed by its elements. The callback form handles element
  // types that need their own encoding, such as QualifiedName here.
  out.array(std::vector<std::string>{"a", ""});
  out.array(std::vector<QualifiedName>{{2, "n"}}, [](Encoder& e, const QualifiedName& q) { e.write(q); });
  EXPECT_EQ(hex(out.out()), hex(bytes("02 00 00 00 01 00 00 00 61 00 00 00 00 01 00 00 00 02 00 01 00 00 00 6E")));

  Decoder in(out.out());
  std::vector<std::string> texts;
  std::vector<QualifiedName> names;
  in.array(texts);
  in.array(names, [](Decoder& d, QualifiedName& q) { d.read(q); });
  EXPECT_TRUE(in.ok());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(names == (std::vector<QualifiedName>{{2, "n"}}));

  // Four elements of at least 4 bytes do not fit into 12 bytes.
  const std::string shortInput = bytes("04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  Decoder counted(shortInput);
  // The check multiplies the count by the minimum element size before reading any element: 4 × 4 =
  // 16, but only 12 bytes follow the count, so it gives 0 and a decoding error.
  EXPECT_EQ(counted.arrayLength(4), 0u);
  EXPECT_EQ(counted.status(), kBadDecodingError);
}

TEST(CodecTest, EncoderWritesAStandInAndRecordsWhatTheWireCannotCarry) {
  Variant badMatrix = matrix2x3();
  // Now 2 × 2 = 4 no longer matches the 6 elements, so the array is written without dimensions as
  // 83.
  badMatrix.dimensions = {2, 2};
  struct Case {
    const char* name;
    Variant value;
    const char* written;
  };
  // In each case the status becomes kBadEncodingError, and the bytes still form a valid encoding.
  // A nested scalar Variant or an array of Null becomes Null (00). A mismatched array element
  // becomes zero (00 00). An ExtensionObject body with no encoding is dropped.
  const std::vector<Case> cases = {
      {"VariantScalarInVariant", Variant::of(Box<Variant>(Variant::of(true))), "00"},
      {"MatrixDimensionsNotMatching", badMatrix, "83 06 00 00 00 01 02 03 04 05 06"},
      {"ElementOfAnotherType", Variant::arrayOf(BuiltinType::kInt16, {std::int16_t{1}, true}),
       "84 02 00 00 00 01 00 00 00"},
      {"ArrayOfNull", Variant::arrayOf(BuiltinType::kNull, {}), "00"},
      {"ExtensionObjectBodyWithoutEncoding",
       Variant::of(ExtensionObject{NodeId(), ExtensionObject::Encoding::kNone, "x"}), "16 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder out;
    out.write(c.value);
    EXPECT_EQ(out.status(), kBadEncodingError);
    EXPECT_EQ(hex(out.out()), hex(bytes(c.written)));
    Decoder in(out.out());
    Variant decoded;
    in.read(decoded);
    // Even after an encoding fault, the bytes written must decode cleanly.
    EXPECT_TRUE(in.ok());
  }

  std::string buffer = bytes("AA BB CC DD EE");
  Encoder patched(&buffer);
  // Four bytes are written little-endian at offset 1 in the existing buffer.
  patched.patchUint32(1, 0x01020304);
  EXPECT_TRUE(patched.ok());
  EXPECT_EQ(hex(buffer), "AA 04 03 02 01");
  // Offset 2 plus 4 bytes runs past the five-byte buffer, so the write is refused and the buffer
  // stays unchanged.
  patched.patchUint32(2, 0);
  EXPECT_EQ(patched.status(), kBadEncodingError);
  EXPECT_EQ(hex(buffer), "AA 04 03 02 01");
}

TEST(TypesTest, NodeIdText) {
  NodeId guid;
  guid.namespaceIndex = 1;
  guid.identifier = standardGuid();
  NodeId opaque;
  opaque.namespaceIndex = 1;
  opaque.identifier = ByteString{"\x01\x02\x03"};
  NodeId oneByte = opaque;
  oneByte.identifier = ByteString{"\xFF"};
  NodeId twoBytes = opaque;
  twoBytes.identifier = ByteString{"\xFF\xEE"};
  // Namespace 0 is left out of the text. Guids print in lower case with hyphens, and opaque ids
  // print as padded base64: 01 02 03 gives AQID, and FF gives /w==.
  EXPECT_EQ(NodeId::numeric(85).toString(), "i=85");
  EXPECT_EQ(NodeId(2, std::string("GROUP1.md13")).toString(), "ns=2;s=GROUP1.md13");
  EXPECT_EQ(NodeId(3, 0).toString(), "ns=3;i=0");
  EXPECT_EQ(guid.toString(), "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63");
  EXPECT_EQ(opaque.toString(), "ns=1;b=AQID");
  EXPECT_EQ(oneByte.toString(), "ns=1;b=/w==");
  EXPECT_EQ(twoBytes.toString(), "ns=1;b=/+4=");
}

TEST(TypesTest, NodeIdNullAndHash) {
  // Only the default-constructed id is null here. An empty string id in namespace 0, and numeric
  // ids with a non-zero namespace or value, are not.
  EXPECT_TRUE(NodeId().isNull());
  EXPECT_FALSE(NodeId(0, std::string()).isNull());
  EXPECT_FALSE(NodeId(1, 0).isNull());
  EXPECT_FALSE(NodeId::numeric(1).isNull());

  // Ids equal in all but namespace or kind are told apart.
  const std::vector<NodeId> ids = {NodeId::numeric(5), NodeId(1, 5), NodeId(0, std::string("5")),
                                   NodeId(1, std::string("5")), NodeId(2, std::string("GROUP1.md13"))};
  const NodeIdHash hash;
  std::unordered_set<std::size_t> hashes;
  for (const NodeId& id : ids) {
    hashes.insert(hash(id));
    // A copy must hash the same as its original, and the set size below shows that all five
    // different ids hash differently.
    EXPECT_EQ(hash(id), hash(NodeId(id)));
  }
  EXPECT_EQ(hashes.size(), ids.size());
}

// The bounds come from the same clock in microseconds: time() reads a
// coarse clock that may lag a few milliseconds behind, and its second could
// still be the old one when DateTime::now() is already in the next.
TEST(TypesTest, DateTimeNowCountsFrom1601) {
  auto microseconds = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Microseconds times 10 gives 100-nanosecond ticks, and 116444736000000000 is the tick offset
  // from 1601 to 1970.
  const std::int64_t before = microseconds() * 10 + 116444736000000000;
  const DateTime now = DateTime::now();
  // The extra microsecond covers the part of a microsecond that duration_cast drops.
  const std::int64_t after = (microseconds() + 1) * 10 + 116444736000000000;
  EXPECT_GE(now.ticks, before);
  EXPECT_LT(now.ticks, after);
}

TEST(StatusCodesTest, Names) {
  EXPECT_STREQ(statusName(kGood), "Good");
  EXPECT_STREQ(statusName(kBadNodeIdUnknown), "BadNodeIdUnknown");
  EXPECT_STREQ(statusName(kGoodClamped), "GoodClamped");
  // Unknown codes print as 0x followed by eight upper-case hex digits.
  EXPECT_STREQ(statusName(0x80AB0000), "0x80AB0000");
  EXPECT_STREQ(statusName(0x00000001), "0x00000001");
}

}  // namespace
}  // namespace opcua
