/*
 * Translates a logical item name into an instrument address through the group's INI reader, and
 * loads the group's function-block list and unit count. getPhyName looks up one ItemList entry,
 * reads its three numbers with the NumberScanner, maps the type code to a VARTYPE and writes the
 * packed address into both the item and this object's last-translation fields. getFbList walks the
 * FbList section in key order, filling fbList, then reads MaxUnits. Both methods fetch the group's
 * reader afresh on each call and keep no reference to it.
 */
#include "items/trans_logic.h"

#include <atomic>
#include <cstddef>
#include <string_view>

#include "base/utf8.h"
#include "logging/log.h"

namespace {

// Reads numbers as scanf's "%d" does, one after the other, each after as
// many single separator characters (scanf's "%*c") as asked.
class NumberScanner {
 public:
  // The scanner holds only a view, so the scanned text must outlive it; both callers scan a local
  // string that lives until the method returns.
  explicit NumberScanner(std::string_view text) : text(text) {}

  // Skips exactly one character of any kind; false at the end of the text.
  bool skipOne() {
    // An empty view ends the chain in getPhyName: for "U12" the skip after 12 fails here instead
    // of reading past the end.
    if (text.empty()) return false;
    text.remove_prefix(1);
    return true;
  }
  // Reads a decimal number (leading blanks, a sign, digits); false when
  // there is none.
  bool number(int& value) {
    std::size_t used = 0;
    // The count written to `used` decides success, and only those characters are consumed, so the
    // next skipOne lands on the separator after the digits.
    value = decimalValue(text, &used);
    if (used == 0) return false;
    text.remove_prefix(used);
    return true;
  }

 private:
  std::string_view text;
};

// Gives an empty name when there is no reader, so the debug line can be printed before getPhyName
// tests the reader.
std::string iniFileName(TransLogicGroup& group) {
  const IniFile* reader = group.getIniReader();
  return reader ? reader->getFileName() : std::string();
}

}  // namespace

std::string CTransLogic::getPhyName(TransLogicGroup& group, CQKPoint& item, const std::string& name) {
  if (debugEnabled.load(std::memory_order_relaxed))
    group.printer().print("CTranslogic::getPhyName: using ini file: %Fs", iniFileName(group).c_str());
  // For group "G1" and name "Speed" the lookup is section "ItemList - G1", key "G1!Speed".
  const std::string section = "ItemList - " + group.getName();
  const std::string key = group.getName() + "!" + name;
  IniFile* reader = group.getIniReader();
  // On this path neither `item` nor this object changes.
  if (!reader) return {};

  const std::string value = reader->getValue(section, key);
  if (value.empty()) {
    group.printer().print("CTransLogic::getPhyName: could not find %Fs in .ini file %Fs", key.c_str(),
                          reader->getFileName().c_str());
    return {};
  }

  // "%*c%d%*c%d%*c%d". A value without all three numbers is refused: its
  // address would be partly made of an earlier item's, and the item would
  // read and write another variable of the instrument.
  NumberScanner scan(value);
  int first = 0, typeCode = 0, third = 0;
  // Worked trace for "U12,1,300": skip 'U', read 12, skip ',', read 1, skip ',', read 300, giving
  // first 12, typeCode 1, third 300.
  if (!(scan.skipOne() && scan.number(first) && scan.skipOne() && scan.number(typeCode) && scan.skipOne() &&
        scan.number(third)))
    return {};

  VARTYPE type;
  // Only the low byte of the code selects the case, so 257 counts as 1; the address byte below
  // uses the same byte.
  switch (static_cast<std::uint8_t>(typeCode)) {
    case 1:
      type = VT_BOOL;
      break;
    case 2:
    case 3:
      type = VT_I4;
      break;
    case 8:
      type = VT_R4;
      break;
    default:
      return {};
  }

  // Worked: first 12 (0x000C), code 1 and third 300 (0x0000012C) give the bytes 0C 00 01 2C 01 00
  // 00; negative numbers keep their two's-complement bits.
  const auto firstBits = static_cast<std::uint16_t>(first);
  const auto thirdBits = static_cast<std::uint32_t>(third);
  logicalAddress = {static_cast<std::uint8_t>(firstBits),       static_cast<std::uint8_t>(firstBits >> 8),
                    static_cast<std::uint8_t>(typeCode),        static_cast<std::uint8_t>(thirdBits),
                    static_cast<std::uint8_t>(thirdBits >> 8),  static_cast<std::uint8_t>(thirdBits >> 16),
                    static_cast<std::uint8_t>(thirdBits >> 24)};
  // The last-translation fields change only once every check has passed, so a refused entry keeps
  // the previous translation.
  dataType = type;

  item.setName(name);
  item.setCanonicalType(type);
  item.setLogicalAddress(logicalAddress);
  item.clearFlag(CQKPoint::itemSpontaneous | CQKPoint::itemSpm);
  item.setFlag(CQKPoint::itemLogical);
  // The value is known to be non-empty here, so front() is its type character ('U' in the
  // example).
  item.setLogicalType(value.front());
  return value;
}

bool CTransLogic::getFbList(TransLogicGroup& group) {
  IniFile* reader = group.getIniReader();
  if (!reader) return false;
  DebugPrinter& printer = group.printer();
  const std::string section = "FbList - " + group.getName();
  // A negative count means the section is missing; zero keys is accepted and yields an empty list.
  const int count = reader->keyCount(section);
  if (count < 0) {
    printer.print("CTransLogic::getFbList: could not find %Fs in .ini file", section.c_str());
    return false;
  }

  fbList.clear();
  for (int index = 0; index < count; ++index) {
    const std::string key = reader->keyName(section, index);
    if (key.empty()) {
      printer.print("CTransLogic::getFbList:could not find %Fs in .ini file %s path?", section.c_str(),
                    reader->getFileName().c_str());
      return false;
    }
    const std::string value = reader->getValue(section, key);
    if (value.empty()) {
      printer.print("CTransLogic::getFbList:could not find %Fs in .ini file %s path?", key.c_str(),
                    reader->getFileName().c_str());
      return false;
    }
    NumberScanner scan(value);
    int first = 0, second = 0;
    // There is no leading type character here: "2500/7" gives 2500 and 7.
    if (!(scan.number(first) && scan.skipOne() && scan.number(second))) {
      printer.print("CTransLogic::getFbList:error in ini file (expected 2 values)");
      return false;
    }
    // Both numbers keep only their low 16 bits, so 70000 is stored as 4464.
    fbList.push_back(FbEntry{std::string(utf8Prefix(key, kMaxFbNameLength)), static_cast<std::int16_t>(first),
                             static_cast<std::int16_t>(second)});
  }

  const std::string units = reader->getValue("Unit - " + group.getName(), "MaxUnits");
  if (units.empty()) {
    printer.print("CTransLogic::getFbList:could not find %Fs in  read .ini file %Fs path?", "MaxUnits",
                  reader->getFileName().c_str());
    return false;
  }
  int value = 0;
  // Only the first number counts; any text after it is ignored.
  if (!NumberScanner(units).number(value)) {
    printer.print("CTransLogic::getFbList:error in ini file ((MaxUnits) expected 1 values)");
    return false;
  }
  // maxUnits changes only when the whole read succeeded.
  maxUnits = value;
  return true;
}
