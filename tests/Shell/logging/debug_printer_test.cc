// The logging path: printer lines (time stamp, name, cut of long texts),
// the switches, the plain log functions, the "%Fs" formatting, the log
// targets, and logging from several threads at once.
#include "logging/debug_printer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CollectingTarget;
using lumbra::test::ForwardingController;

// Every `logLine` call throws. The printer must swallow the exception and write nothing, and
// `saveConfiguration` still reports success.
class ThrowingController : public IController {
 public:
  bool saveConfiguration() override { return true; }
  void logLine(std::string) override { throw std::runtime_error("log view gone"); }
};

// `fixedTime` is read on every call to `fixedClock`. Tests set it before printing so each stamp is
// predictable. The fixture constructor resets it, so one test's times never carry into the next.
LogTime fixedTime;
LogTime fixedClock() { return fixedTime; }

class LogTest : public ::testing::Test {
 protected:
  // The fixed clock and `target_` are installed before any test body runs. The destructor undoes
  // both, with `nullptr` restoring the system clock, and it zeroes the three switches so every
  // test starts with debug output on and no raised levels.
  LogTest() {
    fixedTime = LogTime{2014, 3, 7, 9, 5, 1, 42};
    setLogClock(fixedClock);
    CShellApp::addLogTarget(&target_);
  }
  ~LogTest() override {
    CShellApp::removeLogTarget(&target_);
    setLogClock(nullptr);
    noDebugOutput = 0;
    debugEnabled = 0;
    messageDebugLevel = 0;
  }

  // Lines printed through `controller_` arrive in `target_`, as do those of `CShellApp::log` and
  // `logText`, so one collector sees all three paths in order.
  CollectingTarget target_;
  ForwardingController controller_;
};

// The stamp is zero-padded to year-month-day-hour:minute:second.millisecond, so 7 ms prints as
// "007". An empty name drops the "name: " part entirely, leaving the stamp, one space and the
// text.
TEST_F(LogTest, PrinterLineHasTimeStampAndName) {
  const struct {
    LogTime time;
    const char* name;
    const char* expected;
  } cases[] = {
      {{2014, 3, 7, 9, 5, 1, 42}, "GROUP1", "2014-03-07-09:05:01.042 GROUP1: value 17 of mr13"},
      {{2014, 3, 7, 9, 5, 1, 42}, "", "2014-03-07-09:05:01.042 value 17 of mr13"},
      {{2014, 12, 31, 23, 59, 59, 7}, "T", "2014-12-31-23:59:59.007 T: value 17 of mr13"},
      {{2015, 1, 2, 0, 0, 0, 0}, "T", "2015-01-02-00:00:00.000 T: value 17 of mr13"},
      {{2015, 1, 2, 3, 4, 5, 999}, "T", "2015-01-02-03:04:05.999 T: value 17 of mr13"},
  };
  for (const auto& c : cases) {
    // The time is changed before each printer is built, and each line takes the time current at
    // `print`.
    fixedTime = c.time;
    DebugPrinter printer(c.name, &controller_);
    printer.print("value %d of %Fs", 17, "mr13");
  }
  const std::vector<std::string> lines = target_.lines();
  // Asserting the count first keeps the indexed comparison below inside the vector.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected);
}

TEST_F(LogTest, PrinterLineWithSystemClockHasTheStampShape) {
  // With the system clock, the stamp's value is unknown, so only its shape is matched.
  setLogClock(nullptr);
  DebugPrinter("GROUP1", &controller_).print("hello");
  ASSERT_EQ(target_.lines().size(), 1u);
  const std::regex shape(R"([0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} GROUP1: hello)");
  EXPECT_TRUE(std::regex_match(target_.lines()[0], shape)) << target_.lines()[0];
}

// UTF-8 texts: the cut never splits a character; one that would straddle
// the limit is left out whole, so fewer than 1995 bytes may stay.
TEST_F(LogTest, LongPrinterTextIsCutAfter1995Characters) {
  const std::string e = "\xC3\xA9";              // e acute, 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // euro sign, 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
  const auto x = [](std::size_t n) { return std::string(n, 'x'); };
  // The limit is 1995 bytes. Given `x(1994) + e + "y"`, the é would take bytes 1995 and 1996, so
  // it goes and 1994 bytes plus "..." stay. Given `x(1993) + e + "y"`, the é ends on byte 1995 and
  // stays. Any text longer than the limit gets "...".
  const struct {
    std::string text;
    std::string expectedText;
  } cases[] = {
      {x(1995), x(1995)},
      {x(1996), x(1995) + "..."},
      {x(2000), x(1995) + "..."},
      {x(5000), x(1995) + "..."},
      {x(1993) + e, x(1993) + e},                 // 1995 bytes: whole
      {x(1993) + e + "y", x(1993) + e + "..."},   // ends on the limit
      {x(1994) + e + "y", x(1994) + "..."},       // across the limit
      {x(1993) + euro, x(1993) + "..."},          // last byte beyond
      {x(1994) + euro, x(1994) + "..."},          // first byte inside
      {x(1992) + euro + "y", x(1992) + euro + "..."},
      {x(1992) + face, x(1992) + "..."},
      {x(1993) + face, x(1993) + "..."},
      {x(1994) + face, x(1994) + "..."},
      {x(1991) + face + "y", x(1991) + face + "..."},
      {x(1994) + "\xA9\xA9y", x(1994) + "\xA9..."},  // stray bytes count one by one
  };
  // The empty name leaves each line as the stamp, one space and the cut text.
  DebugPrinter printer("", &controller_);
  // Passing the text through "%s" keeps any bytes in it from being read as conversions.
  for (const auto& c : cases) printer.print("%s", c.text.c_str());
  const std::vector<std::string> lines = target_.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], "2014-03-07-09:05:01.042 " + cases[i].expectedText);
  }
}

// Only `noDebugOutput` is tested as a filter. `CShellApp::log` and `logText` pass while it is set.
TEST_F(LogTest, NoDebugOutputDropsPrinterLinesOnly) {
  DebugPrinter printer("GROUP1", &controller_);
  noDebugOutput = 1;
  printer.print("dropped");
  CShellApp::log("Lumbra OPC Server started");
  logText("plain %d", 1);
  // Raising `debugEnabled` and `messageDebugLevel` does not override `noDebugOutput`: the next
  // printer line is still dropped.
  debugEnabled = 1;
  messageDebugLevel = 4;
  printer.print("dropped too");
  noDebugOutput = 0;
  printer.print("kept");
  EXPECT_EQ(target_.lines(), (std::vector<std::string>{"Lumbra: : Lumbra OPC Server started", "plain 1",
                                                       "2014-03-07-09:05:01.042 GROUP1: kept"}));
}

// `setController` reports success for `nullptr`, a failing controller and a working one alike.
// With no controller the line is dropped. With a throwing one `print` neither throws nor writes.
TEST_F(LogTest, PrinterWithoutControllerOrWithFailingControllerWritesNothing) {
  DebugPrinter printer("GROUP1", &controller_);
  EXPECT_TRUE(printer.setController(nullptr));
  printer.print("no controller");
  ThrowingController failing;
  EXPECT_TRUE(printer.setController(&failing));
  EXPECT_NO_THROW(printer.print("controller throws"));
  EXPECT_TRUE(printer.setController(&controller_));
  printer.print("back");
  EXPECT_EQ(target_.lines(), std::vector<std::string>{"2014-03-07-09:05:01.042 GROUP1: back"});
}

// In `formatLogText`, "%Fs" takes a text with the same flags, width and precision as "%s". For
// example, "%.2Fs" cuts "abc" to "ab" and "%-5Fs" pads "ab" on the right to five characters. A
// null format gives an empty string.
TEST(LogFormat, TextConversionsAndPercentSigns) {
  EXPECT_EQ(formatLogText("%Fs", "abc"), "abc");
  EXPECT_EQ(formatLogText("name: %Fs time:%ld sn:<%ld> ", "md13", 250L, 7L), "name: md13 time:250 sn:<7> ");
  EXPECT_EQ(formatLogText("[%-5Fs][%5Fs][%.2Fs]", "ab", "ab", "abc"), "[ab   ][   ab][ab]");
  // "%%Fs" is a literal percent sign followed by "Fs", so only the last "%Fs" consumes "x".
  EXPECT_EQ(formatLogText("100%% %%Fs %Fs", "x"), "100% %Fs x");
  EXPECT_EQ(formatLogText("%d%%%Fs", 5, "y"), "5%y");
  EXPECT_EQ(formatLogText(nullptr), "");
}

// Each of the three paths reads "%Fs" as a text and adds its own prefix (a
// time stamp and name, "Lumbra: : ", nothing).
TEST_F(LogTest, EachLogPathReadsFsAsTextAndAddsItsPrefix) {
  DebugPrinter printer("P", &controller_);
  printer.print("%Fs=%d", "a", 1);
  CShellApp::log("Log file path is: %Fs", "/opt/lumbra/LOG");
  logText("plain %Fs", "m r d 00 0a ");
  EXPECT_EQ(target_.lines(),
            (std::vector<std::string>{"2014-03-07-09:05:01.042 P: a=1", "Lumbra: : Log file path is: /opt/lumbra/LOG",
                                      "plain m r d 00 0a "}));
}

// As printer lines, the plain lines are cut at a UTF-8 character boundary,
// never beyond their 1023 bytes.
TEST_F(LogTest, LongPlainTextsAreCutToTheirBuffer) {
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
  const auto z = [](std::size_t n) { return std::string(n, 'z'); };
  // With `z(1021) + euro`, the euro sign would need bytes 1022 to 1024, so it goes whole. With
  // `z(1020) + euro`, it ends on byte 1023 and stays.
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {z(5000), z(1023)},
      {z(1023), z(1023)},
      {z(1020) + euro, z(1020) + euro},
      {z(1020) + euro + "y", z(1020) + euro},
      {z(1021) + euro, z(1021)},
      {z(1022) + euro, z(1022)},
      {z(1020) + face, z(1020)},
      {z(1019) + face + "y", z(1019) + face},
  };
  // Each case yields two adjacent lines, one per path, which the checks below read as pairs at `2
  // * i` and `2 * i + 1`.
  for (const auto& c : cases) {
    CShellApp::log("%Fs", c.text.c_str());
    logText("%s", c.text.c_str());
  }
  const std::vector<std::string> lines = target_.lines();
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[2 * i], "Lumbra: : " + cases[i].kept);
    EXPECT_EQ(lines[2 * i + 1], cases[i].kept);
  }
}

// Adding the same target twice registers it once: one removal stops it, and it saw "both" only
// once.
TEST_F(LogTest, TargetsReceiveLinesUntilRemovedAndStandardErrorWithoutTargets) {
  CollectingTarget second;
  CShellApp::addLogTarget(&second);
  CShellApp::addLogTarget(&second);  // no second copy of each line
  CShellApp::logLine("both");
  CShellApp::removeLogTarget(&second);
  CShellApp::logLine("first only");
  EXPECT_EQ(target_.lines(), (std::vector<std::string>{"both", "first only"}));
  EXPECT_EQ(second.lines(), std::vector<std::string>{"both"});

  // Once no target is left, `logText` writes its line with a newline to standard error. The
  // fixture's destructor later removes `target_` a second time.
  CShellApp::removeLogTarget(&target_);
  ::testing::internal::CaptureStderr();
  logText("to standard error %d", 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to standard error 2\n");
  EXPECT_EQ(target_.lines().size(), 2u);
}

// Printers, logText and CShellApp::log on several threads while the switches
// change and a target comes and goes: every line arrives whole and once.
TEST_F(LogTest, ConcurrentLoggingDeliversWholeLines) {
  // 4 threads, each sending 100 lines down each of 3 paths, give the 1200 lines counted below.
  constexpr int kThreads = 4;
  constexpr int kLinesPerKind = 100;
  std::atomic<bool> stop{false};
  // Odd rounds enable debug and attach `passing`, and even rounds detach it. Bit 1 of the round
  // switches `messageDebugLevel` between 4 and 0.
  std::thread toggler([&] {
    CollectingTarget passing;
    for (int i = 0; !stop.load(); ++i) {
      debugEnabled = i & 1;
      messageDebugLevel = (i & 2) != 0 ? 4 : 0;
      if ((i & 1) != 0) {
        CShellApp::addLogTarget(&passing);
      } else {
        CShellApp::removeLogTarget(&passing);
      }
      std::this_thread::yield();
    }
    // `passing` is detached before it goes out of scope, so no target is left pointing at a
    // destroyed object.
    CShellApp::removeLogTarget(&passing);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop variable changes before the thread reads it.
    workers.emplace_back([&, t] {
      DebugPrinter printer("T" + std::to_string(t), &controller_);
      for (int i = 0; i < kLinesPerKind; ++i) {
        // The switches never drop printer lines, so every print arrives whichever way they stand.
        // "v" or "q" only records what the worker saw.
        const bool verbose = debugEnabled.load(std::memory_order_relaxed) != 0 ||
                             messageDebugLevel.load(std::memory_order_relaxed) > 2;
        printer.print("print %d %d %Fs", t, i, verbose ? "v" : "q");
        logText("text %d %d", t, i);
        CShellApp::log("log %d %d", t, i);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // `stop` is set only after all workers have joined, so the toggling overlaps the whole run.
  stop = true;
  toggler.join();

  const std::vector<std::string> lines = target_.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerKind * 3));
  // Each line must match one whole form, so a fragment or two lines run together fails the check.
  const std::regex whole(R"((2014-03-07-09:05:01\.042 T\d: print \d \d+ [vq])|(text \d \d+)|(Lumbra: : log \d \d+))");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
