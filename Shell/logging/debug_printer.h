// The log printer: objects that log derive from `DebugPrinter`, which turns a
// printf-style text into a time-stamped line with the printer's name and
// hands it to an `IController` (the server callback), which passes it on to
// the application's log (`CShellApp::logLine`, logging/log.h).
//
// Thread safety: `print` may run on any thread. `controller` and `name` are
// plain members: they are set before the printer is shared, or under the lock
// that guards the object the printer belongs to (the tree lock for branches),
// which the printing threads hold as well.
#ifndef LUMBRA_SHELL_LOGGING_DEBUG_PRINTER_H
#define LUMBRA_SHELL_LOGGING_DEBUG_PRINTER_H

#include <cstddef>
#include <string>
#include <utility>

#include "logging/log.h"

// Receives finished log lines and saves the configuration; implemented by
// the server callback.
class IController {
 public:
  // Writes the configuration file; false when that failed.
  virtual bool saveConfiguration() = 0;
  // Receives one finished log line (without line feed).
  virtual void logLine(std::string text) = 0;
  virtual ~IController() = default;
};

class DebugPrinter {
 public:
  // The longest formatted text (in bytes of UTF-8) a printer line keeps
  // whole; a longer one keeps its first utf8CutLength(text, kPrintTextLength)
  // bytes (no character split) followed by "...".
  static constexpr std::size_t kPrintTextLength = 1995;

  explicit DebugPrinter(std::string name = {}, IController* controller = nullptr)
      : controller(controller), name(std::move(name)) {}
  virtual ~DebugPrinter() = default;

  // Formats the arguments by the printf rules ("%Fs" is a text, like "%s"),
  // cuts a text longer than kPrintTextLength bytes at the last character
  // boundary within that length and adds "...", and hands the line
  //   "YYYY-MM-DD-HH:MM:SS.mmm " + (name + ": " when name is not empty) + text
  // (local time from currentLogTime(); the year unpadded, the rest with
  // leading zeros) to the controller's logLine. Does nothing when
  // `noDebugOutput` is set or no controller is set. Never throws: an exception
  // on the way (also from the controller) is caught and the line dropped.
  virtual void print(const char* format, ...);

  // Stores `controller` (not owned; null drops every later line) and returns
  // true.
  virtual bool setController(IController* controller);

 protected:
  IController* controller;  // receives the lines; not owned; null: lines are dropped
  std::string name;         // put in front of every line; may be empty
};

// The time stamp of a printer line for `time`, with its trailing blank:
// "2014-03-07-09:05:01.042 ".
std::string printerTimeStamp(const LogTime& time);

#endif  // LUMBRA_SHELL_LOGGING_DEBUG_PRINTER_H
