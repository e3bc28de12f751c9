// The layer of a simulated instrument that answers received telegrams: the
// same on every link, serial or network.
//
// A telegram body may begin with prefix bytes that the link adds (on the
// serial line an application id and a sequence byte, when the instrument is
// told to expect them); on the network the whole body is data. The table
// layer looks up the data after the prefix and keeps the prefix in its reply.
//
// Thread safety: runLayer() is pure apart from what the callback does; it may
// be called from any thread.
#ifndef TOOLS_QKSIM_INSTRUMENT_LAYER_H
#define TOOLS_QKSIM_INSTRUMENT_LAYER_H

#include <cstddef>
#include <functional>
#include <vector>

#include "frame.h"
#include "reply_table.h"

namespace lumbra::qksim {

// Receives the full body of an accepted telegram; returns the bodies (full,
// prefixes included) to send back.
using TelegramCallback = std::function<std::vector<Bytes>(const Bytes& body)>;

enum class InstrumentLayer {
  kNone,      // received telegrams are accepted and left unanswered
  kEcho,      // answer with the received body (prefixes and data)
  kTable,     // answer with table[data], prefixes as received; no entry, no answer
  kCallback,  // answer with whatever the callback returns (nothing without one)
};

// The answers of `layer` to `body`, whose first `prefix_length` bytes (fewer
// when the body is shorter) are link prefixes. `table` serves kTable and
// `callback` kCallback; the callback runs on the caller's thread.
std::vector<Bytes> runLayer(InstrumentLayer layer, const ReplyTable& table,
                            const TelegramCallback& callback, const Bytes& body,
                            size_t prefix_length);

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_INSTRUMENT_LAYER_H
