// A small client of the link library for tests that need a second process.
//
//   qkclient_helper open NAME SLAVE BAUD APPID FLAGS [open ...] (hold|exit|close)
//     Opens each device (APPID: a letter, "?" or "0"; SLAVE: a letter; FLAGS:
//     decimal application flags) and prints "OPEN <result> <port> <dev> <app>"
//     for each. Then: hold prints "HOLDING" and sleeps until killed; exit
//     prints "EXIT" and ends normally without closing (the library's
//     process-end cleanup runs); close closes every opened device, printing
//     "CLOSE <result>" for each, and ends.
//   qkclient_helper hold-mutex
//     Takes the command mutex through the platform layer, prints "HELD" (or
//     "NOT-HELD") and sleeps until killed.
//   qkclient_helper asycom PORT
//     Registers serial port number PORT with asycom_open, prints
//     "ASYCOM <result> <index>" and ends without asycom_close.
//   qkclient_helper start-with-closed-output
//     Makes its standard output and error a pipe whose reading end is closed
//     (as for "program | head -1" after head ended), then starts the driver
//     with qk_start_drvr; the exit status is the result's absolute value.
//
// Every line is flushed at once, so a test can wait for it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qk_platform.h"
#include "qkapi/qkapi.h"

namespace {

void say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

[[noreturn]] void sleepUntilKilled() {
  for (;;) pause();
}

int usage() {
  fprintf(stderr,
          "usage: qkclient_helper open NAME SLAVE BAUD APPID FLAGS [open ...] (hold|exit|close)\n"
          "       qkclient_helper hold-mutex\n");
  return 2;
}

int appIdOf(const char* text) {
  if (strcmp(text, "0") == 0) return 0;
  return static_cast<unsigned char>(text[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "hold-mutex") == 0) {
    static qk::NamedMutex mutex;  // never unlocked: the test kills us holding it
    bool held = mutex.open(QK_MUTEX_NAME) == 0 && mutex.lock(10000);
    say(held ? "HELD" : "NOT-HELD");
    sleepUntilKilled();
  }

  if (argc == 3 && strcmp(argv[1], "asycom") == 0) {
    int index = -1;
    int rc = asycom_open(&index, atoi(argv[2]), 9600);
    say("ASYCOM " + std::to_string(rc) + " " + std::to_string(index));
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "start-with-closed-output") == 0) {
    int ends[2];
    if (pipe(ends) != 0) return 100;
    close(ends[0]);
    signal(SIGPIPE, SIG_IGN);  // this process survives; the driver must too
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    close(ends[1]);
    return -qk_start_drvr();
  }

  std::vector<qk_dev_handle> handles;
  int i = 1;
  while (i + 5 < argc && strcmp(argv[i], "open") == 0) {
    qk_dev_handle h;
    int rc = qk_dev_open(appIdOf(argv[i + 4]), atoi(argv[i + 5]), argv[i + 1],
                         static_cast<unsigned char>(argv[i + 2][0]), atoi(argv[i + 3]), 0, &h);
    say("OPEN " + std::to_string(rc) + " " + std::to_string(h.port) + " " +
        std::to_string(h.dev) + " " + std::to_string(h.app));
    if (rc == 0) handles.push_back(h);
    i += 6;
  }
  if (i != argc - 1 || i == 1) return usage();

  std::string action = argv[i];
  if (action == "hold") {
    say("HOLDING");
    sleepUntilKilled();
  }
  if (action == "exit") {
    say("EXIT");
    return 0;
  }
  if (action == "close") {
    for (auto& h : handles) say("CLOSE " + std::to_string(qk_dev_close(&h)));
    return 0;
  }
  return usage();
}
