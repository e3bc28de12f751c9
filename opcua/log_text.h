// Log lines that clients cannot abuse: a text a client chose (a user name,
// a session name, an item name) made safe for one log line, and a limit on
// lines that clients can make the server repeat.
//
// Thread safety: loggableText may run on any thread. A LogLineLimit is not
// shared by itself: its owner's lock (or thread) guards it.
#ifndef LUMBRA_OPCUA_LOG_TEXT_H
#define LUMBRA_OPCUA_LOG_TEXT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace opcua {

// The characters of a client's text that a log line keeps.
inline constexpr std::size_t kLogTextLength = 64;

// `text` as one log line may show it: every character that could break or
// disguise the line shows as an escape ("\n", "\r", "\t", "\\" for a
// backslash, "\x1b" for other control bytes and bytes that are no part of
// valid UTF-8, "\u0085" for the C1 controls). A text of more than
// `maxLength` characters keeps its first `maxLength` (an escape counts as
// the one character it stands for) followed by "...(N bytes)" with the
// text's full length. The result never contains a control byte.
std::string loggableText(std::string_view text, std::size_t maxLength = kLogTextLength);

// Lets the first lines of a kind through and counts the rest: of the lines
// of one kind (a refusal's name, "ActivateSession") within `interval` from
// the first of them, `linesPerInterval` reach the log; the others are left
// out and counted, and once the interval is over one line
//   kind + ": N more like this in the last <interval>"
// tells how many. The clock is the caller's: every call takes the time.
class LogLineLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;

  LogLineLimit(std::uint32_t linesPerInterval, Clock::duration interval)
      : linesPerInterval_(linesPerInterval), interval_(interval) {}

  // Hands `line` (of `kind`) to `sink` unless its kind used up its lines of
  // the interval; when the kind's last interval is over and had lines left
  // out, their count line goes to `sink` first.
  void log(const std::string& kind, const std::string& line, Clock::time_point now, const Sink& sink);
  // Hands `sink` the count line of every kind whose interval is over by
  // `now` and had lines left out, and forgets those kinds: call it
  // regularly, so that a burst that stopped is still reported.
  void flush(Clock::time_point now, const Sink& sink);

 private:
  struct Burst {
    Clock::time_point started;
    std::uint32_t logged = 0;
    std::uint64_t leftOut = 0;
  };
  std::string countLine(const std::string& kind, const Burst& burst) const;

  std::uint32_t linesPerInterval_;
  Clock::duration interval_;
  std::map<std::string, Burst> bursts_;  // one per kind the code names: bounded
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_LOG_TEXT_H
