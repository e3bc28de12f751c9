// INI file contents as IniFile reads them (the configuration file, the
// groups' INI files). No input may crash or read outside its buffers; what
// was read is written as text and read again to the same sections, keys and
// values (sections without keys are not written); every value converts to a
// number; a group's logical items and function-block list are translated
// from it.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/ini_file.h"
#include "items/qk_point.h"
#include "items/trans_logic.h"

namespace {

// The sections that hold keys, as one text.
std::string dump(IniFile& ini) {
  std::string text;
  for (int s = 0; s < ini.sectionCount(); ++s) {
    const std::string name = ini.sectionName(s);
    const int keys = ini.keyCount(name);
    if (keys < 0) abort();
    if (keys == 0) continue;
    text += '\0' + name + '\1';
    for (int k = 0; k < keys; ++k) {
      const std::string key = ini.keyName(name, k);
      if (key.find('=') != std::string::npos) abort();
      const std::string value = ini.getValue(name, key);
      if (ini.hasError() || value.find('\n') != std::string::npos) abort();
      (void)ini.getValueInt(name, key);
      text += key + '\2' + value + '\3';
    }
  }
  return text;
}

// A group named after the first section, with the fuzzed INI file.
class Group : public TransLogicGroup {
 public:
  Group(IniFile& ini, std::string name) : ini(ini), name(std::move(name)) {}
  const std::string& getName() const override { return name; }
  IniFile* getIniReader() override { return &ini; }
  DebugPrinter& printer() override { return silent; }

 private:
  IniFile& ini;
  std::string name;
  DebugPrinter silent;  // no controller: lines are dropped
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniFile ini;
  ini.readText(text);
  const std::string content = dump(ini);

  IniFile again;
  again.readText(ini.toText());
  if (dump(again) != content) abort();

  // Section "ItemList - X" / "FbList - X" names the group X.
  for (int s = 0; s < ini.sectionCount(); ++s) {
    const std::string section = ini.sectionName(s);
    const std::size_t dash = section.find(" - ");
    if (dash == std::string::npos) continue;
    const std::string groupName = section.substr(dash + 3);
    Group group(ini, groupName);
    CTransLogic logic;
    logic.getFbList(group);
    for (const FbEntry& entry : logic.getFbEntries())
      if (entry.fbName.size() > CTransLogic::kMaxFbNameLength) abort();
    for (int k = 0; k < ini.keyCount(section) && k < 16; ++k) {
      const std::string key = ini.keyName(section, k);
      if (key.compare(0, groupName.size() + 1, groupName + "!") != 0) continue;
      CQKPoint item;
      const std::string value = logic.getPhyName(group, item, key.substr(groupName.size() + 1));
      if (!value.empty() && !item.testFlag(CQKPoint::itemLogical)) abort();
    }
  }
  return 0;
}
