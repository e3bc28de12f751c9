/*
 * Turns one received telegram body into the bodies to send back, chosen by the layer: nothing, the
 * body itself, a table reply behind the kept prefix, or whatever the callback returns. The table
 * and echo layers give at most one answer; the callback may give several or none.
 */
#include "instrument_layer.h"

#include <algorithm>
#include <utility>

namespace lumbra::qksim {

std::vector<Bytes> runLayer(InstrumentLayer layer, const ReplyTable& table,
                            const TelegramCallback& callback, const Bytes& body,
                            size_t prefix_length) {
  std::vector<Bytes> answers;
  switch (layer) {
    case InstrumentLayer::kNone:
      break;
    case InstrumentLayer::kEcho:
      answers.push_back(body);
      break;
    case InstrumentLayer::kTable: {
      // The prefix is clamped to the body, so a body shorter than prefix_length is all prefix and
      // looks up an empty key. With prefix 2 and body "AsR", the key is "R" and a hit replies "As"
      // followed by the table's value.
      const auto prefix_end = body.begin() + static_cast<std::ptrdiff_t>(std::min(prefix_length, body.size()));
      auto entry = table.find(Bytes(prefix_end, body.end()));
      if (entry != table.end()) {
        Bytes reply(body.begin(), prefix_end);
        reply.insert(reply.end(), entry->second.begin(), entry->second.end());
        answers.push_back(std::move(reply));
      }
      break;
    }
    case InstrumentLayer::kCallback:
      // An empty callback leaves the answer list empty.
      if (callback) answers = callback(body);
      break;
  }
  return answers;
}

}  // namespace lumbra::qksim
