#include "base/text_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TextFileStatus statusOfOpenError(int error) {
  return error == ENOENT || error == ENOTDIR ? TextFileStatus::missing : TextFileStatus::unreadable;
}

}  // namespace

TextFileStatus readTextFile(const std::string& path, std::string& content) {
  content.clear();
  // Only regular files are opened: opening a device can have effects of its
  // own (a new pseudo-terminal, a rewound tape) or block. The check is
  // repeated on the opened file, which may have been replaced meanwhile.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return statusOfOpenError(errno);
  if (!S_ISREG(info.st_mode)) return TextFileStatus::notRegular;
  // O_NONBLOCK: should a FIFO have taken the file's place, the open does
  // not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return statusOfOpenError(errno);
  TextFileStatus status = TextFileStatus::ok;
  if (::fstat(fd, &info) != 0) {
    status = TextFileStatus::unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    status = TextFileStatus::notRegular;
  } else if (info.st_size > static_cast<off_t>(kMaxTextFileSize)) {
    status = TextFileStatus::tooLarge;
  }
  char buffer[65536];
  while (status == TextFileStatus::ok) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      status = TextFileStatus::unreadable;
    } else if (content.size() + static_cast<std::size_t>(count) > kMaxTextFileSize) {
      status = TextFileStatus::tooLarge;  // it grew while it was read
    } else {
      content.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(fd);
  if (status != TextFileStatus::ok) content.clear();
  return status;
}
