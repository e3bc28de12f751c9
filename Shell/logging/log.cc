#include "logging/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

std::atomic<int> noDebugOutput{0};
std::atomic<int> debugEnabled{0};
std::atomic<int> messageDebugLevel{0};

namespace {

// Copies `format`, turning every conversion written with "Fs" as its type
// ("%Fs", "%-8Fs", "%.3Fs") into the same conversion with "s". "%%" is copied
// as it stands, so the text after it is never taken for a conversion.
std::string withTextConversions(const char* format) {
  std::string out;
  out.reserve(std::char_traits<char>::length(format));
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += "%%";
      p += 2;
      continue;
    }
    out += *p++;
    // Flags, width and precision may stand between "%" and the type.
    while (*p != '\0' && std::char_traits<char>::find("-+ #0'", 6, *p) != nullptr) out += *p++;
    while ((*p >= '0' && *p <= '9') || *p == '*') out += *p++;
    if (*p == '.') {
      out += *p++;
      while ((*p >= '0' && *p <= '9') || *p == '*') out += *p++;
    }
    if (p[0] == 'F' && p[1] == 's') {
      out += 's';
      p += 2;
    }
  }
  return out;
}

LogTime systemLogTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  LogTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return t;
}

std::atomic<LogClock> logClock{nullptr};

// The log's shared state. Made once and never destroyed, so that lines
// logged by destructors of other static objects at exit still find it.
struct AppLog {
  std::recursive_mutex lock;
  std::vector<LogTarget*> targets;  // guarded by lock
};

AppLog& appLog() {
  static AppLog* const log = new AppLog;
  return *log;
}

// `logText`'s own lock.
std::mutex logTextLock;

}  // namespace

std::size_t utf8CutLength(std::string_view text, std::size_t maxLength) {
  if (text.size() <= maxLength) return text.size();
  auto continuation = [&text](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (!continuation(maxLength)) return maxLength;
  // The byte after the cut continues a sequence: find where that sequence
  // starts (at most three bytes back) and leave it out when its lead byte
  // says it reaches beyond the cut.
  for (std::size_t start = maxLength; start > 0 && maxLength - start < 3;) {
    --start;
    if (continuation(start)) continue;
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    std::size_t length = 1;  // ASCII, or a byte that begins no sequence
    if (lead >= 0xC0 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF7) length = 4;
    return start + length > maxLength ? start : maxLength;
  }
  return maxLength;
}

std::string vformatLogText(const char* format, va_list args, std::size_t maxLength) {
  if (format == nullptr) return {};
  const std::string rewritten = withTextConversions(format);
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, rewritten.c_str(), measure);
  va_end(measure);
  if (needed < 0) return {};
  const std::size_t full = static_cast<std::size_t>(needed);
  // One byte beyond the limit is kept for the cut: it tells whether the
  // limit falls inside a character.
  const std::size_t length = full > maxLength ? maxLength + 1 : full;
  // vsnprintf writes at most length bytes and a terminating zero, which the
  // extra byte of the buffer takes.
  std::vector<char> buffer(length + 1);
  std::vsnprintf(buffer.data(), buffer.size(), rewritten.c_str(), args);
  std::string text(buffer.data(), length);
  if (full > maxLength) text.resize(utf8CutLength(text, maxLength));
  return text;
}

std::string formatLogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatLogText(format, args);
  va_end(args);
  return text;
}

LogTarget& standardErrorLogTarget() {
  struct StandardError : LogTarget {
    void writeLine(const std::string& text) override {
      const std::string line = text + '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  };
  // Never destroyed: lines logged while the process exits still find it.
  static StandardError* const target = new StandardError;
  return *target;
}

LogTime currentLogTime() {
  const LogClock clock = logClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : systemLogTime();
}

void setLogClock(LogClock clock) { logClock.store(clock, std::memory_order_release); }

void CShellApp::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformatLogText(format, args, kLogBufferTextLength);
  va_end(args);
  logLine("Lumbra: " + std::string(": ") + text);
}

void CShellApp::logLine(const std::string& text) {
  AppLog& log = appLog();
  std::lock_guard<std::recursive_mutex> hold(log.lock);
  if (log.targets.empty()) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  // By index: a target that detaches itself or another one from inside
  // writeLine (the lock is re-entrant) must not invalidate the walk.
  for (std::size_t i = 0; i < log.targets.size(); ++i) log.targets[i]->writeLine(text);
}

void CShellApp::logConsoleLine(const std::string& text) {
  AppLog& log = appLog();
  std::lock_guard<std::recursive_mutex> hold(log.lock);
  const bool echoed = log.targets.empty() || std::find(log.targets.begin(), log.targets.end(),
                                                       &standardErrorLogTarget()) != log.targets.end();
  logLine(text);
  if (!echoed) standardErrorLogTarget().writeLine(text);
}

void CShellApp::addLogTarget(LogTarget* target) {
  if (target == nullptr) return;
  AppLog& log = appLog();
  std::lock_guard<std::recursive_mutex> hold(log.lock);
  if (std::find(log.targets.begin(), log.targets.end(), target) == log.targets.end()) log.targets.push_back(target);
}

void CShellApp::removeLogTarget(LogTarget* target) {
  AppLog& log = appLog();
  std::lock_guard<std::recursive_mutex> hold(log.lock);
  log.targets.erase(std::remove(log.targets.begin(), log.targets.end(), target), log.targets.end());
}

void logText(const char* format, ...) {
  std::lock_guard<std::mutex> hold(logTextLock);
  va_list args;
  va_start(args, format);
  const std::string text = vformatLogText(format, args, kLogBufferTextLength);
  va_end(args);
  CShellApp::logLine(text);
}
