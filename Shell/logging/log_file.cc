#include "logging/log_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Local midnight of the day `days` after the day of `moment`. mktime works
// out the calendar (month ends, leap years) and the daylight saving time of
// that day.
std::time_t localMidnight(std::time_t moment, int days) {
  tm local{};
  localtime_r(&moment, &local);
  local.tm_mday += days;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

std::string dayText(std::time_t moment) {
  tm local{};
  localtime_r(&moment, &local);
  char text[16];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d", &local);
  return std::string(text, length);
}

// The date of a log file of `basePath`: the eight digits of a path that is
// exactly `basePath` + eight digits + ".log" (<home>/LOG20140307.log). Any
// other name ("LOG-keep-this.log", "LOG 2.log", "LOG20140307.log.bak") is no
// log file of the server, whatever it begins or ends with, and has none.
std::optional<std::string> logFileDate(const std::string& path, const std::string& basePath) {
  static constexpr std::string_view kExtension = ".log";
  static constexpr std::size_t kDateLength = 8;
  if (path.size() != basePath.size() + kDateLength + kExtension.size()) return std::nullopt;
  if (path.compare(0, basePath.size(), basePath) != 0) return std::nullopt;
  if (path.compare(basePath.size() + kDateLength, kExtension.size(), kExtension) != 0) return std::nullopt;
  std::string date = path.substr(basePath.size(), kDateLength);
  for (const char c : date) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return date;
}

}  // namespace

LogFile::LogFile(std::string base, Clock clockGiven)
    : basePath(std::move(base)), clock(clockGiven ? std::move(clockGiven) : Clock(&std::chrono::system_clock::now)) {
  open();
}

LogFile::~LogFile() {
  std::lock_guard<std::mutex> hold(mutex);
  closeStream();
}

bool LogFile::open() {
  std::lock_guard<std::mutex> hold(mutex);
  return openLocked(std::chrono::system_clock::to_time_t(clock()));
}

bool LogFile::openLocked(std::time_t now) {
  dayStart = localMidnight(now, 0);
  nextDayStart = localMidnight(now, 1);
  dateText = dayText(dayStart);
  filePath = basePath + dateText + ".log";
  closeStream();
  const bool kept = daysToKeep > 0 ? retentionPass() : true;
  stream = std::fopen(filePath.c_str(), "ae");
  return kept;
}

void LogFile::closeStream() {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
}

bool LogFile::retentionPass() {
  const std::size_t slash = filePath.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : filePath.substr(0, slash + 1);
  if (directory.empty()) {
    lastError = "could not open log directory ";
    return false;
  }
  // Files dated before the cut-off go: with 5 days to keep on 7 March, the
  // files of 2 March and later stay. Dates compare as text.
  const std::string cutOff = dayText(localMidnight(dayStart, -daysToKeep));
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    lastError = "could not open log directory " + directory;
    return false;
  }
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string path = directory + entry->d_name;
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) paths.push_back(path);
  }
  ::closedir(listing);

  bool passed = true;
  for (const std::string& path : paths) {
    const std::optional<std::string> date = logFileDate(path, basePath);
    if (!date || *date >= cutOff) continue;
    if (::unlink(path.c_str()) != 0) {
      lastError = "could not destroy log file " + path;
      passed = false;
    }
  }
  return passed;
}

bool LogFile::write(const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex);
  const std::time_t now = std::chrono::system_clock::to_time_t(clock());
  if (now >= nextDayStart || now < dayStart) openLocked(now);
  if (stream == nullptr) return false;
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
                       std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
  if (!written) std::clearerr(stream);
  return written;
}

void LogFile::setDaysToKeep(int n) {
  if (n < 0) return;
  std::lock_guard<std::mutex> hold(mutex);
  daysToKeep = n;
  openLocked(std::chrono::system_clock::to_time_t(clock()));
}

int LogFile::getDaysToKeep() const {
  std::lock_guard<std::mutex> hold(mutex);
  return daysToKeep;
}

std::string LogFile::getFilePath() const {
  std::lock_guard<std::mutex> hold(mutex);
  return filePath;
}

std::string LogFile::getLastError() const {
  std::lock_guard<std::mutex> hold(mutex);
  return lastError;
}
