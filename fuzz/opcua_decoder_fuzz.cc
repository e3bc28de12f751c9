// UA Binary input as the OPC UA decoder reads it: the first byte picks the
// type (Variant, DataValue, NodeId, DiagnosticInfo, ExtensionObject), the
// rest is decoded. No input may crash, read outside its buffer or nest past
// the limit. A value that decodes is written again: the encoder takes it
// without a fault, in no more bytes than it was read from (the shortest
// forms), and those bytes decode to the same value (floats compared bit for
// bit) and encode to the same bytes again.
#include <stdint.h>
#include <stdlib.h>

#include <bit>
#include <string_view>
#include <type_traits>
#include <variant>

#include "opcua/codec.h"

namespace {

using namespace opcua;

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}
bool same(const Variant& a, const Variant& b);
bool same(const DataValue& a, const DataValue& b);

bool same(const Scalar& a, const Scalar& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, float>) {
          return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
        } else if constexpr (std::is_same_v<T, double>) {
          return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
        } else if constexpr (std::is_same_v<T, Box<Variant>> || std::is_same_v<T, Box<DataValue>>) {
          return same(*x, *y);
        } else {
          return x == y;
        }
      },
      a);
}

bool same(const Variant& a, const Variant& b) {
  if (a.isArray != b.isArray || a.arrayType != b.arrayType || a.dimensions != b.dimensions ||
      a.array.size() != b.array.size() || !same(a.scalar, b.scalar)) {
    return false;
  }
  for (size_t i = 0; i < a.array.size(); ++i) {
    if (!same(a.array[i], b.array[i])) return false;
  }
  return true;
}

bool same(const DataValue& a, const DataValue& b) {
  if (a.value.has_value() != b.value.has_value() || (a.value && !same(*a.value, *b.value))) return false;
  return a.status == b.status && a.sourceTimestamp == b.sourceTimestamp && a.sourcePicoseconds == b.sourcePicoseconds &&
         a.serverTimestamp == b.serverTimestamp && a.serverPicoseconds == b.serverPicoseconds;
}

template <typename T>
void roundTrip(std::string_view input) {
  Decoder in(input);
  T first;
  in.read(first);
  if (!in.ok()) return;

  Encoder out;
  out.write(first);
  if (!out.ok() || out.size() > in.position()) abort();
  Decoder again(out.out());
  T second;
  again.read(second);
  if (!again.ok() || again.remaining() != 0 || !same(first, second)) abort();
  Encoder outAgain;
  outAgain.write(second);
  if (outAgain.out() != out.out()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      roundTrip<Variant>(input);
      break;
    case 1:
      roundTrip<DataValue>(input);
      break;
    case 2:
      roundTrip<NodeId>(input);
      break;
    case 3:
      roundTrip<DiagnosticInfo>(input);
      break;
    default:
      roundTrip<ExtensionObject>(input);
      break;
  }
  return 0;
}
