// A process locale whose decimal separator is a comma, for tests that must
// show that number texts do not follow the machine's settings.
#ifndef TESTS_SUPPORT_DECIMAL_COMMA_LOCALE_H
#define TESTS_SUPPORT_DECIMAL_COMMA_LOCALE_H

#include <clocale>
#include <cstring>

namespace lumbra::test {

// Sets such a locale when one is installed and returns its name; otherwise
// sets "C" and returns null (the tests then run under "C").
inline const char* useDecimalCommaLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      return name;
    }
  }
  std::setlocale(LC_ALL, "C");
  return nullptr;
}

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_DECIMAL_COMMA_LOCALE_H
