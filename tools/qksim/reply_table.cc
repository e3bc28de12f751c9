/*
 * Turns reply-table text into a map from request bytes to reply bytes. loadReplyTable reads a
 * whole file and hands it to parseReplyTable. That function walks the text line by line, splits
 * each entry at the "->" findArrow finds outside quotes, and runs parseSide on both halves.
 * Parsing stops at the first bad line and returns nullopt with the reason in `error`.
 */
#include "reply_table.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace lumbra::qksim {

namespace {

// Gives the value 0..15 of one hex digit in either case, or -1, which callers treat as not a hex
// digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the bytes of one side of an entry; false with a reason in `error`.
bool parseSide(const std::string& text, Bytes* out, std::string* error) {
  size_t at = 0;
  bool any = false;
  while (at < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    any = true;
    if (text[at] == '"') {
      ++at;
      bool closed = false;
      while (at < text.size()) {
        char c = text[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally. A backslash as the very last character
        // is kept and leaves the text unclosed, so the side fails.
        if (c == '\\' && at < text.size()) c = text[at++];
        out->push_back(static_cast<uint8_t>(c));
      }
      if (!closed) {
        *error = "text without closing quote";
        return false;
      }
      continue;
    }
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string token = text.substr(at, end - at);
    at = end;
    std::string digits = token;
    // Strips 0x only when something follows it, so "0x" alone stays two characters and fails as
    // not hex. "0x0D" becomes "0D", which gives 0*16+13 = 13.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits = digits.substr(2);
    }
    if (digits.size() != 2 || hexValue(digits[0]) < 0 || hexValue(digits[1]) < 0) {
      *error = "\"" + token + "\" is neither a hex byte nor a quoted text";
      return false;
    }
    out->push_back(static_cast<uint8_t>(hexValue(digits[0]) * 16 + hexValue(digits[1])));
  }
  // A "" text sets `any` without adding bytes, so it is the only way to write an empty side.
  if (!any) {
    *error = "empty side (write \"\" for no bytes)";
    return false;
  }
  return true;
}

// The position of the "->" that separates the sides, outside quoted texts.
size_t findArrow(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    // Inside a quote, the escaped character is skipped so that \" does not end the text.
    if (quoted && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && line[i] == '-' && line[i + 1] == '>') {
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

std::optional<Bytes> parseByteText(const std::string& text, std::string* error) {
  Bytes bytes;
  if (!parseSide(text, &bytes, error)) return std::nullopt;
  return bytes;
}

std::optional<ReplyTable> parseReplyTable(const std::string& text, std::string* error) {
  ReplyTable table;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // `number` counts every line, skipped ones included, so error line numbers match the file.
  while (std::getline(in, line)) {
    ++number;
    // A line holding only spaces, tabs or a CRLF's \r counts as blank, and # after leading blanks
    // marks a comment.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t arrow = findArrow(line);
    if (arrow == std::string::npos) {
      *error = "line " + std::to_string(number) + ": no \"->\" between request and reply";
      return std::nullopt;
    }
    Bytes request;
    Bytes reply;
    std::string reason;
    if (!parseSide(line.substr(0, arrow), &request, &reason) ||
        !parseSide(line.substr(arrow + 2), &reply, &reason)) {
      *error = "line " + std::to_string(number) + ": " + reason;
      return std::nullopt;
    }
    table[request] = reply;
  }
  return table;
}

std::optional<ReplyTable> loadReplyTable(const std::string& path, std::string* error) {
  // Binary mode passes the bytes through unchanged and leaves any CR characters to the parser.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto table = parseReplyTable(text.str(), error);
  // Puts the path in front of the parser's "line N: reason".
  if (!table) *error = path + ": " + *error;
  return table;
}

}  // namespace lumbra::qksim
