// Connection supervision of the communication manager: opening the device,
// watching whether the instrument answers, identifying it and preparing it
// for polling.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "comm/comm_mngr.h"
#include "logging/log.h"

namespace {

bool debugOn() { return debugEnabled.load(std::memory_order_relaxed) != 0; }

// The identification table: the model text of the "QV" reply and the device
// type model number that accepts it.
struct ModelEntry {
  const char* text;
  int model;
};
constexpr std::array<ModelEntry, 13> kModels = {{{"4405", 0},
                                                 {"4403", 1},
                                                 {"6605", 1},
                                                 {"4404", 2},
                                                 {"4402", 3},
                                                 {"4401", 4},
                                                 {"6606", 5},
                                                 {"6603", 6},
                                                 {"6601", 7},
                                                 {"6602", 7},
                                                 {"NVT900", 8},
                                                 {"6607", 9},
                                                 {"6604", 10}}};

// Whether the reply holds `text` from its third byte on.
bool namesModel(const std::vector<std::uint8_t>& reply, const char* text) {
  const std::size_t length = std::strlen(text);
  return reply.size() >= 2 + length && std::memcmp(reply.data() + 2, text, length) == 0;
}

// The error telegram of an instrument that is not set up for sequence
// numbers, as the library delivers it: sequence byte 'e', data 1 1 any 0.
bool isNoSequenceError(const std::vector<std::uint8_t>& data, int seq) {
  return seq == 'e' && data.size() == 4 && data[0] == 1 && data[1] == 1 && data[3] == 0;
}

// Four decimal digits; -1 when any of them is no digit.
int fourDigits(const std::uint8_t* digits) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    value = value * 10 + (digits[i] - '0');
  }
  return value;
}

constexpr std::uint8_t kSpontaneousOff[] = {'p', 's', 's', 0, 0};
constexpr std::uint8_t kIdentification[] = {'V'};
constexpr std::uint8_t kVersion[] = {'v', 'm', 'b'};

}  // namespace

void CommMngr::resetRetry() {
  retryWaitMs = 0;
  retryNextMs = 0;
  linesLogged = 0;
}

void CommMngr::logOnce(unsigned line, const char* text) {
  if ((linesLogged & line) != 0) return;
  linesLogged |= line;
  printer().print("%s", text);
}

void CommMngr::checkCommStatus() {
  Lock held = hold();
  switch (ioState) {
    case kClosed:
      if (IOTopicOpenForPoll(owner != nullptr ? owner->getComPort() : std::string(),
                             owner != nullptr ? owner->getSlaveAddress() : 0,
                             owner != nullptr ? owner->getBaudRate() : 0)) {
        failCount = 0;
        ioState = kOpen;
      } else {
        if (failCount == 0) printer().print("CommMngr::checkCommStatus: Can't activate Group");
        ++failCount;
      }
      break;
    case kOpen:
      if (link.alive(&device) == 1) {
        failCount = 0;
        ioState = kPreparing;
        resetRetry();
      } else {
        if (failCount == 0) printer().print("CommMngr::checkCommStatus: No communication. Waiting...");
        ++failCount;
      }
      break;
    case kPreparing:
      if (link.alive(&device) != 1) {
        ioState = kOpen;
        resetRetry();
        break;
      }
      // A failing preparation sleeps about a second with the group's lock
      // held, and that lock is the tree lock of every group: it is retried
      // at the next tick, then after pauses that double up to 10 s, so that
      // one wrong instrument does not stall the other groups.
      if (retryWaitMs > 0) break;
      if (prepare()) {
        failCount = 0;
        ioState = kCommunicating;
        resetRetry();
        printer().print("CommMngr::checkCommStatus: Communication initialized");
      } else {
        retryWaitMs = retryNextMs;
        retryNextMs = retryNextMs == 0 ? kRetryFirstMs : std::min(2 * retryNextMs, kRetryMaxMs);
      }
      break;
    case kCommunicating:
      if (link.alive(&device) != 1) {
        failCount = 0;
        ioState = kOpen;
        printer().print("CommMngr::checkCommStatus: No communication");
      }
      break;
    default:
      printer().print("CommMngr::checkCommStatus:  unknown ioState %d", ioState);
      break;
  }
}

bool CommMngr::IOTopicOpenForPoll(const std::string& name, int slave, int baud) {
  Lock held = hold();
  const bool network = name.size() >= 2 && name[0] == '\\' && name[1] == '\\';
  const int appId = network ? 'B' : '?';
  if (debugOn()) printer().print("qk_dev_open()");
  const int result = link.open(appId, QK_APP_SEQ | QK_APP_INIT_DOWN, name.c_str(), 'A' + slave, baud, &device);
  if (result < 0) {
    // Supervision retries the open on every tick: the line is written once
    // per episode of failures (failCount counts them), not 20 times a second.
    if (failCount == 0) printer().print("CommMngr::IOTopicOpenForPoll(): qk_dev_open return = %d    ERROR", result);
    markClosed();
    return false;
  }
  drain(0, true);
  return true;
}

void CommMngr::drain(int pauseMs, bool logEach) {
  // Bounded by count and time: an instrument that keeps sending (or a
  // driver that keeps delivering) must not keep the group's lock for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMaxMs);
  std::uint8_t buffer[CommLink::kReadBufferSize];
  int length = 0;
  int seq = 0;
  for (int count = 0; count < kDrainMaxTelegrams && read(&device, &length, buffer, &seq) == 0; ++count) {
    if (logEach && debugOn()) printer().print("Data received on qk_dev_open() seq=%d", seq);
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (pauseMs > 0) link.sleepMs(pauseMs);
  }
}

bool CommMngr::readOne(std::vector<std::uint8_t>& data, int& seq) {
  std::uint8_t buffer[CommLink::kReadBufferSize];
  int length = 0;
  if (read(&device, &length, buffer, &seq) != 0) return false;
  data.assign(buffer, buffer + std::clamp(length, 0, CommLink::kReadBufferSize - 1));
  return true;
}

bool CommMngr::modelAccepted(const std::vector<std::uint8_t>& reply, const DeviceType& type,
                             std::string& modelText) const {
  const ModelEntry* named = nullptr;
  for (const ModelEntry& entry : kModels) {
    if (namesModel(reply, entry.text)) {
      named = &entry;
      break;
    }
  }
  const std::size_t shown = named != nullptr ? std::strlen(named->text) : 4;
  modelText.assign(reply.begin() + 2, reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), 2 + shown)));
  if (type.getModel() == DeviceType::kUnknownModel) return named == nullptr;
  // "6601" and "6602" both name model 7, so every matching row counts.
  for (const ModelEntry& entry : kModels) {
    if (entry.model == type.getModel() && namesModel(reply, entry.text)) return true;
  }
  return false;
}

bool CommMngr::prepare() {
  if (failCount == 0) printer().print("CommMngr::checkCommStatus: initializing communication. Waiting...");
  // The identification lines appear for the first two attempts of an
  // episode, the version lines once (logOnce).
  const bool logIdentification = failCount < 2;
  ++failCount;

  if (updateManager != nullptr) updateManager->reactivateWeightPoints();
  logicalsEnabled = true;

  send(&device, sizeof kSpontaneousOff, kSpontaneousOff, 0, kSupervisionSeq);
  link.sleepMs(100);
  drain(kDrainPauseMs, false);

  const DeviceType type = getDeviceType();

  if (send(&device, sizeof kIdentification, kIdentification, 0, kSupervisionSeq) != 0) return false;
  link.sleepMs(500);
  std::vector<std::uint8_t> answer;
  int seq = 0;
  if (!readOne(answer, seq)) return false;
  if (isNoSequenceError(answer, seq)) {
    if (logIdentification) {
      printer().print("CommMngr::checkCommStatus: KM44xx must have software config:sequence number enabled");
    }
    return false;
  }
  if (answer.size() < 2 || answer[0] != 'Q' || answer[1] != 'V') return false;
  deviceVersion.assign(answer.begin() + 2, answer.end());

  std::string modelText;
  if (!modelAccepted(answer, type, modelText)) {
    if (logIdentification) {
      printer().print("CommMngr::checkCommSTatus: device identifies as <KM%Fs>. Check Group config",
                      modelText.c_str());
    }
    return false;
  }
  printer().print("CommMngr::device identifies as <%Fs>", deviceVersion.c_str());

  if (type.getFamily() == 1) return true;

  if (send(&device, sizeof kSpontaneousOff, kSpontaneousOff, 0, kSupervisionSeq) != 0) return false;
  link.sleepMs(200);
  drain(kDrainPauseMs, false);
  if (send(&device, sizeof kVersion, kVersion, 0, kSupervisionSeq) != 0) return false;
  link.sleepMs(200);
  if (!readOne(answer, seq)) return false;
  if (isNoSequenceError(answer, seq)) {
    logOnce(kLineVersionNoSequence, "CommMngr::checkCommStatus: KM44xx must have software config:sequence number enabled");
    return false;
  }

  if (type.getModel() == 0) {
    static const char kPrefix[] = "qvmb4405";
    if (answer.size() != 16 || std::memcmp(answer.data(), kPrefix, 8) != 0) {
      logOnce(kLineWrongVmb, "CommMngr::checkCommStatus: wrong vmb answer");
      return false;
    }
    const int hardware = fourDigits(answer.data() + 8);
    const int software = fourDigits(answer.data() + 12);
    if (!(hardware > 19 && software > 80)) {
      logOnce(kLineOldVersion, "CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version");
      return false;
    }
  }

  if (type.getFamily() == 2) {
    if (!checkConfigInfo()) return false;
    if (logicalsEnabled && updateManager != nullptr) updateManager->reRequestSpontaneous();
  }
  return true;
}

bool CommMngr::checkConfigInfo() {
  Lock held = hold();
  static const std::uint8_t kConfigVersion[] = {'a', 'v'};
  auto* message = new CMessage(kConfigVersion, sizeof kConfigVersion, CMessage::SIMPLE, this);
  const std::string name = getName();
  if (!sendMessageAndWait(message)) {
    printer().print("CommMngr::checkConfigInfo: could not get phase config version info for group: %Fs",
                    name.c_str());
    return false;
  }
  std::unique_ptr<CMessage> reply(message);
  int position = 1;
  std::uint32_t reported = 0;
  try {
    reported = static_cast<std::uint32_t>(reply->getLongLE(position));
  } catch (const ReplyReadError&) {
    // A "q" without the four bytes of the id is no usable answer.
    printer().print("CommMngr::checkConfigInfo: could not get phase config version info for group: %Fs",
                    name.c_str());
    return false;
  }
  const auto expected = static_cast<std::uint32_t>(owner != nullptr ? owner->getConfigId() : 0);
  if (reported == expected) {
    if (debugOn()) {
      printer().print("CommMngr::checkConfigInfo: phase configuration (version) ok, logicals enabled %Fs",
                      name.c_str());
    }
  } else {
    printer().print("CommMngr::checkConfigInfo: phase configuration NOT ok (version), logicals disabled %Fs",
                    name.c_str());
    logicalsEnabled = false;
  }
  return true;
}
