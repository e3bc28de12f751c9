// AliasFile: the alias file of a device group, which gives items names of
// the user's choice. Each line "alias=target" maps an alias to a name the
// group understands (a memory item or a logical item name).
//
// File format, read line by line (LF or CR LF, see base/text_file.h): an
// empty line is skipped; a line beginning with ";" is a comment; every other
// line is split at its first "=" into alias and target, nothing trimmed, a
// later line replacing an earlier one of the same alias; a line without "="
// is a syntax error.
//
// The file is read lazily: by lookup() and getAliases() whenever the table
// is empty, so a file without aliases is read again at every use.
//
// Thread safety: none; the owning group's tree lock guards it.
#ifndef LUMBRA_SHELL_CORE_ALIAS_FILE_H
#define LUMBRA_SHELL_CORE_ALIAS_FILE_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

class AliasFile {
 public:
  AliasFile() = default;
  virtual ~AliasFile() = default;

  // Stores the name and empties the table; the file is read at the next use.
  void setFileName(const std::string& name);
  const std::string& getFileName() const { return fileName; }

  // The target of the alias `name` into `target` ("" when there is none);
  // true when `target` is not empty, so an alias with an empty target is no
  // alias. Reads the file first when the table is empty; its syntax error
  // passes to the caller (see read()).
  bool lookup(const std::string& name, std::string& target);

  // Empties `list`, then appends every alias in ascending byte order. Reads
  // the file first when the table is empty; its syntax error passes to the
  // caller (see read()).
  void getAliases(std::vector<std::string>& list);

  // Adds the aliases of the file. Nothing happens when the file name is
  // empty or the file cannot be opened or read (no message). Throws
  // std::invalid_argument with the text
  //   "syntax error in alias file: <file name> here:<line>"
  // at the first line that is not empty, no comment and has no "="; the
  // lines before it stay in the table.
  void read();
  // Adds the aliases of `text`, read as read() reads a file's content.
  void readText(std::string_view text);

 private:
  std::map<std::string, std::string> aliases;  // alias -> target, byte-wise ascending
  std::string fileName;
};

#endif  // LUMBRA_SHELL_CORE_ALIAS_FILE_H
