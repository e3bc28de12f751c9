// The server's plain logging path: the printf-style formatter every log
// routine shares, the three process-wide logging switches, the plain log
// function `logText`, and the application's line sink `CShellApp::logLine`
// with its attachable targets (the daily log file, the log view).
//
// Format strings: "%Fs" stands for a text argument exactly like "%s" (flags,
// width and precision may stand between "%" and "Fs", as in "%-8Fs"); a
// literal "%%" is never the start of a conversion, so "%%Fs" stays the text
// "%Fs". Because of "%Fs" these functions carry no printf format attribute:
// the compiler cannot check their arguments, so callers pass exactly the
// types the format names.
//
// Thread safety: every function here may be called from any thread. Lines
// reach the targets one at a time, under the application's log lock, which
// is taken after every other lock of the server and holds nothing else.
#ifndef LUMBRA_SHELL_LOGGING_LOG_H
#define LUMBRA_SHELL_LOGGING_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// Formatting

// Lengths of log texts count bytes of UTF-8, the encoding of every log line.
// A text that is cut is cut between two characters, never inside one: a
// character whose bytes would straddle the limit is left out whole, so a cut
// text may keep up to three bytes fewer than the limit, and never more.

// The longest text that `CShellApp::log` and `logText` format: their buffers
// hold 1024 bytes with the terminating zero. A longer formatted text is cut
// to at most its first 1023 bytes, without a mark.
inline constexpr std::size_t kLogBufferTextLength = 1023;

// Where `text` may be cut so that at most `maxLength` bytes stay and no
// UTF-8 character is split: `maxLength`, or less when a multi-byte
// character straddles it. A text no longer than `maxLength` gives its own
// length. Bytes that are no part of a valid sequence count as characters of
// their own, so a text in another encoding is cut at `maxLength` or at most
// three bytes earlier.
std::size_t utf8CutLength(std::string_view text, std::size_t maxLength);

// Formats `args` by the printf rules, "%Fs" read as "%s". A result longer
// than `maxLength` bytes is cut to utf8CutLength(result, maxLength) bytes. A
// null format gives an empty text, and so does a conversion that the C
// library refuses (an encoding error).
std::string vformatLogText(const char* format, va_list args, std::size_t maxLength = std::string::npos);

// As vformatLogText, with the arguments in place and no length limit.
std::string formatLogText(const char* format, ...);

// ---------------------------------------------------------------------------
// Process-wide switches (set from the "Logging" menu)
//
// Plain integers in meaning; they are atomics so that the threads that read
// them while the window thread changes them do not race. Read them with
// relaxed loads (`debugEnabled.load(std::memory_order_relaxed)`): no other
// data is published through them, and a change takes effect with the next
// line.

// Not 0: `DebugPrinter::print` drops every line. Start value from the
// settings ("NoMessageDebug").
extern std::atomic<int> noDebugOutput;
// Not 0: callers write their debug lines. Start value 0.
extern std::atomic<int> debugEnabled;
// 0 or 4 from the menu; callers write telegram-level lines only when it is
// greater than 2. Start value 0.
extern std::atomic<int> messageDebugLevel;

// ---------------------------------------------------------------------------
// Log targets

// Something that receives every finished log line: the daily log file, the
// log view's line buffer. `writeLine` is called under the application's log
// lock (so never twice at the same time) with the line without line feed.
// It must not log itself (that would re-enter the log with `logText`'s lock
// possibly held) and must not throw.
class LogTarget {
 public:
  virtual ~LogTarget() = default;
  virtual void writeLine(const std::string& line) = 0;
};

// Writes each line and a line feed to standard error: the console echo of
// the headless server's log, attached beside the log file so that a service
// manager's journal shows the lines too.
LogTarget& standardErrorLogTarget();

// ---------------------------------------------------------------------------
// Local time of printer lines

// A moment as printer lines show it: local calendar time with milliseconds.
struct LogTime {
  int year = 0;         // four digits, e.g. 2014
  int month = 0;        // 1 to 12
  int day = 0;          // 1 to 31
  int hour = 0;         // 0 to 23
  int minute = 0;       // 0 to 59
  int second = 0;       // 0 to 60
  int millisecond = 0;  // 0 to 999
};

using LogClock = LogTime (*)();

// The current local time, from the clock set with `setLogClock` or, by
// default, from the system's real-time clock (seconds and milliseconds from
// one reading, so they always belong together).
LogTime currentLogTime();

// Replaces the clock of `currentLogTime` (tests fix the time with it); null
// restores the system clock. Safe to call while other threads log.
void setLogClock(LogClock clock);

// ---------------------------------------------------------------------------
// The application's log

// The logging part of the application object. Everything here is static: the
// log exists once per process, before and after the application object
// itself (start-up and exit log too).
class CShellApp {
 public:
  // Formats into a 1024-byte buffer (a longer text is cut to at most 1023
  // bytes at a character boundary), builds "Lumbra: " + ": " + the text and hands it to
  // `logLine`. No time stamp; not affected by `noDebugOutput`.
  static void log(const char* format, ...);

  // Hands `text` as one line to every attached target, in the order they
  // were attached, under the application's log lock (waits until it is
  // free). With no target attached the line and a line feed go to standard
  // error, so a headless server without log file still shows its output.
  static void logLine(const std::string& text);

  // As logLine, for a line the user must see even when no log target shows
  // it (a message box without a desktop): it also reaches standard error,
  // exactly once: through the console echo (standardErrorLogTarget) when
  // that is attached or no target is, else written there directly.
  static void logConsoleLine(const std::string& text);

  // Attaches `target` (not owned; attaching it twice has no further effect).
  static void addLogTarget(LogTarget* target);
  // Detaches `target`. When it returns, no call to the target is running or
  // will be made, so the caller may destroy the target.
  static void removeLogTarget(LogTarget* target);
};

// The server's plain log function: formats into a 1024-byte buffer (a longer
// text is cut to at most 1023 bytes at a character boundary) and hands the text unchanged to
// `CShellApp::logLine`. No time stamp, no prefix, not affected by any switch.
// Calls are serialised by a lock of their own (taken before the
// application's log lock).
void logText(const char* format, ...);

#endif  // LUMBRA_SHELL_LOGGING_LOG_H
