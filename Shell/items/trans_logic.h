// CTransLogic: the translation of logical item names of a device group
// through the group's INI file, and the group's function-block list for
// phase initialisation. One belongs to each group's update manager.
//
// INI sections, each named after the group (case-sensitive):
//   "ItemList - <group>": key "<group>!<item name>", value: a type character
//       and three decimal numbers, each after exactly one separator
//       character ("U12,1,300": type U, number 12, type code 1, number 300);
//   "FbList - <group>": one key per function block (its name), value two
//       decimal numbers separated by one character ("2500/7", "7-3");
//   "Unit - <group>": key "MaxUnits", one decimal number.
//
// Messages go through the group's printer; nothing here throws.
//
// Thread safety: none of its own; the group's tree lock guards it and the
// group's INI reader (getPhyName runs in createPoint, getFbList in the
// configuration loading, the group dialog and phase initialisation, all
// under that lock).
#ifndef LUMBRA_SHELL_ITEMS_TRANS_LOGIC_H
#define LUMBRA_SHELL_ITEMS_TRANS_LOGIC_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/ini_file.h"
#include "base/oleauto.h"
#include "items/qk_point.h"
#include "logging/debug_printer.h"

// What the translation needs of its device group (the item tree's topic
// implements it).
class TransLogicGroup {
 public:
  // The group's name, which the INI sections and item keys carry.
  virtual const std::string& getName() const = 0;
  // The group's INI reader with the file's content, or null when the group
  // has none (not owned).
  virtual IniFile* getIniReader() = 0;
  // The printer of the group's log lines.
  virtual DebugPrinter& printer() = 0;

 protected:
  virtual ~TransLogicGroup() = default;
};

// One function block of the phase configuration.
struct FbEntry {
  std::string fbName;         // at most kMaxFbNameLength characters
  std::int16_t fbValueA = 0;  // first number (its low 16 bits)
  std::int16_t fbValueB = 0;  // second number (its low 16 bits)
};

class CTransLogic {
 public:
  // A longer block name is cut to this many characters (UTF-8 code points,
  // never inside one; see base/utf8.h). The phase initialisation telegram
  // carries the byte length of the cut name (at most 80).
  static constexpr std::size_t kMaxFbNameLength = 20;

  CTransLogic() = default;
  virtual ~CTransLogic() = default;

  // Translates the logical item `name` of `group`: looks up the key
  // "<group>!<name>" in section "ItemList - <group>" of the group's INI
  // reader. When debug output is enabled, logs
  // "CTranslogic::getPhyName: using ini file: %Fs" first. Returns the
  // entry's value and fills `item`: name := `name`, canonicalType from the
  // type code (1 VT_BOOL; 2 and 3 VT_I4; 8 VT_R4; only the code's low 8 bits
  // count), logicalAddress (first number as 16 bits, type code as one byte,
  // third number as 32 bits, each least significant byte first),
  // logicalType := the value's first character, flag itemLogical set and
  // itemSpontaneous, itemSpm cleared. Returns "" and leaves `item` alone
  // when the group has no INI reader; when the entry is missing or empty
  // (logged: "CTransLogic::getPhyName: could not find %Fs in .ini file %Fs");
  // when the value does not hold all three numbers; for any other type code.
  // REQUIRES: the caller holds the tree lock.
  std::string getPhyName(TransLogicGroup& group, CQKPoint& item, const std::string& name);

  // Reads the function-block list (section "FbList - <group>", keys in file
  // order) and maxUnits ("MaxUnits" of "Unit - <group>") from the group's
  // INI reader. True when both were read. False when the group has no INI
  // reader; when the section is missing ("CTransLogic::getFbList: could not
  // find %Fs in .ini file", the list is left as it was); or, after the list
  // was emptied, at the first key with an empty name or value
  // ("CTransLogic::getFbList:could not find %Fs in .ini file %s path?"), a
  // value without two numbers ("CTransLogic::getFbList:error in ini file
  // (expected 2 values)"), an empty MaxUnits ("CTransLogic::getFbList:could
  // not find %Fs in  read .ini file %Fs path?") or one without a number
  // ("CTransLogic::getFbList:error in ini file ((MaxUnits) expected 1
  // values)"); the blocks read before the failure stay in the list.
  bool getFbList(TransLogicGroup& group);

  int getFbCount() const { return static_cast<int>(fbList.size()); }
  const std::vector<FbEntry>& getFbEntries() const { return fbList; }
  int getMaxUnits() const { return maxUnits; }
  // Empties the function-block list.
  void clear() { fbList.clear(); }
  // The function-block list and maxUnits of `other` become this one's.
  void takeFunctionBlocks(const CTransLogic& other) {
    fbList = other.fbList;
    maxUnits = other.maxUnits;
  }

  // What the last successful translation found.
  VARTYPE getDataType() const { return dataType; }
  const CQKPoint::LogicalAddress& getLogicalAddress() const { return logicalAddress; }

 private:
  std::vector<FbEntry> fbList;
  VARTYPE dataType = VT_EMPTY;
  CQKPoint::LogicalAddress logicalAddress{};
  int maxUnits = 0;
};

#endif  // LUMBRA_SHELL_ITEMS_TRANS_LOGIC_H
