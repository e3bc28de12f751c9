// UA Binary: the encoder and decoder of the built-in types (types.h) and the
// helpers the structure codecs (services.h) are written with.
//
// The decoder never reads past its input. Every length (strings, arrays) is
// checked against the bytes that remain and against the limits, and nesting
// (Variant in Variant, DataValue, DiagnosticInfo, ExtensionObject bodies
// decoded inside others) against a depth limit. The first fault sets a
// sticky status (Bad_DecodingError, or Bad_EncodingLimitsExceeded for a
// limit) and every later read returns zeros/empties without reading; the
// caller checks ok() / status() once at the end. Nothing throws.
//
// Thread safety: an Encoder or Decoder is used by one thread at a time.
#ifndef LUMBRA_OPCUA_CODEC_H
#define LUMBRA_OPCUA_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/status_codes.h"
#include "opcua/types.h"

namespace opcua {

struct DecodeLimits {
  std::size_t maxStringLength = 16 * 1024 * 1024;  // bytes, also ByteString and XmlElement
  std::size_t maxArrayLength = 1024 * 1024;        // elements
  // Nesting of Variant/DataValue/DiagnosticInfo/structures. Peers may nest
  // DiagnosticInfo 100 deep and expect a decoder to take it.
  int maxDepth = 100;
  // The memory the decoded values may take (about: the array elements and
  // boxed values at their size, strings at their length). A few wire bytes
  // can stand for a large object (an empty DataValue in an array is one
  // byte), so a receiver sets this to a small multiple of the message's
  // size; beyond it decoding fails with Bad_EncodingLimitsExceeded.
  std::size_t maxDecodedBytes = SIZE_MAX;
};

// Appends to its own buffer or to the string it was given. Never fails to
// write: a value the wire cannot carry (a Variant scalar of type Variant,
// matrix dimensions that do not match the element count, an array element of
// another type than its array's, an array type Null, a string longer than
// int32, an ExtensionObject with a body but no encoding, a patch outside the
// output) is written as a well-formed stand-in (a Null Variant, no
// dimensions, the type's zero value, an empty string or body) and records
// Bad_EncodingError; the first fault stays. Whoever sends what it encoded
// checks ok() first.
class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(std::string* out) : out_(out) {}
  // Not copyable: a copy would write into the other's buffer.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool ok() const { return status_ == kGood; }
  std::uint32_t status() const { return status_; }
  void fail(std::uint32_t status = kBadEncodingError) {
    if (status_ == kGood) status_ = status;
  }

  void boolean(bool v) { byte(v ? 1 : 0); }
  void byte(std::uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void sbyte(std::int8_t v) { byte(static_cast<std::uint8_t>(v)); }
  void uint16(std::uint16_t v);
  void int16(std::int16_t v) { uint16(static_cast<std::uint16_t>(v)); }
  void uint32(std::uint32_t v);
  void int32(std::int32_t v) { uint32(static_cast<std::uint32_t>(v)); }
  void uint64(std::uint64_t v);
  void int64(std::int64_t v) { uint64(static_cast<std::uint64_t>(v)); }
  void float32(float v);
  void float64(double v);
  // Length (int32) and bytes; an empty text is written with length 0.
  void string(std::string_view v);
  // Length -1.
  void nullString() { int32(-1); }
  void raw(std::string_view bytes) { out_->append(bytes); }

  // Built-in types.
  void write(bool v) { boolean(v); }
  void write(std::int8_t v) { sbyte(v); }
  void write(std::uint8_t v) { byte(v); }
  void write(std::int16_t v) { int16(v); }
  void write(std::uint16_t v) { uint16(v); }
  void write(std::int32_t v) { int32(v); }
  void write(std::uint32_t v) { uint32(v); }
  void write(std::int64_t v) { int64(v); }
  void write(std::uint64_t v) { uint64(v); }
  void write(float v) { float32(v); }
  void write(double v) { float64(v); }
  void write(const std::string& v) { string(v); }
  void write(const DateTime& v) { int64(v.ticks); }
  void write(const Guid& v);
  void write(const ByteString& v) { string(v.bytes); }
  void write(const XmlElement& v) { string(v.text); }
  void write(const NodeId& v);
  void write(const ExpandedNodeId& v);
  void write(const StatusCode& v) { uint32(v.code); }
  void write(const QualifiedName& v);
  void write(const LocalizedText& v);
  void write(const ExtensionObject& v);
  void write(const DataValue& v);
  void write(const Variant& v);
  void write(const DiagnosticInfo& v);
  void write(const Scalar& v);  // the alternative's own encoding (no type byte)

  // An array: int32 length, then each element with write(element).
  template <typename T>
  void array(const std::vector<T>& items) {
    int32(static_cast<std::int32_t>(items.size()));
    for (const T& item : items) write(item);
  }
  // The same with a function per element (for structures).
  template <typename T, typename F>
  void array(const std::vector<T>& items, F&& each) {
    int32(static_cast<std::int32_t>(items.size()));
    for (const T& item : items) each(*this, item);
  }

  std::string& out() { return *out_; }
  std::size_t size() const { return out_->size(); }
  // Overwrites 4 bytes at `offset` (a length or size filled in afterwards).
  void patchUint32(std::size_t offset, std::uint32_t v);

 private:
  std::string own_;
  std::string* out_ = &own_;
  std::uint32_t status_ = kGood;
};

// Reads from `input` in place: the bytes must outlive the decoder and every
// string_view raw() returned.
class Decoder {
 public:
  Decoder(std::string_view input, const DecodeLimits& limits = {}) : in_(input), limits_(limits) {}

  bool ok() const { return status_ == kGood; }
  std::uint32_t status() const { return status_; }
  // Records a fault (the first one stays).
  void fail(std::uint32_t status = kBadDecodingError) {
    if (status_ == kGood) status_ = status;
  }
  std::size_t remaining() const { return ok() ? in_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  const DecodeLimits& limits() const { return limits_; }

  bool boolean() { return byte() != 0; }
  std::uint8_t byte();
  std::int8_t sbyte() { return static_cast<std::int8_t>(byte()); }
  std::uint16_t uint16();
  std::int16_t int16() { return static_cast<std::int16_t>(uint16()); }
  std::uint32_t uint32();
  std::int32_t int32() { return static_cast<std::int32_t>(uint32()); }
  std::uint64_t uint64();
  std::int64_t int64() { return static_cast<std::int64_t>(uint64()); }
  float float32();
  double float64();
  // A null string gives "".
  std::string string();
  // `n` raw bytes; "" (and a fault) when fewer remain.
  std::string_view raw(std::size_t n);

  void read(bool& v) { v = boolean(); }
  void read(std::int8_t& v) { v = sbyte(); }
  void read(std::uint8_t& v) { v = byte(); }
  void read(std::int16_t& v) { v = int16(); }
  void read(std::uint16_t& v) { v = uint16(); }
  void read(std::int32_t& v) { v = int32(); }
  void read(std::uint32_t& v) { v = uint32(); }
  void read(std::int64_t& v) { v = int64(); }
  void read(std::uint64_t& v) { v = uint64(); }
  void read(float& v) { v = float32(); }
  void read(double& v) { v = float64(); }
  void read(std::string& v) { v = string(); }
  void read(DateTime& v) { v.ticks = int64(); }
  void read(Guid& v);
  void read(ByteString& v) { v.bytes = string(); }
  void read(XmlElement& v) { v.text = string(); }
  void read(NodeId& v);
  void read(ExpandedNodeId& v);
  void read(StatusCode& v) { v.code = uint32(); }
  void read(QualifiedName& v);
  void read(LocalizedText& v);
  void read(ExtensionObject& v);
  void read(DataValue& v);
  void read(Variant& v);
  void read(DiagnosticInfo& v);
  // A scalar of built-in type `type` (1..25; 0 gives Null without reading,
  // a type above 25 is a fault).
  void read(BuiltinType type, Scalar& v);

  // An array length: -1 and 0 give 0; a negative other than -1, a length
  // above the limit or above the bytes that remain (each element takes at
  // least `minElementSize` bytes) is a fault and gives 0.
  std::size_t arrayLength(std::size_t minElementSize = 1);
  // Arrays grow as their elements are read (no reserve() of the claimed
  // length: arrays nested in arrays may each claim all remaining bytes);
  // each element is charged to the decoded-size budget first.
  template <typename T>
  void array(std::vector<T>& items) {
    items.clear();
    const std::size_t n = arrayLength();
    for (std::size_t i = 0; i < n && charge(sizeof(T)); ++i) read(items.emplace_back());
  }
  template <typename T, typename F>
  void array(std::vector<T>& items, F&& each) {
    items.clear();
    const std::size_t n = arrayLength();
    for (std::size_t i = 0; i < n && charge(sizeof(T)); ++i) each(*this, items.emplace_back());
  }

  // Counts `bytes` of decoded values against limits().maxDecodedBytes;
  // false (and Bad_EncodingLimitsExceeded) beyond it, or once the decoder
  // has failed.
  bool charge(std::size_t bytes) {
    if (!ok()) return false;
    spent_ += bytes;
    if (spent_ > limits_.maxDecodedBytes) fail(kBadEncodingLimitsExceeded);
    return ok();
  }
  std::size_t decodedBytes() const { return spent_; }

  // Nesting: enter() fails with Bad_EncodingLimitsExceeded beyond the depth
  // limit, and returns false as well once the decoder has failed (nothing
  // more is read then); each successful enter() is matched by leave().
  bool enter();
  void leave() { --depth_; }

 private:
  bool need(std::size_t n);

  std::string_view in_;
  std::size_t pos_ = 0;
  DecodeLimits limits_;
  std::size_t spent_ = 0;
  int depth_ = 0;
  std::uint32_t status_ = kGood;
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_CODEC_H
