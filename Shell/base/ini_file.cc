/*
 * Holds INI content as a vector of sections in creation order, each with its key/value pairs in
 * creation order, plus hash indexes from names to vector positions. Every lookup goes through
 * findSection and these indexes, and every insertion goes through makeSection and setValue, which
 * keep vector and index in step. read() and readText() parse lines into this structure, and
 * toText() renders it back. write() first checks with unwritableReason() that the content survives
 * a round trip as lines, resolves symbolic links with replacedFile(), and writes a uniquely named
 * temporary file beside the target, flushing it before renaming it over the target. Failures only
 * set the flag and text through setError().
 */
#include "base/ini_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_file.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAll(int fd, const char* data, std::size_t size) {
  // Loops because write() may store fewer bytes than asked. A call interrupted by a signal (EINTR)
  // is retried; any other failure ends the loop and leaves errno for the caller.
  while (size > 0) {
    const ssize_t count = ::write(fd, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// The directory part of `path` for opening it ("." when there is none).
std::string directoryOf(const std::string& path) {
  // Examples: "a.ini" gives ".", "/a.ini" gives "/" (the root, never an empty string), and
  // "x/y/a.ini" gives "x/y".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that writing `path` replaces: `path` itself or, when that is a
// symbolic link, the end of its chain of links (a relative link read from
// the directory of the link that holds it), so that the links stay links.
// The end may not exist (a dangling link): writing then creates it. 0, or
// the error number: ELOOP after as many links as the kernel follows.
int replacedFile(const std::string& path, std::string& file) {
  constexpr int kMaxLinks = 40;
  namespace fs = std::filesystem;
  fs::path current = path;
  for (int links = 0;; ++links) {
    std::error_code error;
    // A path that cannot be examined is no link: writing it reports why.
    if (!fs::is_symlink(fs::symlink_status(current, error))) break;
    // The check comes before the next link is read, so a chain of exactly kMaxLinks links resolves
    // and one more gives ELOOP.
    if (links == kMaxLinks) return ELOOP;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return error.value();
    // A relative target is joined to the directory of the link that holds it: link "conf/a.ini"
    // pointing to "../b.ini" continues with "conf/../b.ini".
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  file = current.string();
  return 0;
}

}  // namespace

int decimalValue(std::string_view text, std::size_t* end) {
  // Example: for "  -12x" the two blanks are skipped, the sign and the digits 1 and 2 are taken,
  // *end becomes 5 and the result is -12. "x" or a lone "-" sets *end to 0.
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t firstDigit = i;
  long long value = 0;  // saturates at a bound just beyond the int range
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Past INT_MAX + 1, further digits are consumed but not multiplied in, so the long long never
    // overflows and the clamp below still sees an out-of-range value. INT_MAX + 1 itself is
    // reachable, so "-2147483648" gives INT_MIN exactly.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == firstDigit) {
    if (end) *end = 0;
    return 0;
  }
  if (end) *end = i;
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool IniFile::read() {
  std::string content;
  // Each status maps to one outcome. Only a missing file leaves the error flag untouched, and
  // nothing is added unless the status is ok.
  switch (readTextFile(fileName, content)) {
    case TextFileStatus::missing:
      return false;
    case TextFileStatus::unreadable:
      setError("Unable to open ini file.");
      return false;
    case TextFileStatus::notRegular:
      setError("Unable to open ini file: not a regular file.");
      return false;
    case TextFileStatus::tooLarge:
      setError("Unable to open ini file: larger than 1 MiB.");
      return false;
    case TextFileStatus::ok:
      break;
  }
  // Content is added to what is already held, so reading two files merges them, with later values
  // replacing earlier ones. Call clear() first for a fresh load.
  readText(content);
  return true;
}

void IniFile::readText(std::string_view text) {
  std::string current;  // the section of the lines that follow
  // Starts empty, so pairs before the first head go to the section named "", which setValue
  // creates on demand.
  forEachTextLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    // Tested before the "=" split, so "[a=b]" is a head named "a=b". A lone "[" is no head, since
    // its last character is also "[", and having no "=" it is skipped.
    if (line.front() == '[' && line.back() == ']') {
      const std::size_t first = line.find_first_not_of('[');
      std::string_view name = first == std::string_view::npos ? std::string_view() : line.substr(first);
      const std::size_t last = name.find_last_not_of(']');
      // "[]" and "[[]]" both strip to the empty name, which continues the section "".
      name = last == std::string_view::npos ? std::string_view() : name.substr(0, last + 1);
      current.assign(name);
      // Made even when no pair follows, so sectionCount() and sectionName() report such a section.
      makeSection(current);
      return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    // Only the first "=" splits, so "a=b=c" stores key "a" with value "b=c".
    setValue(current, std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  });
}

std::string IniFile::toText() const {
  std::string text;
  for (const Section& section : sections) {
    // A section without keys is omitted, so a head read with no pairs disappears on the next
    // write.
    if (section.keys.empty()) continue;
    text += '[';
    text += section.name;
    text += "]\r\n";
    for (const auto& [key, value] : section.keys) {
      text += key;
      text += '=';
      text += value;
      text += "\r\n";
    }
    text += "\r\n";
  }
  return text;
}

std::string IniFile::unwritableReason() const {
  for (const Section& section : sections) {
    if (section.keys.empty()) continue;
    if (section.name.find('\n') != std::string::npos) return "line feed in the section name " + section.name;
    for (const auto& [key, value] : section.keys) {
      if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
        return "line feed in the key " + key + " of section " + section.name;
      // An "=" in a value is allowed because reading splits at the first "=" only.
      if (key.find('=') != std::string::npos) return "\"=\" in the key " + key + " of section " + section.name;
    }
  }
  return {};
}

bool IniFile::write() {
  // The content is checked before anything touches the disk.
  const std::string reason = unwritableReason();
  if (!reason.empty()) {
    setError("Unable to write ini file: " + reason);
    return false;
  }
  const std::string text = toText();

  // A symbolic link stays: the file at the end of its chain is replaced.
  std::string file;
  if (const int code = replacedFile(fileName, file); code != 0) {
    setError(std::string("Unable to write ini file: ") + std::strerror(code));
    return false;
  }
  // A new file beside the replaced one: rename() replaces within one file
  // system only, and a name of our own (O_EXCL) never follows a planted link.
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = file + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(serial++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // errno is that of the last open(), so it is EEXIST after 100 names that were all taken.
    setError(std::string("Unable to write ini file: ") + std::strerror(errno));
    return false;
  }
  // Used while the temporary file is still open. It closes the descriptor and removes the partial
  // file; the target is not touched.
  const auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temporary.c_str());
    setError(std::string("Unable to write ini file: ") + std::strerror(code));
    return false;
  };
  struct stat old;
  // Copies the permission bits only when the old file exists and is a regular file. Otherwise the
  // new file keeps mode 0666 as reduced by the umask.
  if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
    return fail(errno);
  if (!writeAll(fd, text.data(), text.size())) return fail(errno);
  // Flushed before the rename, so the name never points at content that has not reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // A failing close() is handled apart from fail(), which would call close() on the descriptor a
  // second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    setError(std::string("Unable to write ini file: ") + std::strerror(code));
    return false;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    setError(std::string("Unable to write ini file: ") + std::strerror(code));
    return false;
  }
  // Make the rename itself durable; the file is already complete either way.
  const int directory = ::open(directoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened or flushed does not make the write fail.
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return true;
}

void IniFile::clear() {
  // Both are cleared together because sectionIndex holds positions into sections.
  sections.clear();
  sectionIndex.clear();
}

std::string IniFile::sectionName(int index) const {
  if (index < 0 || index >= sectionCount()) return {};
  return sections[static_cast<std::size_t>(index)].name;
}

int IniFile::keyCount(const std::string& section) const {
  const Section* found = findSection(section);
  // -1 tells a missing section apart from one with no keys, which gives 0.
  return found ? static_cast<int>(found->keys.size()) : -1;
}

std::string IniFile::keyName(const std::string& section, int index) const {
  const Section* found = findSection(section);
  if (!found || index < 0 || static_cast<std::size_t>(index) >= found->keys.size()) return {};
  return found->keys[static_cast<std::size_t>(index)].first;
}

std::string IniFile::getValue(const std::string& section, const std::string& key) {
  const Section* found = findSection(section);
  if (!found) {
    setError("Unable to locate specified key.");
    return {};
  }
  const auto position = found->keyIndex.find(key);
  if (position == found->keyIndex.end()) {
    setError("Unable to locate specified value.");
    return {};
  }
  return found->keys[position->second].second;
}

int IniFile::getValueInt(const std::string& section, const std::string& key) {
  // A missing section or key yields "" and so 0, with the error flag set by getValue. A present
  // but non-numeric value also gives 0, but sets no error.
  return decimalValue(getValue(section, key));
}

bool IniFile::setValue(const std::string& section, const std::string& key, const std::string& value) {
  Section& target = makeSection(section);
  // The next position is stored only for a new key; an existing key keeps its position. With keys
  // a and b, setting a again replaces keys[0] and the order stays a, b.
  const auto [position, added] = target.keyIndex.try_emplace(key, target.keys.size());
  if (added) {
    target.keys.emplace_back(key, value);
  } else {
    target.keys[position->second].second = value;
  }
  return true;
}

bool IniFile::setValueInt(const std::string& section, const std::string& key, int value) {
  // 16 bytes hold the longest "%d" text, "-2147483648", together with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return setValue(section, key, text);
}

IniFile::Section* IniFile::findSection(const std::string& name) {
  const auto position = sectionIndex.find(name);
  // The pointer points into the vector and becomes invalid when makeSection appends a section.
  return position == sectionIndex.end() ? nullptr : &sections[position->second];
}

const IniFile::Section* IniFile::findSection(const std::string& name) const {
  const auto position = sectionIndex.find(name);
  return position == sectionIndex.end() ? nullptr : &sections[position->second];
}

IniFile::Section& IniFile::makeSection(const std::string& name) {
  // The current size becomes the new section's position, stored only for a new name. The returned
  // reference lives until the next section is created.
  const auto [position, added] = sectionIndex.try_emplace(name, sections.size());
  if (added) sections.push_back(Section{name, {}, {}});
  return sections[position->second];
}

void IniFile::setError(std::string text) {
  // A later error overwrites the text. Both flag and text stay until clearError().
  error = true;
  errorText = std::move(text);
}
