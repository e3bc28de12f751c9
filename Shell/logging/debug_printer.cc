/*
 * Builds log lines (a time stamp, the printer's name when it has one, then the formatted text,
 * shortened when too long) and hands each to the controller; while noDebugOutput is nonzero,
 * nothing is formatted.
 */
#include "logging/debug_printer.h"

#include <cstdarg>
#include <cstdio>

std::string printerTimeStamp(const LogTime& time) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d-%02d:%02d:%02d.%03d ", time.year, time.month, time.day, time.hour,
                time.minute, time.second, time.millisecond);
  return stamp;
}

void DebugPrinter::print(const char* format, ...) {
  if (noDebugOutput.load(std::memory_order_relaxed) != 0) return;
  va_list args;
  va_start(args, format);
  try {
    std::string text = vformatLogText(format, args);
    // Text longer than kPrintTextLength is cut to utf8CutLength's length and ends in "...".
    if (text.size() > kPrintTextLength) {
      text.resize(utf8CutLength(text, kPrintTextLength));
      text += "...";
    }
    std::string line = printerTimeStamp(currentLogTime());
    if (!name.empty()) line += name + ": ";
    line += text;
    // Without a controller the line is dropped.
    if (controller != nullptr) controller->logLine(std::move(line));
  } catch (...) {
    // A log line must never disturb the caller; the line is lost.
  }
  va_end(args);
}

bool DebugPrinter::setController(IController* newController) {
  controller = newController;
  return true;
}
