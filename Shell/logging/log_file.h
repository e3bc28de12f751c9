// LogFile: the server's daily log file. Every log line is appended to the
// file of the current local day, `basePath` + "%Y%m%d" + ".log" (the base
// path is the home directory followed by "/LOG", so the file of 7 March
// 2014 is <home>/LOG20140307.log), and flushed at once. The first line after
// local midnight opens the next day's file. Whenever a file is opened and
// a number of days to keep is set, the server's log files of the same base
// path (exactly `basePath` + eight digits + ".log") whose date lies more than
// that many days before today are deleted; every other file is left alone.
//
// Attached to the application's log (CShellApp::addLogTarget), it receives
// every line of the server.
//
// Failures never throw and never log (the log is what failed): a file that
// cannot be opened loses the lines written to it (write returns false), a
// retention failure is kept in lastError.
//
// Thread safety: every operation may be called from any thread; `mutex`
// guards all members after construction. It is the innermost lock of the
// server (taken under the application's log lock).
#ifndef LUMBRA_SHELL_LOGGING_LOG_FILE_H
#define LUMBRA_SHELL_LOGGING_LOG_FILE_H

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "logging/log.h"

class LogFile : public LogTarget {
 public:
  // Where the file takes the current time from; tests set their own.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Stores the base path ("<home>/LOG") and opens today's file (no file is
  // deleted: the days to keep start at 0). A null clock is the system's.
  explicit LogFile(std::string basePath, Clock clock = nullptr);
  // Closes the file.
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Switches to today's file (created when missing, appended to), first
  // running the retention pass when the days to keep are above 0. False
  // only when the retention pass failed (see lastError); a file that cannot
  // be opened shows in write.
  bool open();

  // Appends `line` and a line feed and flushes. When the current time is no
  // longer in the day of the open file (past its local midnight, or before
  // its start after the clock was set back) open() runs first. False when
  // the line could not be written (no file open, or the write or flush
  // failed).
  bool write(const std::string& line);

  // Ignored for n < 0; otherwise 0 keeps every file, and n > 0 keeps the
  // files of the last n days before today and today's; open() runs at once,
  // so old files go now.
  void setDaysToKeep(int n);
  int getDaysToKeep() const;

  // The base path, "<home>/LOG".
  const std::string& getBasePath() const { return basePath; }
  // The path of the current day's file.
  std::string getFilePath() const;
  // The last retention failure: "could not open log directory " and the
  // directory, or "could not destroy log file " and the path; empty when
  // none happened.
  std::string getLastError() const;

  // LogTarget: write(line).
  void writeLine(const std::string& line) override { write(line); }

 private:
  // REQUIRES: mutex held.
  bool openLocked(std::time_t now);
  bool retentionPass();
  void closeStream();

  // Constant after construction.
  const std::string basePath;
  const Clock clock;

  mutable std::mutex mutex;
  std::FILE* stream = nullptr;   // guarded by mutex; null when no file is open
  std::string dateText;          // guarded by mutex: "%Y%m%d" of the file's day
  std::string filePath;          // guarded by mutex
  int daysToKeep = 0;            // guarded by mutex
  std::time_t dayStart = 0;      // guarded by mutex: local midnight of the file's day
  std::time_t nextDayStart = 0;  // guarded by mutex: local midnight of the day after
  std::string lastError;         // guarded by mutex
};

#endif  // LUMBRA_SHELL_LOGGING_LOG_FILE_H
