// A simulated instrument (qksim's telegram layer) on one link, for tests and
// benchmarks that run the server against it: on the network (UDP on a
// loopback address, application id "B", spontaneous telegrams to the
// driver's spontaneous port) or as slave "A" on a serial line (a
// pseudo-terminal the driver opens as a COM port, application ids and
// sequence bytes in front of every telegram, spontaneous telegrams in the
// slave's poll queue). The simulator reads the protocol with code of its own.
//
// Thread safety: start and stop from one thread; the instrument's own
// operations and seen() may be called from any thread while it runs.
#ifndef TESTS_SUPPORT_SIMULATED_INSTRUMENT_H
#define TESTS_SUPPORT_SIMULATED_INSTRUMENT_H

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qksim/datagram.h"
#include "qksim/serial_simulator.h"
#include "qksim/telegram_instrument.h"
#include "qksim/udp_simulator.h"
#include "support/simulator_telegrams.h"

namespace lumbra::test {

enum class Link { kNetwork, kSerial };

inline std::string linkName(Link link) { return link == Link::kNetwork ? "Network" : "Serial"; }
inline void PrintTo(Link link, std::ostream* os) { *os << linkName(link); }

class SimulatedInstrument {
 public:
  // An instrument identifying as `model` ("4405"), not yet on a link.
  explicit SimulatedInstrument(const std::string& model)
      : instrument_(std::make_unique<qksim::TelegramInstrument>(model)) {}
  ~SimulatedInstrument() { stop(); }
  SimulatedInstrument(const SimulatedInstrument&) = delete;
  SimulatedInstrument& operator=(const SimulatedInstrument&) = delete;

  qksim::TelegramInstrument& instrument() { return *instrument_; }
  qksim::TelegramInstrument* operator->() { return instrument_.get(); }

  // Answers on the network at `address` (a loopback address of its own).
  // False with the reason in `error`.
  bool startNetwork(const std::string& address, std::string* error) {
    udp_ = qksim::UdpSimulator::create({.address = address,
                                        .app_id = 'B',
                                        .layer = qksim::InstrumentLayer::kCallback,
                                        .callback = instrument_->spontaneousCallback(1, true, false),
                                        .sequence_prefix = true},
                                       error);
    if (!udp_) return false;
    // The body's first byte is the sequence number (0), as in answers.
    instrument_->setSpontaneousSink([sim = udp_.get(), dropping = dropping_](qksim::Bytes body) {
      if (dropping->load()) return;
      const std::uint16_t sequence = body.front();
      sim->sendSpontaneous(qksim::Bytes(body.begin() + 1, body.end()), qksim::kKindData, sequence);
    });
    comPort_ = "\\\\" + address;
    return udp_->start(error);
  }

  // Answers as slave "A" on the pseudo-terminal whose master side is
  // `master`, which the driver opens as `comPort` ("COM1").
  bool startSerial(int master, const std::string& slavePath, const std::string& comPort, std::string* error) {
    serial_ = std::make_unique<qksim::SerialSimulator>(qksim::SerialLine::attach(master, slavePath));
    slave_ = serial_->addInstrument({.letter = 'A',
                                     .app_ids = true,
                                     .sequence = true,
                                     .layer = qksim::InstrumentLayer::kCallback,
                                     .callback = instrument_->spontaneousCallback(2, true, true)});
    if (slave_ == nullptr) {
      *error = "the serial simulator refused slave A";
      return false;
    }
    instrument_->setSpontaneousSink([s = slave_, dropping = dropping_](qksim::Bytes body) {
      if (!dropping->load()) s->queueTelegram(std::move(body));
    });
    comPort_ = comPort;
    return serial_->start(error);
  }

  // The group's COMPORT for this instrument ("\\127.0.0.x" or "COM1").
  const std::string& comPort() const { return comPort_; }

  // An instrument that answers nothing, or answers again.
  void setSilent(bool silent) {
    if (udp_) udp_->setFaults({.silent = silent});
    if (slave_ != nullptr) slave_->setSilent(silent);
  }

  // While dropping, the instrument's spontaneous telegrams are lost: what
  // changes then reaches the group only when it polls.
  void dropSpontaneous(bool drop) { dropping_->store(drop); }

  // The telegrams it received, without link prefixes, in order.
  std::vector<qksim::Bytes> seen() const { return receivedTelegrams(udp_.get(), serial_.get()); }
  int seenCount(const qksim::Bytes& telegram) const {
    const auto all = seen();
    return static_cast<int>(std::count(all.begin(), all.end(), telegram));
  }
  // The received telegrams as text, for failure messages.
  std::string seenText() const {
    std::string all;
    for (const qksim::Bytes& t : seen()) all += " " + std::string(t.begin(), t.end());
    return all;
  }

  // Ends the link side (also done by the destructor).
  void stop() {
    if (udp_) udp_->stop();
    if (serial_) serial_->stop();
  }

  // The telegram that stops spontaneous telegrams: what a group sends when it
  // closes the device.
  static qksim::Bytes spontaneousOff() { return {'p', 's', 's', 0, 0}; }

 private:
  std::unique_ptr<qksim::TelegramInstrument> instrument_;
  // Shared with the spontaneous sinks, which run on the simulator's thread.
  std::shared_ptr<std::atomic<bool>> dropping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<qksim::UdpSimulator> udp_;
  std::unique_ptr<qksim::SerialSimulator> serial_;
  qksim::SerialInstrument* slave_ = nullptr;
  std::string comPort_;
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_SIMULATED_INSTRUMENT_H
