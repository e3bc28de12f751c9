// A reply table for a simulated instrument: request data -> reply data,
// read from a text file.
//
// File format, one entry per line:
//
//     # a comment
//     "R" 00 0D  ->  "OK" 12 34
//
// Each side is a sequence of two-digit hex bytes (an optional 0x prefix) and
// double-quoted texts (\" and \\ inside a text stand for " and \); "" is an
// empty side. Blank lines and lines starting with # are skipped. A later
// entry for the same request replaces an earlier one.
//
// Thread safety: the functions are pure.
#ifndef TOOLS_QKSIM_REPLY_TABLE_H
#define TOOLS_QKSIM_REPLY_TABLE_H

#include <map>
#include <optional>
#include <string>

#include "frame.h"

namespace lumbra::qksim {

using ReplyTable = std::map<Bytes, Bytes>;

// Parses one side of an entry, e.g. `"OK" 12 34`, into its bytes. Returns
// nullopt with a reason in `error` when it is malformed or empty.
std::optional<Bytes> parseByteText(const std::string& text, std::string* error);

// Parses the text of a table file. Returns nullopt with "line N: reason" in
// `error` at the first bad line.
std::optional<ReplyTable> parseReplyTable(const std::string& text, std::string* error);

// Reads and parses a table file; nullopt with a reason when it cannot be read
// or is malformed.
std::optional<ReplyTable> loadReplyTable(const std::string& path, std::string* error);

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_REPLY_TABLE_H
