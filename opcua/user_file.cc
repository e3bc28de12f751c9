#include "opcua/user_file.h"

#include <crypt.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace opcua {

namespace {

// crypt_r's state is large (32 KiB): on the heap, one per call.
std::optional<std::string> cryptText(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* result = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // Failures give null or a text that begins with "*".
  if (result == nullptr || result[0] == '*') return std::nullopt;
  return std::string(result);
}

// Compares without stopping at the first difference.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

bool UserFile::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the user file " + path;
    return false;
  }
  std::map<std::string, std::string, std::less<>> users;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    const std::string hash = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    if (colon == std::string::npos || colon == 0 || hash.size() < 2 || hash[0] != '$') {
      *error = path + ", line " + std::to_string(number) + ": not \"name:hash\" with a crypt hash";
      return false;
    }
    users[line.substr(0, colon)] = hash;
  }
  users_ = std::move(users);
  return true;
}

bool UserFile::check(std::string_view name, std::string_view password) const {
  auto found = users_.find(name);
  if (found == users_.end()) return false;
  const std::optional<std::string> computed = cryptText(password, found->second);
  return computed && sameText(*computed, found->second);
}

std::optional<std::string> UserFile::hash(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null prefix chooses the system's preferred scheme; null entropy reads
  // the salt from the system's random source.
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) return std::nullopt;
  return cryptText(password, setting);
}

}  // namespace opcua
