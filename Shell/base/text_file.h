// Plain text files as the server's INI, configuration and alias files are
// read: the whole file at once, then line by line.
//
// Line ends: a line ends at LF; one CR right before it (or at the very end of
// the text) belongs to the line end, so files written on either platform read
// the same. Any other CR, and NUL bytes, are ordinary characters of the line.
//
// Thread safety: plain functions without state.
#ifndef LUMBRA_SHELL_BASE_TEXT_FILE_H
#define LUMBRA_SHELL_BASE_TEXT_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

enum class TextFileStatus {
  ok,          // the whole content was read
  missing,     // no file of that name (also: a directory of the path is missing)
  unreadable,  // it exists but could not be opened or read (permissions, I/O error)
  notRegular,  // not a regular file (a directory, FIFO, device, socket): never read
  tooLarge,    // larger than kMaxTextFileSize
};

// The largest file readTextFile reads: far more than any configuration,
// INI or alias file holds, and little enough to keep in memory.
inline constexpr std::size_t kMaxTextFileSize = 1024 * 1024;

// Reads the whole file `path` into `content` (replaced; empty unless ok).
// Only a regular file (a symbolic link to one is followed) of at most
// kMaxTextFileSize bytes is read, and its open never blocks, so a path
// from outside (a client, a configuration) cannot name a device, FIFO or
// endless file that would hang the caller or fill the memory.
TextFileStatus readTextFile(const std::string& path, std::string& content);

// Calls `line(std::string_view)` for every line of `text` in order, without
// its line end. A text that ends with a line end has no empty line after it.
template <class LineFunction>
void forEachTextLine(std::string_view text, LineFunction&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    line(current);
  }
}

#endif  // LUMBRA_SHELL_BASE_TEXT_FILE_H
