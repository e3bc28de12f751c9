// qksim: simulated instruments for trying the link driver by hand, on a
// serial line or on the network. See kUsage below.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when the line cannot be opened or
// served or a socket cannot be bound, 2 a usage error.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "reply_table.h"
#include "serial_line.h"
#include "serial_simulator.h"
#include "telegram_instrument.h"
#include "udp_simulator.h"

namespace {

using namespace lumbra::qksim;

// Exit codes of main, as listed in the usage text.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Printed to stdout for --help or -h, both as the first argument and among the options of either
// command.
constexpr char kUsage[] =
    "Usage: qksim serial [--pty | --device PATH --baud N [--7bit]] --slave A[,B...]\n"
    "                    [--app-ids] [--sequence]\n"
    "                    [--echo | --table FILE | --model M[,M...] [INSTRUMENT]...]\n"
    "                    [--fault FAULT]... [--quiet]\n"
    "       qksim udp --address A.B.C.D [--port N | --app-id L]\n"
    "                 [--driver-address A.B.C.D]\n"
    "                 [--echo | --table FILE | --model M [INSTRUMENT]...]\n"
    "                 [--spontaneous-every MS --spontaneous BYTES...]\n"
    "                 [--resend-after MS] [--fault FAULT]... [--quiet]\n"
    "       qksim --help\n"
    "\n"
    "qksim serial\n"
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
    "                    Without --echo, --table or --model telegrams are\n"
    "                    accepted and left unanswered.\n"
    "  --model M[,M...]  answer as a simulated instrument of model M (a model\n"
    "                    text such as 4405, 4402, 6607, NVT900), one per slave\n"
    "                    in the order of --slave; a single model serves every\n"
    "                    slave. See \"Simulated instruments\" below. The server\n"
    "                    needs --app-ids --sequence.\n"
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
    "qksim udp\n"
    "\n"
    "Simulates an instrument on the network: the instrument side of the UDP link\n"
    "that qkdriver speaks. Its data port acknowledges every DATA datagram (a\n"
    "repeated TID is the same telegram: acknowledged again, answered once),\n"
    "sends the answers as replies with the request's TID, answers ALIVE and\n"
    "counts CLOSE. Spontaneous telegrams go from port 11100 + the last byte of\n"
    "its address to the driver's address at that port, where the driver\n"
    "acknowledges them. The first two lines give the data port and the\n"
    "spontaneous port; then one line per exchange, e.g.\n"
    "\"DATA TID=5 SEQ=3 6 bytes -> ACK, reply 6 bytes\". SIGINT (Ctrl-C) or\n"
    "SIGTERM ends it.\n"
    "\n"
    "Addresses:\n"
    "  --address A.B.C.D  the instrument's IPv4 address, an address of this\n"
    "                     computer, e.g. 127.0.0.7 (required). The driver opens\n"
    "                     the device \\\\A.B.C.D (application id B for\n"
    "                     spontaneous telegrams).\n"
    "  --port N           the UDP data port\n"
    "  --app-id L         the data port of application id L (A..Z):\n"
    "                     11000 + 2 x (L - A); the default is B, port 11002\n"
    "  --driver-address A.B.C.D\n"
    "                     where spontaneous telegrams go; by default the\n"
    "                     source address of the driver's datagrams (none are\n"
    "                     sent before the first one)\n"
    "\n"
    "Instrument:\n"
    "  --echo             answer every DATA telegram with the same data\n"
    "  --table FILE       answer from a table as above (the whole data is the\n"
    "                     request); without --echo, --table or --model\n"
    "                     telegrams are acknowledged and left unanswered\n"
    "  --model M          answer as a simulated instrument of model M, see\n"
    "                     \"Simulated instruments\" below\n"
    "  --spontaneous-every MS\n"
    "                     send a spontaneous telegram every MS milliseconds,\n"
    "                     the --spontaneous ones in turn\n"
    "  --spontaneous BYTES\n"
    "                     a spontaneous telegram, bytes as in a table, e.g.\n"
    "                     '\"W\" 00 12'; may be repeated\n"
    "  --resend-after MS  send an unacknowledged spontaneous telegram again\n"
    "                     after MS milliseconds (by default never)\n"
    "\n"
    "Faults (--fault may be repeated):\n"
    "  silent             answer nothing at all, ALIVE included\n"
    "  lost-ack:N         do not acknowledge the next N DATA datagrams (their\n"
    "                     answers still go out)\n"
    "  replies-only       never acknowledge: the replies, with the request's\n"
    "                     TID, are the only answer\n"
    "  wrong-ack-tid:N    acknowledge the next N DATA datagrams with TID + 1000\n"
    "  oversized[:N]      replace the next N replies (default 1) by 300 data\n"
    "                     bytes, more than the driver receives\n"
    "  no-alive           leave ALIVE requests unanswered\n"
    "\n"
    "Output:\n"
    "  --quiet            only the port lines, no line per exchange\n"
    "\n"
    "Simulated instruments (--model)\n"
    "\n"
    "Each instrument has one memory image: 128 bytes (1024 bits) on the models\n"
    "4401, 4402 and 4404, 8192 bytes on the others. Memory telegrams \"mr\"/\"mw\"\n"
    "with area x (bit), b (byte, or a count and that many bytes: texts, byte\n"
    "arrays, 64-byte blocks), w (word) or d (double word, real) read and write\n"
    "it; numbers are big-endian. Bit 0 of a byte is its least significant bit\n"
    "on 4401, 4402, 4404 and models that are not listed (e.g. 9999), its most\n"
    "significant on the listed others (4403, 4405, 66xx, NVT900).\n"
    "It answers \"V\" (QV, model, version text), \"vmb\", \"av\" and \"pss\";\n"
    "a phase configuration \"as\", \"aw\" (one per function block), \"au\"\n"
    "(units) and \"ae\" (end, with the new configuration id, lowest byte\n"
    "first), each answered \"q\", after which \"av\" reports the new id;\n"
    "anything else, and elements outside the memory, get \"e\" and three code\n"
    "bytes (01 00 00 unknown telegram, 02 00 00 outside the memory, 03 00 00\n"
    "write refused, 03 01 00 unknown weighing point, 05 11 00 unknown logical\n"
    "variable, 05 0C 00 a logical value of the wrong length).\n"
    "\n"
    "Weighing points: 4 on 4405, 6606 and 6607, 3 on 4403 and 6605, none on\n"
    "NVT900 and unlisted models, 1 on the others; letters A, B, ... Each has a\n"
    "gross and a net weight (0 kg until set), a unit, status flags and an error\n"
    "code. \"lsi\" + letter answers the one-point record of the net weight\n"
    "(4401..4405, 6605); \"lsi*\" the gross and net records of every point\n"
    "(6601..6604, 6606, 6607, NVT900). A negative weight travels as its\n"
    "magnitude with the negative flag set.\n"
    "\n"
    "Logical variables answer \"ppr\" (poll), \"ppw\" (poke) and \"ucU\"\n"
    "(command: recorded, answered \"q\"). After \"pss\" 0 7 the instrument\n"
    "sends spontaneous telegrams with sequence number 0 until \"pss\" 0 0:\n"
    "\"slsi\" when a weighing point asked for with \"lsi\" changes, \"spa\" and\n"
    "\"sps\" with the values of the groups asked for with \"spa\"/\"sps\" g0 g1\n"
    "(g0 g1 are the bytes after \"R\" in the variable's telegrams: the first\n"
    "number, high byte first), at once and after every change. Bit variables\n"
    "(type code 1, third number 1..32) travel in \"sps\", the others but texts\n"
    "in \"spa\" (key bytes: the two after \"R\", the type code, the third\n"
    "number). \"pss\" 0 0 also forgets what was asked for.\n"
    "On a serial line they wait in the slave's queue for the driver's polls;\n"
    "on the network they go to the spontaneous port.\n"
    "\n"
    "INSTRUMENT options (for every instrument):\n"
    "  --set mAN=V        initial value of element N of area A: x bit, b byte,\n"
    "                     w word, d double word, r real, t text (a length byte\n"
    "                     and the characters), e.g. --set md13=1234\n"
    "                     --set mr2=1.5 --set mt100=hello; may be repeated\n"
    "  --versions HW,SW   the hardware and software versions of \"vmb\" (0..9999;\n"
    "                     default 20,81); e.g. 19,81 is too old for a 4405\n"
    "  --config-id N      the configuration id that \"av\" answers (default 0)\n"
    "  --phases-running   the instrument's phases run: a phase configuration's\n"
    "                     start \"as\" is refused with e 04 00 00\n"
    "  --weight P=WEIGHT[,KEY=VALUE...]\n"
    "                     the weight of weighing point P (A, B, ...): a decimal\n"
    "                     number whose decimals give the exponent, or raw value\n"
    "                     and exponent, with an optional unit (mg g kg t lb l s\n"
    "                     pcs oz, default kg): 123.45kg, -0.5t, 12345e-2.\n"
    "                     It is the gross and the net weight unless KEY says:\n"
    "                     net=WEIGHT, unit=0..15, error=0..15, standstill=0|1\n"
    "                     (default 1), measured=0|1 (default 1), tared=0|1\n"
    "                     (default 1 when net differs), zero-range=0|1 (inside\n"
    "                     the zero-set range, default 0).\n"
    "                     E.g. --weight A=123.45kg --weight B=2.5kg,net=1.5\n"
    "  --weight-ramp P=STEP/MS[/COUNT]\n"
    "                     move point P's gross and net weight by STEP every MS\n"
    "                     milliseconds, COUNT steps (default 10) up, then down\n"
    "                     again, and so on; STEP may have no more decimals than\n"
    "                     the weight, e.g. --weight-ramp A=0.05/200\n"
    "  --logical FIRST,TYPECODE,THIRD=TYPE:VALUE\n"
    "                     declare a logical variable with the numbers of the\n"
    "                     server's item list entry (\"U12,1,3\": FIRST 12,\n"
    "                     TYPECODE 1, THIRD 3, 0..65535, 0..255, 0..255);\n"
    "                     TYPE is bool, int8, int16, int32, real or text, e.g.\n"
    "                     --logical 12,1,3=bool:1 --logical 12,8,4=real:1.5\n"
    "  --fault no-sequence[:CC]\n"
    "                     answer everything with the error telegram of an\n"
    "                     instrument without sequence numbers (e 01 01 CC 00)\n"
    "  --fault wrong-model:M  identify as model M\n"
    "  --fault refuse-writes  answer every write with e 03 00 00\n"
    "  --fault refuse-phase:STEP\n"
    "                     refuse a step of a phase configuration with e 03 00\n"
    "                     00: as (start), aw (every function block), aw=NAME\n"
    "                     (the block NAME), au (units) or ae (end)\n"
    "  --fault slow:MS    wait MS milliseconds before each answer (on a serial\n"
    "                     line every slave waits meanwhile)\n"
    "\n"
    "Exit status: 0 ended by SIGINT or SIGTERM, 1 the line cannot be opened or\n"
    "served, or a socket cannot be bound (the address is not one of this\n"
    "computer, the port is in use), 2 usage error.\n";

// Help is a successful run: usage on stdout, exit 0.
int printUsage() {
  std::fputs(kUsage, stdout);
  return kExitOk;
}

// The arguments after the command word, one at a time; an option's value is
// simply the next one.
class ArgumentReader {
 public:
  // Reading starts at index 2, past the program name and the command word that run() has already
  // checked.
  ArgumentReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The next argument into `out`; false after the last.
  bool next(std::string* out) {
    if (at_ >= argc_) return false;
    *out = argv_[at_++];
    return true;
  }

 private:
  const int argc_;
  char** const argv_;
  // Position of the next argument to hand out; next() advances it, so an option takes its value
  // simply by calling next() once more.
  int at_ = 2;
};

// Only the message and a hint go to stderr, not the long usage text.
int usageError(const std::string& message) {
  std::fprintf(stderr, "qksim: %s\nTry 'qksim --help'.\n", message.c_str());
  return kExitUsage;
}

// The copy gives strtol a NUL-terminated text. Rejected: empty text, overflow, trailing
// characters, negatives and values above max. ("255", 16, 255) gives 0x255 = 597, which is
// refused; ("FF", 16, 255) gives 255.
bool parseNumber(std::string_view text, int base, long max, long* out) {
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(copy.c_str(), &end, base);
  // The empty check is needed because strtol on "" leaves end at the terminating NUL and would
  // return 0 as if valid.
  if (copy.empty() || errno != 0 || *end != '\0' || value < 0 || value > max) return false;
  *out = value;
  return true;
}

// SIGINT and SIGTERM end the program; they are taken by waitForStopSignal().
// Call before any thread starts: threads inherit the blocked mask.
sigset_t blockStopSignals() {
  // Set of the two stop signals, blocked here and returned for waitForStopSignal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never reaches sigwait(): take both back to their default first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // Blocked in the calling thread only; threads created later inherit the mask. A stop signal then
  // stays pending until sigwait or sigtimedwait takes it, rather than killing the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Waits for SIGINT or SIGTERM; meanwhile calls `tick` every `interval` when
// both are given.
void waitForStopSignal(const sigset_t& stop_signals, std::chrono::milliseconds interval,
                       const std::function<void()>& tick) {
  // Without a tick the thread simply waits; sigwait is retried until it returns 0 with a signal
  // taken.
  if (interval.count() <= 0 || !tick) {
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    return;
  }
  // The interval is split into seconds and nanoseconds: 10 ms gives 0 s and 10 000 000 ns, and
  // 1500 ms gives 1 s and 500 000 000 ns.
  const timespec wait{static_cast<time_t>(interval.count() / 1000),
                      static_cast<long>(interval.count() % 1000 * 1000000)};
  for (;;) {
    // A positive result is the signal number, which ends the wait. A -1 with EAGAIN is a timeout
    // and runs the tick. Any other failure, such as EINTR, loops again without a tick.
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) return;
    if (errno == EAGAIN) tick();
  }
}

// The options of simulated instruments (--model), for every instrument.
struct InstrumentOptions {
  // Raw option texts; makeInstrument interprets them anew for each instrument, so every instrument
  // gets the same settings.
  std::vector<std::string> settings;
  std::vector<std::string> weights;
  std::vector<std::string> ramps;
  std::vector<std::string> logicals;
  std::optional<std::pair<long, long>> versions;
  std::optional<uint32_t> config_id;
  bool phases_running = false;
  TelegramFaults faults;
  // Needed because the faults struct itself cannot show whether any instrument fault was given.
  bool fault_given = false;  // a fault of the list above was given

  // True when any instrument option was given; the callers reject such options without --model.
  bool any() const {
    return !settings.empty() || !weights.empty() || !ramps.empty() || !logicals.empty() || versions ||
           config_id || phases_running || fault_given;
  }
};

// Filled straight from the command line; conflicts between fields are checked only after all
// arguments are read.
struct SerialOptions {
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
  std::string models;
  InstrumentOptions instrument;
};

// The layer that --echo or --table FILE chooses (none without either).
// False with a reason in `error` when the table cannot be loaded.
bool chooseLayer(bool echo, const std::string& table_path, InstrumentLayer* layer, ReplyTable* table,
                 std::string* error) {
  // --echo selects kEcho; a table path would override it, but the callers reject --echo with
  // --table before calling this.
  if (echo) *layer = InstrumentLayer::kEcho;
  if (table_path.empty()) return true;
  // loadReplyTable leaves its reason in error when the file cannot be loaded.
  auto loaded = loadReplyTable(table_path, error);
  if (!loaded) return false;
  *layer = InstrumentLayer::kTable;
  *table = std::move(*loaded);
  return true;
}

// A --fault value: "name" or "name:value".
struct FaultArgument {
  // Splits at the first colon. "nak:3" gives name "nak", value "3" and count 3. "answer:0x15" has
  // the value "0x15" and no count, because the value is not decimal. "silent" has no value at all.
  explicit FaultArgument(const std::string& fault)
      : name(fault.substr(0, fault.find(':'))),
        has_value(fault.find(':') != std::string::npos),
        value(has_value ? fault.substr(fault.find(':') + 1) : "") {
    long number = 0;
    // A count exists only for a decimal value 0..1000000; faults that need a count are rejected
    // without one.
    if (has_value && parseNumber(value, 10, 1000000, &number)) count = static_cast<int>(number);
  }
  const std::string name;
  const bool has_value;
  const std::string value;
  std::optional<int> count;  // the value as a count 0..1000000
};

// Applies one serial --fault value to `instrument`; false when it is not one.
bool applySerialFault(const std::string& fault, SerialInstrument* instrument) {
  // Uses the name and value split by FaultArgument from the whole --fault text.
  const FaultArgument argument(fault);
  const std::string& name = argument.name;
  const std::string& value = argument.value;
  long number = 0;
  // Faults without a value are matched on the whole text, so "silent:1" is rejected as unknown.
  if (fault == "silent") {
    instrument->setSilent(true);
  } else if (fault == "wrong-letter") {
    instrument->setWrongLetter(true);
  } else if (fault == "oversized") {
    instrument->queueOversizedTelegram();
  } else if (name == "garbage" && !argument.has_value) {
    instrument->setGarbage(1);
  } else if (name == "garbage" && argument.count) {
    instrument->setGarbage(*argument.count);
  } else if (name == "nak" && argument.count) {
    instrument->setNakCount(*argument.count);
  } else if (name == "bad-bcc" && argument.count) {
    instrument->setWrongBcc(*argument.count);
  } else if (name == "answer" && argument.has_value && value.size() <= 4 &&
             parseNumber(value.rfind("0x", 0) == 0 ? value.substr(2) : value, 16, 255, &number)) {
    instrument->setAnswerWrittenWith(static_cast<uint8_t>(number));
  } else {
    return false;
  }
  return true;
}

// Applies one instrument --fault value to `faults`; false when it is not one.
bool applyInstrumentFault(const std::string& fault, TelegramFaults* faults) {
  // Callers try this before the serial or network faults, so these names take precedence there.
  const FaultArgument argument(fault);
  long number = 0;
  if (fault == "no-sequence") {
    faults->no_sequence = true;
  } else if (argument.name == "no-sequence" && argument.value.size() <= 2 &&
             parseNumber(argument.value, 16, 255, &number)) {
    faults->no_sequence = true;
    faults->no_sequence_code = static_cast<uint8_t>(number);
  } else if (argument.name == "wrong-model" && !argument.value.empty()) {
    faults->reported_model = argument.value;
  } else if (fault == "refuse-writes") {
    faults->refuse_writes = true;
  } else if (fault == "refuse-phase:as") {
    faults->phase_refusals.start = true;
  } else if (fault == "refuse-phase:aw") {
    faults->phase_refusals.block = "*";
  } else if (fault.rfind("refuse-phase:aw=", 0) == 0 && fault.size() > 16) {
    faults->phase_refusals.block = fault.substr(16);
  } else if (fault == "refuse-phase:au") {
    faults->phase_refusals.units = true;
  } else if (fault == "refuse-phase:ae") {
    faults->phase_refusals.end = true;
  } else if (argument.name == "slow" && argument.count) {
    // The count is taken as milliseconds, 0..1000000.
    faults->answer_delay = std::chrono::milliseconds(*argument.count);
  } else {
    return false;
  }
  return true;
}

// Takes `arg` when it is an instrument option (reading its value from
// `args`); 0: not one, 1: taken, -1: a usage error was printed.
int takeInstrumentOption(const std::string& arg, ArgumentReader& args, InstrumentOptions* options) {
  // Returns 1 after consuming the option and any value, 0 when arg belongs to the caller, and -1
  // after printing a usage error, so the caller only has to return exit 2.
  std::string text;
  if (arg == "--set") {
    if (!args.next(&text)) {
      usageError("--set needs a value, e.g. --set md13=1234");
      return -1;
    }
    options->settings.push_back(text);
    return 1;
  }
  if (arg == "--weight" || arg == "--weight-ramp" || arg == "--logical") {
    if (!args.next(&text)) {
      usageError(arg + " needs a value, e.g. " +
                 (arg == "--weight" ? "--weight A=123.45kg"
                  : arg == "--logical" ? "--logical 12,1,3=bool:1"
                                       : "--weight-ramp A=0.05/100"));
      return -1;
    }
    (arg == "--weight" ? options->weights : arg == "--logical" ? options->logicals : options->ramps)
        .push_back(text);
    return 1;
  }
  if (arg == "--versions") {
    long hardware = 0;
    long software = 0;
    // A missing value leaves comma at npos, which the check below reports.
    const size_t comma = args.next(&text) ? text.find(',') : std::string::npos;
    if (comma == std::string::npos || !parseNumber(text.substr(0, comma), 10, 9999, &hardware) ||
        !parseNumber(text.substr(comma + 1), 10, 9999, &software)) {
      usageError("--versions needs two numbers 0..9999, e.g. --versions 20,81");
      return -1;
    }
    options->versions = std::make_pair(hardware, software);
    return 1;
  }
  if (arg == "--config-id") {
    long id = 0;
    // Base 0 also accepts hex such as 0x1234; the value must fit 32 bits.
    if (!args.next(&text) || !parseNumber(text, 0, 0xFFFFFFFFL, &id)) {
      usageError("--config-id needs a number 0..4294967295");
      return -1;
    }
    options->config_id = static_cast<uint32_t>(id);
    return 1;
  }
  if (arg == "--phases-running") {
    options->phases_running = true;
    return 1;
  }
  return 0;
}

// Makes an instrument of `model` with the instrument options; nullptr with a
// usage error printed when a --set value does not fit it.
std::unique_ptr<TelegramInstrument> makeInstrument(const std::string& model, const InstrumentOptions& options) {
  // The --set values are applied first; if one fails, the instrument is discarded and nullptr
  // returned.
  auto instrument = std::make_unique<TelegramInstrument>(model);
  for (const std::string& setting : options.settings) {
    std::string error;
    if (!instrument->applySetting(setting, &error)) {
      usageError("--set " + error);
      return nullptr;
    }
  }
  // Ramps take the exponent of the weight they move: weights first.
  for (const auto& [option, values, apply] :
       {std::tuple{"--weight ", &options.weights, &TelegramInstrument::applyWeightSetting},
        std::tuple{"--weight-ramp ", &options.ramps, &TelegramInstrument::applyRampSetting},
        std::tuple{"--logical ", &options.logicals, &TelegramInstrument::applyLogicalSetting}}) {
    // Each value goes through the member function named in its tuple, called with .* on the
    // instrument. A failure prefixes the option name to the reason.
    for (const std::string& value : *values) {
      std::string error;
      if (!((*instrument).*apply)(value, &error)) {
        usageError(option + error);
        return nullptr;
      }
    }
  }
  if (options.versions) {
    instrument->setVersions(static_cast<int>(options.versions->first), static_cast<int>(options.versions->second));
  }
  if (options.config_id) instrument->setConfigId(*options.config_id);
  // Always called, with false when the option was absent, together with the faults below.
  instrument->setPhasesRunning(options.phases_running);
  instrument->setFaults(options.faults);
  return instrument;
}

// How often the main loop moves ramped weights: 10 ms when an instrument
// has a ramp, else 0 (no ticks).
std::chrono::milliseconds rampTick(const std::vector<TelegramInstrument*>& instruments) {
  // 10 ms as soon as one instrument has a ramp; 0 tells waitForStopSignal not to tick at all.
  for (const TelegramInstrument* instrument : instruments) {
    if (instrument->hasRamps()) return std::chrono::milliseconds(10);
  }
  return std::chrono::milliseconds(0);
}
// Adapts the owning vector of runSerial to the pointer version.
std::chrono::milliseconds rampTick(const std::vector<std::unique_ptr<TelegramInstrument>>& instruments) {
  std::vector<TelegramInstrument*> pointers;
  for (const auto& instrument : instruments) pointers.push_back(instrument.get());
  return rampTick(pointers);
}

// The comma-separated model texts of --model; empty when one is empty.
std::vector<std::string> splitModels(const std::string& text) {
  // "4402,4405" gives {"4402", "4405"}. An empty part, as in "4402,,4405" or a trailing comma,
  // gives an empty list, which never matches the at least one slave letter and is rejected.
  std::vector<std::string> models;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    models.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (models.back().empty()) return {};
    if (comma == std::string::npos) return models;
    from = comma + 1;
  }
}

// Reads every option, checks them, builds one model instrument per slave if asked, and validates
// the serial faults on a probe. It then opens the line, adds one SerialInstrument per letter,
// starts, and waits for a stop signal.
int runSerial(int argc, char** argv) {
  SerialOptions options;
  // Tracked apart from baud because 0 is both the default and a value parseNumber accepts.
  bool baud_given = false;
  ArgumentReader args(argc, argv);
  for (std::string arg; args.next(&arg);) {
    std::string text;
    if (arg == "--help" || arg == "-h") {
      return printUsage();
    } else if (arg == "--pty") {
      options.pty = true;
    } else if (arg == "--device") {
      if (!args.next(&options.device) || options.device.empty()) return usageError("--device needs a path");
    } else if (arg == "--baud") {
      if (!args.next(&text) || !parseNumber(text, 10, 4000000, &options.baud) || options.baud == 0) {
        return usageError("--baud needs a positive number");
      }
      baud_given = true;
    } else if (arg == "--7bit") {
      options.seven_bits = true;
    } else if (arg == "--slave") {
      if (!args.next(&options.slaves)) return usageError("--slave needs letters, e.g. --slave A,B");
    } else if (arg == "--app-ids") {
      options.app_ids = true;
    } else if (arg == "--sequence") {
      options.sequence = true;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--table") {
      if (!args.next(&options.table_path)) return usageError("--table needs a file");
    } else if (arg == "--fault") {
      if (!args.next(&text)) return usageError("--fault needs a fault, e.g. --fault nak:3");
      // A fault that the instrument accepts goes to every model instrument; anything else is kept
      // and checked as a serial fault after all arguments are read.
      if (applyInstrumentFault(text, &options.instrument.faults)) {
        options.instrument.fault_given = true;
      } else {
        options.faults.push_back(text);
      }
    } else if (arg == "--model") {
      if (!args.next(&options.models) || options.models.empty()) {
        return usageError("--model needs model texts, e.g. --model 4402,4405");
      }
    } else if (int taken = takeInstrumentOption(arg, args, &options.instrument); taken != 0) {
      if (taken < 0) return kExitUsage;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return usageError("unknown argument '" + arg + "'");
    }
  }

  // Neither --pty nor --device also means a pseudo-terminal, since the line is opened from the
  // device path alone.
  if (options.pty && !options.device.empty()) return usageError("--pty and --device exclude each other");
  if (!options.device.empty() && !baud_given) return usageError("--device needs --baud");
  if (options.device.empty() && (baud_given || options.seven_bits)) {
    return usageError("--baud and --7bit belong to --device (a pseudo-terminal has no baud rate)");
  }
  if (options.echo && !options.table_path.empty()) return usageError("--echo and --table exclude each other");

  std::vector<char> letters;
  if (options.slaves.empty()) return usageError("--slave is required, e.g. --slave A");
  // Letters sit at even positions and commas at odd ones. "A,B": 'A' is followed by a comma, then
  // 'B' ends the text and the loop breaks. "A," fails through at + 2 == size (trailing comma), and
  // "AB" fails through ends_well.
  for (size_t at = 0; at <= options.slaves.size(); at += 2) {
    char letter = options.slaves[at];
    bool ends_well = at + 1 == options.slaves.size() || options.slaves[at + 1] == ',';
    if (letter < 'A' || letter > 'Z' || !ends_well || at + 2 == options.slaves.size()) {
      return usageError("--slave takes letters A..Z separated by commas, e.g. --slave A,B");
    }
    letters.push_back(letter);
    if (at + 1 == options.slaves.size()) break;
  }

  // A template copied by every addInstrument call; letter, layer and callback change per slave
  // below.
  InstrumentConfig config;
  config.app_ids = options.app_ids;
  config.sequence = options.sequence;
  if (std::string error; !chooseLayer(options.echo, options.table_path, &config.layer, &config.table, &error)) {
    return usageError(error);
  }
  // One simulated instrument per slave; they outlive the simulator below.
  std::vector<std::unique_ptr<TelegramInstrument>> instruments;
  if (!options.models.empty()) {
    if (options.echo || !options.table_path.empty()) return usageError("--model excludes --echo and --table");
    std::vector<std::string> models = splitModels(options.models);
    // A single model is repeated for every slave letter.
    if (models.size() == 1) models.resize(letters.size(), models[0]);
    if (models.size() != letters.size()) {
      return usageError("--model needs one model, or one per slave of --slave, separated by commas");
    }
    for (const std::string& model : models) {
      instruments.push_back(makeInstrument(model, options.instrument));
      // makeInstrument has already printed the reason.
      if (!instruments.back()) return kExitUsage;
    }
  } else if (options.instrument.any()) {
    return usageError("--set, --versions, --config-id, --phases-running and instrument faults need --model");
  }

  // Faults are checked on a spare instrument before any line is opened.
  SerialInstrument probe(config);
  for (const auto& fault : options.faults) {
    if (!applySerialFault(fault, &probe)) return usageError("unknown fault '" + fault + "'");
  }

  std::string error;
  // A pseudo-terminal unless --device gave a path.
  std::unique_ptr<SerialLine> line =
      options.device.empty()
          ? SerialLine::openPseudoTerminal(&error)
          : SerialLine::openDevice(options.device, static_cast<unsigned>(options.baud),
                                   options.seven_bits, &error);
  if (!line) {
    std::fprintf(stderr, "qksim: %s\n", error.c_str());
    return kExitFailure;
  }
  // Read here because the line is moved into the simulator on the next line.
  const bool pseudo_terminal = line->isPseudoTerminal();
  SerialSimulator simulator(std::move(line));
  std::string slave_list;
  for (size_t i = 0; i < letters.size(); ++i) {
    const char letter = letters[i];
    config.letter = letter;
    if (!instruments.empty()) {
      // With models every slave answers through its instrument's callback, replacing the layer
      // chosen by chooseLayer.
      config.layer = InstrumentLayer::kCallback;
      // Spontaneous telegrams travel in the slave's poll queue, behind the
      // answer to the telegram that caused them.
      config.callback = instruments[i]->spontaneousCallback(config.prefixLength(), config.sequence, true);
    }
    // nullptr means the letter was already added, as in "--slave A,A".
    SerialInstrument* instrument = simulator.addInstrument(config);
    if (instrument == nullptr) return usageError(std::string("slave ") + letter + " given twice");
    if (!instruments.empty()) {
      instruments[i]->setSpontaneousSink([instrument](Bytes body) { instrument->queueTelegram(std::move(body)); });
    }
    // The faults were validated on the probe, so their results are not checked again here.
    for (const auto& fault : options.faults) applySerialFault(fault, instrument);
    slave_list += (slave_list.empty() ? "" : ",") + std::string(1, letter);
    if (!instruments.empty()) slave_list += " (model " + instruments[i]->model().text + ")";
  }

  // Done after the instruments are added and before simulator.start(), so that any thread started
  // there inherits the blocked mask.
  const sigset_t stop_signals = blockStopSignals();
  const bool quiet = options.quiet;
  simulator.setExchangeListener([quiet](const std::string& text) {
    // With --quiet, lines ending in " poll -> EOT" (12 characters) are dropped; every other
    // exchange line is printed.
    if (quiet && text.size() > 12 && text.compare(text.size() - 12, 12, " poll -> EOT") == 0) return;
    std::printf("%s\n", text.c_str());
  });
  if (!simulator.start(&error)) {
    std::fprintf(stderr, "qksim: %s\n", error.c_str());
    return kExitFailure;
  }
  // The line's path comes first, as the usage text promises.
  std::printf("%s\n", simulator.path().c_str());
  if (pseudo_terminal) {
    std::printf("Run the driver with this line as a COM port, e.g.: QK_COM1=%s qkdriver\n",
                simulator.path().c_str());
  } else {
    std::printf("%ld baud, %d data bits, even parity, one stop bit\n", options.baud,
                options.seven_bits ? 7 : 8);
  }
  std::printf("Slaves %s; Ctrl-C ends.\n", slave_list.c_str());

  // The tick advances ramped weights and runs only when some instrument has a ramp; without ramps
  // the thread just waits for the signal.
  waitForStopSignal(stop_signals, rampTick(instruments), [&] {
    for (const auto& instrument : instruments) instrument->advance(std::chrono::steady_clock::now());
  });
  // Reached only after SIGINT or SIGTERM, which gives the exit status 0.
  simulator.stop();
  return kExitOk;
}


// Filled from the command line; spontaneous telegrams are parsed to bytes as they are read.
struct UdpOptions {
  std::string address;
  long port = 0;
  char app_id = 0;
  std::string driver_address;
  bool echo = false;
  std::string table_path;
  long spontaneous_every = 0;
  std::vector<Bytes> spontaneous;
  long resend_after = 0;
  std::vector<std::string> faults;
  bool quiet = false;
  std::string models;
  InstrumentOptions instrument;
};

// Applies one network --fault value to `faults`; false when it is not one.
bool applyUdpFault(const std::string& fault, UdpFaults* faults) {
  // Same name/value split as for serial faults, with counts for the numbered forms.
  const FaultArgument argument(fault);
  const std::string& name = argument.name;
  if (fault == "silent") {
    faults->silent = true;
  } else if (fault == "replies-only") {
    faults->replies_without_ack = true;
  } else if (fault == "no-alive") {
    faults->alive_unanswered = true;
  } else if (fault == "oversized") {
    // A bare "oversized" replaces a single reply; "oversized:N" replaces N.
    faults->oversized_replies = 1;
  } else if (name == "oversized" && argument.count) {
    faults->oversized_replies = *argument.count;
  } else if (name == "lost-ack" && argument.count) {
    faults->lost_acks = *argument.count;
  } else if (name == "wrong-ack-tid" && argument.count) {
    faults->wrong_ack_tid = *argument.count;
  } else {
    return false;
  }
  return true;
}

// Reads the options and builds the simulator config, with an optional model instrument. It applies
// the network faults, creates and starts the simulator, and then ticks ramps and spontaneous
// telegrams until a stop signal.
int runUdp(int argc, char** argv) {
  UdpOptions options;
  ArgumentReader args(argc, argv);
  for (std::string arg; args.next(&arg);) {
    std::string text;
    if (arg == "--help" || arg == "-h") {
      return printUsage();
    } else if (arg == "--address") {
      // parseIPv4 only checks the text; whether the address belongs to this computer shows when
      // the simulator binds.
      if (!args.next(&options.address) || !parseIPv4(options.address)) {
        return usageError("--address needs an IPv4 address, e.g. --address 127.0.0.7");
      }
    } else if (arg == "--port") {
      // Port 0 is refused, so 0 in options.port means no --port was given.
      if (!args.next(&text) || !parseNumber(text, 10, 65535, &options.port) || options.port == 0) {
        return usageError("--port needs a port number 1..65535");
      }
    } else if (arg == "--app-id") {
      if (!args.next(&text) || text.size() != 1 || text[0] < 'A' || text[0] > 'Z') {
        return usageError("--app-id needs a letter A..Z");
      }
      options.app_id = text[0];
    } else if (arg == "--driver-address") {
      if (!args.next(&options.driver_address) || !parseIPv4(options.driver_address)) {
        return usageError("--driver-address needs an IPv4 address, e.g. 127.0.0.1");
      }
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--table") {
      if (!args.next(&options.table_path)) return usageError("--table needs a file");
    } else if (arg == "--spontaneous-every") {
      if (!args.next(&text) || !parseNumber(text, 10, 86400000, &options.spontaneous_every) ||
          options.spontaneous_every == 0) {
        return usageError("--spontaneous-every needs a positive number of milliseconds");
      }
    } else if (arg == "--spontaneous") {
      std::string error;
      std::optional<Bytes> bytes;
      if (!args.next(&text) || !(bytes = parseByteText(text, &error))) {
        return usageError("--spontaneous needs bytes, e.g. '\"W\" 00 12'" +
                          (error.empty() ? std::string() : ": " + error));
      }
      options.spontaneous.push_back(std::move(*bytes));
    } else if (arg == "--resend-after") {
      if (!args.next(&text) || !parseNumber(text, 10, 86400000, &options.resend_after) ||
          options.resend_after == 0) {
        return usageError("--resend-after needs a positive number of milliseconds");
      }
    } else if (arg == "--fault") {
      if (!args.next(&text)) return usageError("--fault needs a fault, e.g. --fault lost-ack:3");
      if (applyInstrumentFault(text, &options.instrument.faults)) {
        options.instrument.fault_given = true;
      } else {
        options.faults.push_back(text);
      }
    } else if (arg == "--model") {
      // A comma is refused because the network simulates a single instrument.
      if (!args.next(&options.models) || options.models.empty() ||
          options.models.find(',') != std::string::npos) {
        return usageError("--model needs one model text, e.g. --model 4405");
      }
    } else if (int taken = takeInstrumentOption(arg, args, &options.instrument); taken != 0) {
      if (taken < 0) return kExitUsage;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return usageError("unknown argument '" + arg + "'");
    }
  }

  if (options.address.empty()) return usageError("--address is required, e.g. --address 127.0.0.7");
  if (options.port != 0 && options.app_id != 0) return usageError("--port and --app-id exclude each other");
  if (options.echo && !options.table_path.empty()) return usageError("--echo and --table exclude each other");
  // Both or neither: an interval without telegrams, or telegrams without an interval, is a usage
  // error.
  if ((options.spontaneous_every != 0) != !options.spontaneous.empty()) {
    return usageError("--spontaneous-every and --spontaneous go together");
  }

  // The app id defaults to 'B', as the usage text says; data_port stays 0 when --port was not
  // given.
  UdpSimulatorConfig config{.address = options.address,
                            .data_port = static_cast<uint16_t>(options.port),
                            .app_id = options.app_id != 0 ? options.app_id : 'B',
                            .driver_address = options.driver_address,
                            .resend_after = std::chrono::milliseconds(options.resend_after)};
  if (std::string error; !chooseLayer(options.echo, options.table_path, &config.layer, &config.table, &error)) {
    return usageError(error);
  }
  std::unique_ptr<TelegramInstrument> instrument;
  if (!options.models.empty()) {
    if (options.echo || !options.table_path.empty()) return usageError("--model excludes --echo and --table");
    instrument = makeInstrument(options.models, options.instrument);
    if (!instrument) return kExitUsage;
    config.layer = InstrumentLayer::kCallback;
    // The header's sequence number reaches the instrument as its sequence
    // byte, so that the no-sequence fault can answer in its place.
    config.sequence_prefix = true;
    // Spontaneous telegrams go to the spontaneous port after the answer.
    config.callback = instrument->spontaneousCallback(1, true, false);
  } else if (options.instrument.any()) {
    return usageError("--set, --versions, --config-id, --phases-running and instrument faults need --model");
  }
  UdpFaults faults;
  for (const auto& fault : options.faults) {
    if (!applyUdpFault(fault, &faults)) return usageError("unknown fault '" + fault + "'");
  }

  std::string error;
  // create reports its reason in error, such as an address that cannot be bound.
  std::unique_ptr<UdpSimulator> simulator = UdpSimulator::create(std::move(config), &error);
  if (!simulator) {
    std::fprintf(stderr, "qksim: %s\n", error.c_str());
    return kExitFailure;
  }
  // Set before start() so the first datagram already meets the faults.
  simulator->setFaults(faults);
  if (instrument) {
    // The body's first byte is the sequence number (0), as in answers.
    instrument->setSpontaneousSink([simulator = simulator.get()](Bytes body) {
      // The first body byte becomes the header's sequence number and the rest is sent as DATA.
      const uint16_t sequence = body.front();
      simulator->sendSpontaneous(Bytes(body.begin() + 1, body.end()), kKindData, sequence);
    });
  }

  // Blocked before start() so that threads the simulator starts inherit the mask.
  const sigset_t stop_signals = blockStopSignals();
  if (!options.quiet) {
    // With --quiet no listener is installed, so only the port lines are printed.
    simulator->setExchangeListener([](const std::string& text) { std::printf("%s\n", text.c_str()); });
  }
  if (!simulator->start(&error)) {
    std::fprintf(stderr, "qksim: %s\n", error.c_str());
    return kExitFailure;
  }
  const UdpEndpoint data = simulator->dataEndpoint();
  std::printf("Data port %s\n", data.text().c_str());
  std::printf("Spontaneous port %s\n", simulator->spontaneousEndpoint().text().c_str());
  if (instrument) std::printf("Model %s\n", instrument->model().text.c_str());
  std::printf("Open the device \\\\%s:%u with qkdriver; Ctrl-C ends.\n",
              ipv4Text(data.address).c_str(), static_cast<unsigned>(data.port));

  // Spontaneous telegrams wait until the driver is known, so that a late
  // driver does not get a backlog of them.
  const auto ramp_tick = instrument ? rampTick({instrument.get()}) : std::chrono::milliseconds(0);
  const auto every = std::chrono::milliseconds(options.spontaneous_every);
  // The smaller of the two nonzero periods: spontaneous every 1000 ms with ramps gives 10 ms, and
  // without ramps 1000 ms. With neither the tick is 0 and the wait takes signals only.
  const auto tick = every.count() == 0 ? ramp_tick : ramp_tick.count() == 0 ? every : std::min(every, ramp_tick);
  size_t next = 0;
  // The first spontaneous telegram is due one period after startup.
  auto next_spontaneous = std::chrono::steady_clock::now() + every;
  waitForStopSignal(stop_signals, tick, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (instrument) instrument->advance(now);
    // Ramps advance on every tick; the spontaneous part runs only when its time has come.
    if (every.count() == 0 || now < next_spontaneous) return;
    // Rescheduled before the driver check, so a period without a known driver skips its telegram
    // and nothing piles up.
    next_spontaneous = now + every;
    if (!simulator->driverAddress()) return;
    // Round robin over the given telegrams: with three of them, indexes 0, 1, 2, 0, ...
    simulator->sendSpontaneous(options.spontaneous[next++ % options.spontaneous.size()]);
  });
  simulator->stop();
  return kExitOk;
}

// Help is checked before the command word, so "qksim --help" and "qksim -h" print the usage with
// exit 0.
int run(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return printUsage();
  }
  if (argc < 2) return usageError("missing the command 'serial' or 'udp'");
  if (std::strcmp(argv[1], "serial") == 0) return runSerial(argc, argv);
  if (std::strcmp(argv[1], "udp") == 0) return runUdp(argc, argv);
  return usageError(std::string("unknown command '") + argv[1] + "'");
}

}  // namespace

int main(int argc, char** argv) {
  // One line per exchange, also when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run(argc, argv);
}
