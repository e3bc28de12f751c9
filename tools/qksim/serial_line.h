// The instrument end of a serial line: either a pseudo-terminal that the
// simulator creates (the driver opens its slave side as a COM port) or a real
// serial device.
//
// A pseudo-terminal carries bytes only: it keeps neither parity, nor 7 data
// bits, nor the timing of a baud rate.
//
// Thread safety: a SerialLine is used by one thread at a time (the
// simulator's line thread once it runs); the accessors of constant data may be
// called from any thread.
#ifndef TOOLS_QKSIM_SERIAL_LINE_H
#define TOOLS_QKSIM_SERIAL_LINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace lumbra::qksim {

class SerialLine {
 public:
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Creates a pseudo-terminal in raw mode and keeps its master side. The
  // slave path (path()) is what the driver opens, e.g. QK_COM1=<path>.
  // Returns nullptr with a reason in `error` when no pseudo-terminal can be
  // had.
  static std::unique_ptr<SerialLine> openPseudoTerminal(std::string* error);

  // Opens a serial device for reading and writing, exclusively, raw, with
  // even parity, one stop bit, 8 data bits (7 with `seven_data_bits`), no
  // flow control, DTR and RTS on, at `baud` (a standard rate, or any rate the
  // device's driver accepts). Returns nullptr with a reason in `error` when the
  // device cannot be opened or refuses the settings.
  static std::unique_ptr<SerialLine> openDevice(const std::string& path, unsigned baud,
                                                bool seven_data_bits, std::string* error);

  // Serves a descriptor opened elsewhere (e.g. a test's pseudo-terminal
  // master). It is set non-blocking and not closed by the SerialLine.
  static std::unique_ptr<SerialLine> attach(int descriptor, std::string path);

  // The path the other end opens: the slave path of a pseudo-terminal, the
  // device path of a real line.
  const std::string& path() const { return path_; }
  bool isPseudoTerminal() const { return pseudo_terminal_; }
  int descriptor() const { return fd_; }

  enum class ReadStatus {
    kData,     // bytes were read
    kNothing,  // nothing arrived in time
    kNoPeer,   // pseudo-terminal whose slave side nobody holds open
    kError,    // the device failed
  };
  struct ReadResult {
    ReadStatus status = ReadStatus::kNothing;
    size_t count = 0;
  };

  // Waits up to `timeout` for bytes and reads what is there into `buffer`.
  // Returns early with kNothing when `wake_descriptor` (>= 0) becomes
  // readable. Blocks in poll(), never spins.
  ReadResult read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                  int wake_descriptor);

  // Writes all of `bytes`, waiting up to 1 s for room. False when the line
  // failed, nobody holds the other end, or the time ran out.
  bool write(std::span<const uint8_t> bytes);

 private:
  SerialLine(int fd, std::string path, bool pseudo_terminal, bool owned);

  int fd_;
  std::string path_;
  bool pseudo_terminal_;
  bool owned_;
};

// Applies a baud rate without a termios constant through the kernel's
// arbitrary-rate interface; false when the device refuses it.
bool setArbitraryBaud(int fd, unsigned baud);

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_SERIAL_LINE_H
