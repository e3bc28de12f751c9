/*
 * Maps aliases to targets read on demand from a text file: setFileName records the path and
 * empties the table, lookup and getAliases read whenever the table is empty, and readText fills
 * the map line by line.
 */
#include "core/alias_file.h"

#include <stdexcept>

#include "base/text_file.h"

void AliasFile::setFileName(const std::string& name) {
  fileName = name;
  aliases.clear();
}

bool AliasFile::lookup(const std::string& name, std::string& target) {
  if (aliases.empty()) read();
  const auto found = aliases.find(name);
  target = found == aliases.end() ? std::string() : found->second;
  return !target.empty();
}

void AliasFile::getAliases(std::vector<std::string>& list) {
  list.clear();
  if (aliases.empty()) read();
  list.reserve(aliases.size());
  for (const auto& entry : aliases) list.push_back(entry.first);
}

void AliasFile::read() {
  if (fileName.empty()) return;
  std::string content;
  if (readTextFile(fileName, content) != TextFileStatus::ok) return;
  readText(content);
}

void AliasFile::readText(std::string_view text) {
  forEachTextLine(text, [this](std::string_view line) {
    if (line.empty() || line.front() == ';') return;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      throw std::invalid_argument("syntax error in alias file: " + fileName + " here:" + std::string(line));
    // A later line of the same alias replaces the earlier target, and everything after the first
    // "=" is kept, so "a=b=c" maps "a" to "b=c".
    aliases.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  });
}
