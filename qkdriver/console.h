// Console output of the driver: the system error report and the key press
// wait of the start-up refusals. All output goes to standard output.
#ifndef QKDRIVER_CONSOLE_H
#define QKDRIVER_CONSOLE_H

namespace qkdriver {

// Prints "<context> :: GetLastError=<code> :: <text>" for the system error
// `code` (errno); 0 takes the current errno.
void reportSystemError(const char* context, int code);

// Waits for a key press, looking every 100 ms at most 50 times. On a terminal
// a key is read in non-canonical mode; without a terminal any input data or
// the end of input counts as the key, so /dev/null never waits.
void waitForKeyPress();

}  // namespace qkdriver

#endif  // QKDRIVER_CONSOLE_H
