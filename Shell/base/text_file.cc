#include "base/text_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

TextFileStatus readTextFile(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? TextFileStatus::missing : TextFileStatus::unreadable;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      content.clear();
      return TextFileStatus::unreadable;
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return TextFileStatus::ok;
}
