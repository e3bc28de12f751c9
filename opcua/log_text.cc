/*
 * loggableText walks the text one character at a time. Printable ASCII is copied, with the
 * backslash doubled. Tabs and line breaks become named escapes, and other control or invalid bytes
 * become hex escapes. Valid multi-byte UTF-8 is copied whole, using sequenceLength to check it.
 * LogLineLimit keeps one Burst per kind in a map: log() passes or counts each line and restarts a
 * kind whose interval is over, and flush() reports and forgets expired kinds.
 */
#include "opcua/log_text.h"

#include <cstdio>

namespace opcua {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when the
// first byte starts none (overlong forms and surrogates are not valid).
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after ED,
  // and code points above U+10FFFF after F4; for example, E0 80 80 fails because 0x80 is below
  // 0xA0.
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size check comes before any byte past the first is read, so a sequence cut off at the end
  // of the text gives 0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string hexEscape(const char* form, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, form, value);
  return buffer;
}

}  // namespace

std::string loggableText(std::string_view text, std::size_t maxLength) {
  std::string out;
  std::size_t at = 0;
  // `characters` counts output characters, not bytes, so a multi-byte sequence or an escape uses
  // one of the maxLength.
  for (std::size_t characters = 0; at < text.size() && characters < maxLength; ++characters) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else if (c == '\n') {
      out += "\\n", ++at;
    } else if (c == '\r') {
      out += "\\r", ++at;
    } else if (c == '\t') {
      out += "\\t", ++at;
    } else if (const std::size_t length = c >= 0x80 ? sequenceLength(text.substr(at)) : 0; length == 0) {
      out += hexEscape("\\x%02x", c);
      ++at;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
      out += hexEscape("\\u%04x", static_cast<unsigned char>(text[at + 1]));  // a C1 control
      at += 2;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  // This happens only when the loop stopped at maxLength; 70 ASCII bytes with maxLength 64 give
  // the first 64 and "...(70 bytes)".
  if (at < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

void LogLineLimit::log(const std::string& kind, const std::string& line, Clock::time_point now, const Sink& sink) {
  auto [entry, added] = bursts_.try_emplace(kind);
  Burst& burst = entry->second;
  // An expired burst reports its count first, then starts over as if the kind were new, so the
  // interval runs from this line.
  if (!added && now - burst.started >= interval_) {
    if (burst.leftOut > 0) sink(countLine(kind, burst));
    burst = Burst{};
    added = true;
  }
  if (added) burst.started = now;
  if (burst.logged < linesPerInterval_) {
    ++burst.logged;
    sink(line);
  } else {
    ++burst.leftOut;
  }
}

void LogLineLimit::flush(Clock::time_point now, const Sink& sink) {
  for (auto entry = bursts_.begin(); entry != bursts_.end();) {
    // Kinds still inside their interval stay, so their count is reported later.
    if (now - entry->second.started < interval_) {
      ++entry;
      continue;
    }
    if (entry->second.leftOut > 0) sink(countLine(entry->first, entry->second));
    // Expired kinds are dropped even with nothing left out, so the map only holds kinds seen
    // within an interval.
    entry = bursts_.erase(entry);
  }
}

std::string LogLineLimit::countLine(const std::string& kind, const Burst& burst) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  // Examples: 60000 ms gives "60 s" and 1500 ms gives "1500 ms".
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return kind + ": " + std::to_string(burst.leftOut) + " more like this in the last " + span;
}

}  // namespace opcua
