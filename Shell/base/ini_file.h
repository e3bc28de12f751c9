// IniFile: the reader and writer of the server's INI-style files: the
// configuration file "Lumbra.cfg", the device groups' INI files of logical
// items and function blocks, and the settings file.
//
// Content: sections in the order they were made, each a name with its keys
// and values in the order they were made. Names of sections and keys are
// compared exactly (case-sensitive), and nothing is ever trimmed: a blank
// before or after "=" belongs to the key or the value.
//
// File format, as read:
//   - an empty line is skipped;
//   - a line whose first character is "[" and whose last is "]" starts a
//     section; its name is the line without all of its leading "[" and all
//     of its trailing "]" ("[[A]]" is A); a name seen before continues that
//     section. Lines before the first head belong to the section named "";
//   - any other line is split at its first "=" into key and value and stored
//     with setValue (a repeated key keeps its place and takes the last
//     value); a line without "=" holds no pair and is skipped.
// Lines end with LF or CR LF (see base/text_file.h). As written: every
// section that holds a key, as "[name]", its "key=value" lines and an empty
// line, each line ending with CR LF.
//
// Writing replaces the file atomically: the content goes to a new file in
// the same directory, which is flushed to the disk and then renamed over the
// old one, so a crash or a full disk leaves either the old file or the new
// one, never a part. The new file keeps the old file's permission bits.
// A file name that is a symbolic link stays a link: the file at the end of
// its chain of links is replaced, the new file being made in that file's
// directory. A dangling link (its end does not exist) is written like a
// missing file: the file it names is created, in a directory that must
// exist.
//
// Errors: failing operations set the error flag and the error text, which
// stay until clearError().
//
// Thread safety: none; the owner serialises its use (the configuration's
// reader is used by loading and saving only, a group's INI reader under the
// tree lock).
#ifndef LUMBRA_SHELL_BASE_INI_FILE_H
#define LUMBRA_SHELL_BASE_INI_FILE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(std::string fileName) : fileName(std::move(fileName)) {}
  virtual ~IniFile() = default;

  void setFileName(const std::string& path) { fileName = path; }
  const std::string& getFileName() const { return fileName; }

  // Adds the file's content to what the reader holds (the format above).
  // False when the file does not exist (no error is set); false with the
  // error text "Unable to open ini file." when it exists but cannot be
  // opened or read, "Unable to open ini file: not a regular file." for a
  // directory, device or FIFO, "Unable to open ini file: larger than 1
  // MiB." for a larger file (nothing is added then; see readTextFile);
  // true otherwise.
  bool read();
  // Adds the content of `text`, read as read() reads a file's.
  void readText(std::string_view text);

  // Replaces the file (through its symbolic links) with the whole content
  // (the format above), atomically. False, with the old file untouched and
  // the error text "Unable to write ini file: " and the reason, when the
  // links cannot be followed (a loop: "Too many levels of symbolic links"),
  // the new file cannot be made, written, flushed or renamed, or when a
  // name or value holds a line feed or a key holds "=" (such content would
  // read back as other keys or sections).
  bool write();
  // The text write() puts into the file.
  std::string toText() const;

  // Forgets all sections (the file name and the error stay).
  void clear();

  int sectionCount() const { return static_cast<int>(sections.size()); }
  // The name of the section at `index` in creation order; "" out of range.
  std::string sectionName(int index) const;
  // The number of keys of `section`; -1 when there is no such section.
  int keyCount(const std::string& section) const;
  // The key at `index` of `section` in creation order; "" when the section
  // is missing or the index out of range.
  std::string keyName(const std::string& section, int index) const;

  // The value of `key` in `section`. "" with the error flag set when the
  // section is missing (text "Unable to locate specified key.") or the key
  // is missing (text "Unable to locate specified value.").
  std::string getValue(const std::string& section, const std::string& key);
  // getValue read as a decimal number: leading blanks, a sign and the
  // leading digits; 0 when there are none; beyond the int range the nearest
  // int.
  int getValueInt(const std::string& section, const std::string& key);

  // Makes the section and the key when missing, else replaces the value.
  // Always true.
  bool setValue(const std::string& section, const std::string& key, const std::string& value);
  // setValue with `value` written as "%d".
  bool setValueInt(const std::string& section, const std::string& key, int value);

  bool hasError() const { return error; }
  const std::string& getErrorText() const { return errorText; }
  void clearError() {
    error = false;
    errorText.clear();
  }

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;  // creation order
    std::unordered_map<std::string, std::size_t> keyIndex;  // key -> position in keys
  };

  Section* findSection(const std::string& name);
  const Section* findSection(const std::string& name) const;
  Section& makeSection(const std::string& name);
  void setError(std::string text);
  // The reason why the content cannot be written as lines; "" when it can.
  std::string unwritableReason() const;

  std::string fileName;
  std::vector<Section> sections;                              // creation order
  std::unordered_map<std::string, std::size_t> sectionIndex;  // name -> position in sections
  bool error = false;
  std::string errorText;
};

// The decimal conversion of configuration values: leading blanks, an
// optional sign, then the leading digits; 0 when there are none; a number
// beyond the int range gives INT_MAX or INT_MIN. `end`, when given, receives
// how many characters were used (0 when no number was read).
int decimalValue(std::string_view text, std::size_t* end = nullptr);

#endif  // LUMBRA_SHELL_BASE_INI_FILE_H
