#include "opcua/types.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

namespace opcua {

namespace {

// 100-ns ticks from 1601-01-01 to the Unix epoch 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]);
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += kAlphabet[group >> 6 & 63];
    text += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

std::string guidText(const Guid& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace

DateTime DateTime::now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return DateTime{kUnixEpochTicks + std::chrono::duration_cast<Ticks>(sinceEpoch).count()};
}

bool NodeId::isNull() const { return namespaceIndex == 0 && isNumeric() && numericId() == 0; }

std::string NodeId::toString() const {
  std::string text = namespaceIndex == 0 ? "" : "ns=" + std::to_string(namespaceIndex) + ";";
  switch (identifier.index()) {
    case 0:
      return text + "i=" + std::to_string(std::get<0>(identifier));
    case 1:
      return text + "s=" + std::get<1>(identifier);
    case 2:
      return text + "g=" + guidText(std::get<2>(identifier));
    default:
      return text + "b=" + base64(std::get<3>(identifier).bytes);
  }
}

std::size_t NodeIdHash::operator()(const NodeId& id) const {
  std::size_t h;
  switch (id.identifier.index()) {
    case 0:
      h = std::hash<std::uint32_t>()(std::get<0>(id.identifier));
      break;
    case 1:
      h = std::hash<std::string_view>()(std::get<1>(id.identifier));
      break;
    case 2: {
      const Guid& g = std::get<2>(id.identifier);
      h = std::hash<std::uint64_t>()(std::uint64_t{g.data1} << 32 | std::uint32_t{g.data2} << 16 | g.data3);
      for (std::uint8_t b : g.data4) h = h * 31 + b;
      break;
    }
    default:
      h = std::hash<std::string_view>()(std::get<3>(id.identifier).bytes);
      break;
  }
  // The namespace and the kind of identifier spread over the high bits, so
  // that i=5 in two namespaces (or i=5 and s=... colliding) land apart.
  return h ^ ((std::size_t{id.namespaceIndex} << 2 | id.identifier.index()) * 0x9E3779B97F4A7C15ull);
}

}  // namespace opcua
