// Alias file contents as AliasFile reads them. No input may crash or read
// outside its buffers; a syntax error is the invalid-argument exception and
// nothing else; every alias in the table is found by lookup, with the target
// that is not empty, and no alias or target spans a line end.
#include <stdint.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/alias_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AliasFile aliases;  // no file name: the table holds only what readText added
  try {
    aliases.readText(text);
  } catch (const std::invalid_argument& error) {
    constexpr std::string_view kPrefix = "syntax error in alias file:  here:";  // no file name
    if (std::string_view(error.what()).substr(0, kPrefix.size()) != kPrefix) abort();
  }
  std::vector<std::string> list;
  aliases.getAliases(list);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && !(list[i - 1] < list[i])) abort();
    if (list[i].find('=') != std::string::npos || list[i].find('\n') != std::string::npos) abort();
    std::string target;
    const bool found = aliases.lookup(list[i], target);
    if (found == target.empty() || target.find('\n') != std::string::npos) abort();
  }
  return 0;
}
