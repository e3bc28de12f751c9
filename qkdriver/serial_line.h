// Opening and configuring a serial line for a port named "COMn".
#ifndef QKDRIVER_SERIAL_LINE_H
#define QKDRIVER_SERIAL_LINE_H

#include <string>

namespace qkdriver {

// The device path of port "COMn" (n 1..99): $QK_COMn when set, else
// /dev/ttyS<n-1>. Returns false for any other name.
bool serialDevicePath(const char* port_name, std::string* path);

// True for the baud rates a line accepts (7-data-bit form removed).
bool supportedBaudRate(int rate);

// Opens the line exclusively and applies the settings: even parity, one stop
// bit, 8 data bits (7 when the top byte of `baud` is 7 and the rate is in the
// low 24 bits), raw binary mode, no flow control, DTR and RTS on. A pseudo-
// terminal, which keeps only bytes, opens even when it refuses parity or data
// bits. Reports a failure to open with the port name as context. Returns the
// descriptor, or -1 (the line is closed again).
int openSerialLine(const char* port_name, int baud);

// Sets a baud rate that has no termios constant (kernel arbitrary-rate call).
bool setArbitraryBaudRate(int fd, int rate);

}  // namespace qkdriver

#endif  // QKDRIVER_SERIAL_LINE_H
