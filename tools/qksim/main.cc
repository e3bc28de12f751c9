// qksim: a simulated instrument line for trying the link driver by hand.
// See kUsage below.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when the line cannot be opened or
// served, 2 a usage error.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "reply_table.h"
#include "serial_line.h"
#include "serial_simulator.h"

namespace {

using namespace lumbra::qksim;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: qksim serial [--pty | --device PATH --baud N [--7bit]] --slave A[,B...]\n"
    "                    [--app-ids] [--sequence] [--echo | --table FILE]\n"
    "                    [--fault FAULT]... [--quiet]\n"
    "       qksim --help\n"
    "\n"
    "Simulates instruments on a serial line: the slave side of the link that\n"
    "qkdriver speaks. Each slave letter answers the driver's polls with EOT or\n"
    "with its oldest queued telegram, and acknowledges written frames (ACK when\n"
    "the block check is right, NAK when not). Letters without an instrument stay\n"
    "silent. One line is printed per exchange, e.g. \"A poll -> EOT\" or\n"
    "\"A write 3 bytes ACK\". SIGINT (Ctrl-C) or SIGTERM ends it.\n"
    "\n"
    "Line:\n"
    "  --pty             a new pseudo-terminal (the default). Its slave path is\n"
    "                    printed on the first line; give it to the driver as a\n"
    "                    COM port: QK_COM1=<path> qkdriver, then open \"COM1\".\n"
    "                    A pseudo-terminal carries bytes only (no parity, no\n"
    "                    7-bit characters, no baud timing).\n"
    "  --device PATH     a real serial device instead, e.g. /dev/ttyUSB0, opened\n"
    "                    exclusively with even parity and one stop bit\n"
    "  --baud N          its baud rate (required with --device)\n"
    "  --7bit            7 data bits instead of 8 (only with --device)\n"
    "\n"
    "Instruments:\n"
    "  --slave A[,B...]  slave letters A..Z, one instrument each (required)\n"
    "  --app-ids         telegram bodies start with an application id letter\n"
    "  --sequence        a sequence byte follows (first when no application ids)\n"
    "  --echo            answer every accepted telegram with the same body\n"
    "  --table FILE      answer from a table: request data -> reply data, where\n"
    "                    data is the body after the application id and sequence\n"
    "                    bytes, which the reply keeps; no entry, no reply.\n"
    "                    One entry per line, bytes as hex pairs or \"quoted text\":\n"
    "                        \"R\" 00 0D -> \"OK\" 12 34\n"
    "                    (# starts a comment line)\n"
    "                    Without --echo or --table telegrams are accepted and\n"
    "                    left unanswered.\n"
    "\n"
    "Faults (for every slave; --fault may be repeated):\n"
    "  silent            answer nothing at all\n"
    "  nak:N             answer the next N written frames with NAK\n"
    "  bad-bcc:N         send the next N telegram frames with a wrong block check\n"
    "  wrong-letter      send telegram frames with the next slave letter (Z: A)\n"
    "  garbage[:N]       answer the next N polls (default 1) with 55 55; the\n"
    "                    driver's NAK after it gets the real answer\n"
    "  answer:HH         answer written frames with the byte HH (hex) instead of\n"
    "                    ACK\n"
    "  oversized         queue one telegram of 300 bytes at the start\n"
    "\n"
    "Output:\n"
    "  --quiet           leave out the polls answered with EOT (a driver polls\n"
    "                    without pause, thousands of times a second)\n"
    "\n"
    "Exit status: 0 ended by SIGINT or SIGTERM, 1 the line cannot be opened or\n"
    "served, 2 usage error.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "qksim: %s\nTry 'qksim --help'.\n", message.c_str());
  return kExitUsage;
}

bool parseNumber(std::string_view text, int base, long max, long* out) {
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(copy.c_str(), &end, base);
  if (copy.empty() || errno != 0 || *end != '\0' || value < 0 || value > max) return false;
  *out = value;
  return true;
}

struct Options {
  bool pty = false;
  std::string device;
  long baud = 0;
  bool seven_bits = false;
  std::string slaves;
  bool app_ids = false;
  bool sequence = false;
  bool echo = false;
  std::string table_path;
  std::vector<std::string> faults;
  bool quiet = false;
};

// Applies one --fault value to `instrument`; false when it is not one.
bool applyFault(const std::string& fault, SerialInstrument* instrument) {
  std::string name = fault.substr(0, fault.find(':'));
  bool has_value = fault.find(':') != std::string::npos;
  std::string value = has_value ? fault.substr(fault.find(':') + 1) : "";
  long number = 0;
  if (fault == "silent") {
    instrument->setSilent(true);
  } else if (fault == "wrong-letter") {
    instrument->setWrongLetter(true);
  } else if (fault == "oversized") {
    instrument->queueOversizedTelegram();
  } else if (name == "garbage" && !has_value) {
    instrument->setGarbage(1);
  } else if (name == "garbage" && parseNumber(value, 10, 1000000, &number)) {
    instrument->setGarbage(static_cast<int>(number));
  } else if (name == "nak" && has_value && parseNumber(value, 10, 1000000, &number)) {
    instrument->setNakCount(static_cast<int>(number));
  } else if (name == "bad-bcc" && has_value && parseNumber(value, 10, 1000000, &number)) {
    instrument->setWrongBcc(static_cast<int>(number));
  } else if (name == "answer" && has_value && value.size() <= 4 &&
             parseNumber(value.rfind("0x", 0) == 0 ? value.substr(2) : value, 16, 255, &number)) {
    instrument->setAnswerWrittenWith(static_cast<uint8_t>(number));
  } else {
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc < 2) return usageError("missing the command 'serial'");
  if (std::strcmp(argv[1], "serial") != 0) {
    return usageError(std::string("unknown command '") + argv[1] + "'");
  }

  Options options;
  bool baud_given = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--pty") {
      options.pty = true;
    } else if (arg == "--device") {
      if (!value(&options.device) || options.device.empty()) return usageError("--device needs a path");
    } else if (arg == "--baud") {
      if (!value(&text) || !parseNumber(text, 10, 4000000, &options.baud) || options.baud == 0) {
        return usageError("--baud needs a positive number");
      }
      baud_given = true;
    } else if (arg == "--7bit") {
      options.seven_bits = true;
    } else if (arg == "--slave") {
      if (!value(&options.slaves)) return usageError("--slave needs letters, e.g. --slave A,B");
    } else if (arg == "--app-ids") {
      options.app_ids = true;
    } else if (arg == "--sequence") {
      options.sequence = true;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--table") {
      if (!value(&options.table_path)) return usageError("--table needs a file");
    } else if (arg == "--fault") {
      if (!value(&text)) return usageError("--fault needs a fault, e.g. --fault nak:3");
      options.faults.push_back(text);
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return usageError("unknown argument '" + arg + "'");
    }
  }

  if (options.pty && !options.device.empty()) return usageError("--pty and --device exclude each other");
  if (!options.device.empty() && !baud_given) return usageError("--device needs --baud");
  if (options.device.empty() && (baud_given || options.seven_bits)) {
    return usageError("--baud and --7bit belong to --device (a pseudo-terminal has no baud rate)");
  }
  if (options.echo && !options.table_path.empty()) return usageError("--echo and --table exclude each other");

  std::vector<char> letters;
  if (options.slaves.empty()) return usageError("--slave is required, e.g. --slave A");
  for (size_t at = 0; at <= options.slaves.size(); at += 2) {
    char letter = options.slaves[at];
    bool ends_well = at + 1 == options.slaves.size() || options.slaves[at + 1] == ',';
    if (letter < 'A' || letter > 'Z' || !ends_well || at + 2 == options.slaves.size()) {
      return usageError("--slave takes letters A..Z separated by commas, e.g. --slave A,B");
    }
    letters.push_back(letter);
    if (at + 1 == options.slaves.size()) break;
  }

  InstrumentConfig config;
  config.app_ids = options.app_ids;
  config.sequence = options.sequence;
  if (options.echo) config.layer = InstrumentConfig::Layer::kEcho;
  if (!options.table_path.empty()) {
    std::string error;
    auto table = loadReplyTable(options.table_path, &error);
    if (!table) return usageError(error);
    config.layer = InstrumentConfig::Layer::kTable;
    config.table = std::move(*table);
  }

  // Faults are checked on a spare instrument before any line is opened.
  SerialInstrument probe(config);
  for (const auto& fault : options.faults) {
    if (!applyFault(fault, &probe)) return usageError("unknown fault '" + fault + "'");
  }

  std::string error;
  std::unique_ptr<SerialLine> line =
      options.device.empty()
          ? SerialLine::openPseudoTerminal(&error)
          : SerialLine::openDevice(options.device, static_cast<unsigned>(options.baud),
                                   options.seven_bits, &error);
  if (!line) {
    std::fprintf(stderr, "qksim: %s\n", error.c_str());
    return kExitFailure;
  }
  const bool pseudo_terminal = line->isPseudoTerminal();
  SerialSimulator simulator(std::move(line));
  std::string slave_list;
  for (char letter : letters) {
    config.letter = letter;
    SerialInstrument* instrument = simulator.addInstrument(config);
    if (instrument == nullptr) return usageError(std::string("slave ") + letter + " given twice");
    for (const auto& fault : options.faults) applyFault(fault, instrument);
    slave_list += (slave_list.empty() ? "" : ",") + std::string(1, letter);
  }

  // SIGINT and SIGTERM are taken by sigwait() below; the line thread inherits
  // the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never reaches sigwait(): take both back to their default first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bool quiet = options.quiet;
  simulator.setExchangeListener([quiet](const std::string& text) {
    if (quiet && text.size() > 12 && text.compare(text.size() - 12, 12, " poll -> EOT") == 0) return;
    std::printf("%s\n", text.c_str());
  });
  if (!simulator.start(&error)) {
    std::fprintf(stderr, "qksim: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("%s\n", simulator.path().c_str());
  if (pseudo_terminal) {
    std::printf("Run the driver with this line as a COM port, e.g.: QK_COM1=%s qkdriver\n",
                simulator.path().c_str());
  } else {
    std::printf("%ld baud, %d data bits, even parity, one stop bit\n", options.baud,
                options.seven_bits ? 7 : 8);
  }
  std::printf("Slaves %s; Ctrl-C ends.\n", slave_list.c_str());

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  simulator.stop();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // One line per exchange, also when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run(argc, argv);
}
