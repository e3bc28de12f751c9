// The users who may open a session with a user name and password: a text
// file of lines "name:hash", where hash is a salted crypt(3) hash (yescrypt,
// "$y$...", by default; any scheme the system's libcrypt knows is read), as
// in /etc/shadow. The passwords themselves are never stored. Empty lines and
// lines that begin with "#" are skipped.
//
// Thread safety: load() before the server starts; check() afterwards from
// any thread (it only reads).
#ifndef LUMBRA_OPCUA_USER_FILE_H
#define LUMBRA_OPCUA_USER_FILE_H

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace opcua {

class UserFile {
 public:
  // Reads the users of `path`, replacing those read before. False, with the
  // reason in `error` (the file, or the number of the first bad line: no
  // ":", an empty name, a hash that is no crypt hash), when it cannot be
  // read; the users then stay as they were.
  bool load(const std::string& path, std::string* error);

  // True when `name` is a user and `password` matches the stored hash.
  bool check(std::string_view name, std::string_view password) const;
  bool empty() const { return users_.empty(); }

  // A new salted hash of `password`, for the line of a new user; empty when
  // the system cannot make a salt.
  static std::optional<std::string> hash(std::string_view password);

 private:
  std::map<std::string, std::string, std::less<>> users_;  // name -> hash
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_USER_FILE_H
