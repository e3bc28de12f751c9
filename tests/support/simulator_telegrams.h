// What a simulated instrument received, as telegrams without link prefixes
// (serial: application id and sequence byte), in order, for tests that run
// the server against the simulator on either link.
#ifndef TESTS_SUPPORT_SIMULATOR_TELEGRAMS_H
#define TESTS_SUPPORT_SIMULATOR_TELEGRAMS_H

#include <vector>

#include "qksim/serial_simulator.h"
#include "qksim/udp_simulator.h"

namespace lumbra::test {

// The telegrams of the one simulator that is set (the other is null):
// datagrams that were no repeats, or serial frames of slave "A" with a good
// block check.
inline std::vector<qksim::Bytes> receivedTelegrams(const qksim::UdpSimulator* udp,
                                                   const qksim::SerialSimulator* serial) {
  std::vector<qksim::Bytes> telegrams;
  if (udp != nullptr) {
    for (const auto& datagram : udp->received()) {
      if (!datagram.repeat) telegrams.push_back(datagram.data);
    }
  } else if (serial != nullptr) {
    for (const auto& frame : serial->receivedFrames('A')) {
      if (frame.bcc_ok && frame.body.size() >= 2) telegrams.emplace_back(frame.body.begin() + 2, frame.body.end());
    }
  }
  return telegrams;
}

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_SIMULATOR_TELEGRAMS_H
