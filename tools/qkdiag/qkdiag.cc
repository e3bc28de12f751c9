// qkdiag: maintenance program for the link driver, over the public interface
// of libqkapi only (qkapi.h). It shows whether the driver runs and which
// versions it carries, prints the diagnostic dump of one device record or of
// every open port, sends one telegram and shows the answer, and starts or
// stops the driver.
//
// Exit status: 0 success, 1 a library call failed (or, for status, the driver
// does not run), 2 a usage error.
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include "qkapi/qkapi.h"

namespace {

// Exit codes that every command returns through main; usageError and libraryError hand back the
// matching code so a caller can write a single return statement.
constexpr int kExitOk = 0;
constexpr int kExitLibraryError = 1;
constexpr int kExitUsage = 2;

// gstat and sstat types used here.
constexpr int kTypeDriverVersion = 1;
constexpr int kTypeLibraryVersion = 2;
// Type passed to qk_dev_gstat with a pointer to an int; status() treats a stored value of 1 as
// running and any other value as present but not running.
constexpr int kTypeRunning = 3;
// Dump of one device record: main fills handle.port and handle.dev from the command line and sets
// handle.app to 0 before passing the handle.
constexpr int kTypeDumpOne = -133;
// Dump of every open port, taken with a closed handle; dump() sizes its buffer as QK_DUMP_ALL_SIZE
// for this type only.
constexpr int kTypeDumpAll = -134;
// Type passed to qk_dev_sstat with a closed handle and a two-int array of zeros.
constexpr int kTypeStop = -1347;

// Printed to stdout for -h/--help and to stderr after every usage error.
constexpr char kUsage[] =
    "Usage: qkdiag COMMAND\n"
    "Maintenance of the Lumbra link driver (qkdriver) through libqkapi.\n"
    "\n"
    "Commands:\n"
    "  status          whether the driver runs, the driver's version text and the\n"
    "                  library version text it recorded, and the version of the\n"
    "                  library this program loaded; exit status 0 only when the\n"
    "                  driver runs\n"
    "  dump            diagnostic dump of every device record of every open port\n"
    "  dump PORT DEV   diagnostic dump of one device record: port index 0..15,\n"
    "                  device index 0..15 within the port\n"
    "  exchange NAME SLAVE TEXT [BAUD]\n"
    "                  open device NAME (\"COMn\", or \"\\\\host[:port]\") for slave\n"
    "                  letter SLAVE with a free application id, send TEXT as one\n"
    "                  telegram, wait up to 5 s for the instrument's answer and\n"
    "                  print it; BAUD defaults to 9600. In TEXT, \\xHH stands\n"
    "                  for the byte HH (hexadecimal), as in the printed answer:\n"
    "                  'mrd\\x00\\x0D' reads the double word 13 of an instrument\n"
    "  stop            ask the driver to stop (it ends with status 0)\n"
    "  start           start the driver detached and wait up to 1 s for it; a\n"
    "                  driver that runs already is not an error\n"
    "  -h, --help      show this text\n"
    "\n"
    "Environment:\n"
    "  QK_NAMESPACE    prefix of the shared objects of one installation (optional;\n"
    "                  letters, digits, '.', '_' and '-', at most 64 characters);\n"
    "                  qkdiag talks to the driver started with the same value\n"
    "  QK_DRIVER       path of the driver program for 'start' (default: qkdriver\n"
    "                  beside libqkapi, else found on PATH)\n"
    "\n"
    "Exit status: 0 success, 1 a library call failed (its code and meaning are\n"
    "printed), 2 usage error.\n";

// Writes the message, a blank line and the whole usage text to stderr, then yields exit code 2.
int usageError(const char* message) {
  std::fprintf(stderr, "qkdiag: %s\n\n%s", message, kUsage);
  return kExitUsage;
}

// Short meanings of the library's result codes, as qkapi.h lists them.
const char* meaning(int code) {
  // Codes not in this list, including any future ones, fall to the default text; the numeric code
  // is always printed beside it by the callers.
  switch (code) {
    case QK_E_BAUD_MISMATCH: return "port open with another baud rate";
    case QK_E_SLAVE: return "slave address outside A..Z";
    case QK_E_LENGTH: return "length outside 1..256, or nothing to read";
    case QK_E_NAME: return "name too long, or line/address not usable";
    case QK_E_FULL: return "no free buffer or queue full, or no free device record";
    case QK_E_NO_PORT: return "no free port entry or UDP data port";
    case QK_E_BLOCK: return "per-port block cannot be created or mapped";
    case QK_E_APP_ID: return "invalid application id";
    case QK_E_QK1: return "single-application device already open";
    case QK_E_THREAD: return "port thread cannot be started";
    case QK_E_NO_SLOT: return "no free application slot or id letter";
    case QK_E_ID_IN_USE: return "application id already used on the device";
    case QK_E_TYPE: return "unknown type";
    case QK_E_UNREACHABLE: return "driver cannot be reached";
    case QK_E_NO_ANSWER: return "driver did not answer in time";
    case QK_E_NO_DRIVER: return "no live driver (QKDLLMEM does not exist), or a block cannot be mapped";
    case QK_E_SEQ: return "SEQ flag differs from the device's";
    case QK_E_BAD_HANDLE: return "bad handle, or no network service";
    case QK_E_UDP_PORT: return "UDP data port used by another port";
    default: return "unknown result code";
  }
}

// Reports a failed call as "qkdiag: WHAT: error N: MEANING" on stderr and yields exit code 1.
int libraryError(const char* what, int code) {
  std::fprintf(stderr, "qkdiag: %s: error %d: %s\n", what, code, meaning(code));
  return kExitLibraryError;
}

// Handle with every index at -1 and no view, for calls that address the driver as a whole (status,
// dump of all ports, stop); the single-device dump starts from it and overwrites port, dev and
// app.
qk_dev_handle closedHandle() {
  qk_dev_handle handle;
  handle.port = -1;
  handle.dev = -1;
  handle.app = -1;
  handle.view = nullptr;
  handle.block = -1;
  return handle;
}

// Parses a port or device index 0..15; false for anything else.
bool parseIndex(const char* text, int limit, int* out) {
  // Cleared first so that an ERANGE from this strtol call is not confused with an errno left over
  // from earlier.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Rejects empty text, trailing characters ("3x"), negatives and anything at or above limit; with
  // limit 16, "15" is accepted and "16" is not.
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value >= limit) return false;
  *out = static_cast<int>(value);
  return true;
}

// Prints a dump: NUL-terminated lines, ended by an empty line (or the buffer).
void printDump(const std::vector<char>& buffer) {
  // Index of the first byte of the next line to print.
  size_t at = 0;
  // An empty line (a NUL where a line would start) ends the dump, as does the end of the buffer.
  while (at < buffer.size() && buffer[at] != '\0') {
    // strnlen is bounded by the bytes that remain, so a last line without a NUL stops at the
    // buffer end. Then at passes size and the loop ends. Example: "ab\0c\0\0" prints "ab" and "c";
    // at goes 0 → 3 → 5, and buffer[5] is NUL.
    size_t length = strnlen(&buffer[at], buffer.size() - at);
    std::fwrite(&buffer[at], 1, length, stdout);
    std::fputc('\n', stdout);
    at += length + 1;
  }
}

// The loaded library version is printed before anything that needs the driver, then the running
// flag, then the two version texts the driver holds. The exit status is 0 only when the flag is 1.
int status() {
  qk_dev_handle handle = closedHandle();
  int running = 0;
  // The result is kept and checked only after the library version line, so that line appears even
  // without a driver.
  int rc = qk_dev_gstat(&handle, kTypeRunning, &running);
  std::printf("library loaded:  %s\n", qk_lib_version());
  // A missing driver is an ordinary answer for status: it is printed on stdout like the other
  // lines, but the exit status is still 1.
  if (rc == QK_E_NO_DRIVER) {
    std::printf("driver running:  no (%d: %s)\n", rc, meaning(rc));
    return kExitLibraryError;
  }
  if (rc != QK_OK) return libraryError("status", rc);
  std::printf("driver running:  %s\n", running == 1 ? "yes" : "no (area present, not in running state)");

  // The version fields hold at most 19 characters and a NUL.
  char driver_version[64] = {};
  // The 64-byte buffers are zero-filled and larger than the 20-byte version fields, so each text
  // stays NUL-terminated.
  char library_version[64] = {};
  rc = qk_dev_gstat(&handle, kTypeDriverVersion, driver_version);
  if (rc != QK_OK) return libraryError("driver version", rc);
  rc = qk_dev_gstat(&handle, kTypeLibraryVersion, library_version);
  if (rc != QK_OK) return libraryError("library version", rc);
  std::printf("driver version:  %s\n", driver_version);
  std::printf("library version: %s\n", library_version);
  // The versions are printed even when the driver is not in running state, but the exit status
  // still reports that state.
  return running == 1 ? kExitOk : kExitLibraryError;
}

// The handle is taken by value because qk_dev_gstat receives a pointer to it, and the caller's
// copy stays unchanged.
int dump(int type, qk_dev_handle handle) {
  // The buffer is zero-filled, so a call that writes nothing reads as an empty dump.
  std::vector<char> buffer(type == kTypeDumpAll ? QK_DUMP_ALL_SIZE : QK_DUMP_DEVICE_SIZE, '\0');
  int rc = qk_dev_gstat(&handle, type, buffer.data());
  // Printed before the result code is checked, so the error text of a failing dump is shown above
  // the error line.
  printDump(buffer);  // a failing dump still explains itself in its first line
  if (rc != QK_OK) return libraryError("dump", rc);
  // A successful call whose first byte is still NUL wrote no lines, which means no port is open.
  // This is noted on stderr and still exits 0.
  if (buffer[0] == '\0') std::fprintf(stderr, "qkdiag: no port is open\n");
  return kExitOk;
}

// Prints a telegram as text, with bytes outside printable ASCII as \xHH.
void printTelegram(const unsigned char* data, int length) {
  // Printable ASCII 0x20..0x7E goes out as is, except the backslash, which prints as \x5C. The
  // output therefore reads back the same as TEXT: bytes 'm' 'r' 'd' 0x00 0x0D print as
  // mrd\x00\x0D.
  std::printf("answer (%d bytes): ", length);
  for (int i = 0; i < length; ++i) {
    if (data[i] >= 0x20 && data[i] < 0x7f && data[i] != '\\') {
      std::putchar(data[i]);
    } else {
      std::printf("\\x%02X", data[i]);
    }
  }
  std::putchar('\n');
}

// TEXT with each "\\xHH" (two hexadecimal digits) replaced by that byte;
// any other backslash stays itself.
std::string telegramFromText(const char* text) {
  // Raw telegram bytes; they may contain NULs, so the caller uses size() rather than strlen.
  std::string bytes;
  for (const char* p = text; *p != '\0'; ++p) {
    // Short-circuiting reads p[2] only when p[1] is 'x', and p[3] only when p[2] is a hex digit,
    // so the scan never passes the terminating NUL. "\x4" followed by a non-digit stays literal.
    if (p[0] == '\\' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])) &&
        std::isxdigit(static_cast<unsigned char>(p[3]))) {
      const char digits[3] = {p[2], p[3], '\0'};
      // "\x0D" gives the digits "0D", parsed in base 16 as 13.
      bytes += static_cast<char>(std::strtol(digits, nullptr, 16));
      // Skips 'x' and the two digits; the loop's ++p then steps past the last digit.
      p += 3;
    } else {
      bytes += *p;
    }
  }
  return bytes;
}

// The device is opened with '?', which the usage text describes as a free application id. One
// telegram is written, the read queue is polled, and the device is closed on every path after a
// successful open.
int exchange(const char* name, const char* slave_text, const char* text_argument, int baud) {
  // Decoded before the length check, so the limit counts bytes after \xHH replacement: "\x00\x0D"
  // is 2 bytes, not 8 characters.
  const std::string telegram = telegramFromText(text_argument);
  const char* text = telegram.data();
  const size_t length = telegram.size();
  // Exactly one character in 'A'..'Z'; "AB" and "a" are rejected.
  if (std::strlen(slave_text) != 1 || slave_text[0] < 'A' || slave_text[0] > 'Z') {
    return usageError("SLAVE must be one letter A..Z");
  }
  // QK_MAX_TELEGRAM is the upper bound; the message states it as 256.
  if (length < 1 || length > QK_MAX_TELEGRAM) return usageError("TEXT must have 1 to 256 characters");
  qk_dev_handle handle;
  int rc = qk_dev_open('?', 0, name, slave_text[0], baud, 0, &handle);
  if (rc != QK_OK) return libraryError("open", rc);
  // The length is passed explicitly because the telegram may contain NUL bytes.
  rc = qk_dev_write(&handle, static_cast<int>(length), text, 0, 0);
  // The outcome is collected here rather than returned early, so that qk_dev_close below runs
  // after a failed write or read too.
  int result = kExitOk;
  if (rc != QK_OK) {
    result = libraryError("write", rc);
  } else {
    unsigned char answer[QK_MAX_TELEGRAM + 2];
    int answer_length = 0, seq = 0;
    // Polls the read queue every 10 ms for up to 5 s.
    for (int look = 0; look < 500 && (rc = qk_dev_read(&handle, &answer_length, answer, &seq)) == QK_E_LENGTH;
         ++look) {
      // The loop keeps going only while the read reports QK_E_LENGTH (nothing to read). Any other
      // code ends it, and so do 500 tries: 500 × 10 ms = 5 s.
      usleep(10000);
    }
    if (rc == QK_OK) {
      printTelegram(answer, answer_length);
    } else if (rc == QK_E_LENGTH) {
      // Still QK_E_LENGTH after 500 tries means a timeout; qk_dev_alive is asked only to add the
      // device state to the message.
      std::fprintf(stderr, "qkdiag: exchange: no answer within 5 s (device %s)\n",
                   qk_dev_alive(&handle) == 1 ? "alive" : "not alive");
      result = kExitLibraryError;
    } else {
      result = libraryError("read", rc);
    }
  }
  // Reached after both a successful and a failed write, so the handle opened above is always
  // released.
  qk_dev_close(&handle);
  return result;
}

int stop() {
  qk_dev_handle handle = closedHandle();
  // The two ints are passed to qk_dev_sstat zeroed.
  int io[2] = {0, 0};
  int rc = qk_dev_sstat(&handle, kTypeStop, io);
  if (rc != QK_OK) return libraryError("stop", rc);
  std::printf("driver stopped\n");
  return kExitOk;
}

int start() {
  // qk_start_drvr returns 0 when it started the driver, -1 when one runs already (still exit 0),
  // and -2 when the driver did not come up within 1 s. Other codes go through libraryError.
  int rc = qk_start_drvr();
  switch (rc) {
    case 0:
      std::printf("driver started\n");
      return kExitOk;
    case -1:
      std::printf("driver already running\n");
      return kExitOk;
    case -2:
      std::fprintf(stderr, "qkdiag: start: error -2: the driver did not come up within 1 s\n");
      return kExitLibraryError;
    default:
      return libraryError("start", rc);
  }
}

}  // namespace

// Each command is matched together with its exact argument count; a known command with the wrong
// count falls through to the check near the end.
int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  std::string_view command = argv[1];
  // Arguments after the command word; argv[2] onwards.
  int extra = argc - 2;

  // The version line appears only when the build defines LUMBRA_VERSION_TEXT.
  if (command == "-h" || command == "--help") {
#ifdef LUMBRA_VERSION_TEXT
    std::printf("qkdiag %s\n", LUMBRA_VERSION_TEXT);
#endif
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "status" && extra == 0) return status();
  if (command == "stop" && extra == 0) return stop();
  if (command == "start" && extra == 0) return start();
  if (command == "dump" && extra == 0) return dump(kTypeDumpAll, closedHandle());
  if (command == "dump" && extra == 2) {
    qk_dev_handle handle = closedHandle();
    // The port index must lie below QK_MAX_PORTS and the device index below QK_DEVS_PER_PORT; the
    // message gives both ranges as 0..15.
    if (!parseIndex(argv[2], QK_MAX_PORTS, &handle.port) ||
        !parseIndex(argv[3], QK_DEVS_PER_PORT, &handle.dev)) {
      return usageError("PORT and DEV must be numbers 0..15");
    }
    // Application index 0 for the single-record dump.
    handle.app = 0;
    return dump(kTypeDumpOne, handle);
  }
  if (command == "exchange" && (extra == 3 || extra == 4)) {
    int baud = 9600;
    if (extra == 4) {
      char* end = nullptr;
      // Base 0 also accepts hex and octal prefixes, so "0x2580" gives 9600 like "9600".
      long value = std::strtol(argv[5], &end, 0);
      // Rejects empty or trailing text and limits the value to 1..0x7FFFFFFF so the cast to int
      // below cannot overflow.
      if (end == argv[5] || *end != '\0' || value <= 0 || value > 0x7FFFFFFF) {
        return usageError("BAUD must be a positive number");
      }
      baud = static_cast<int>(value);
    }
    return exchange(argv[2], argv[3], argv[4], baud);
  }
  // A known command reaching here had an argument count that matched none of its forms.
  if (command == "status" || command == "stop" || command == "start" || command == "dump" ||
      command == "exchange") {
    return usageError("wrong number of arguments");
  }
  // Any other first argument, including a stray option, is reported by name.
  std::string message = "unknown command '" + std::string(command) + "'";
  return usageError(message.c_str());
}
