// The simulator's parsers of outside input: the byte reader that splits what a
// driver sends into polls, frames and control bytes, the reply table file, and
// the datagram decoder of the network side. No input may crash them; a frame
// the reader reports is consistent with its raw bytes, and a decoded datagram
// encodes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "qksim/datagram.h"
#include "qksim/frame.h"
#include "qksim/reply_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumbra::qksim::DriverByteReader reader;
  for (size_t i = 0; i < size; ++i) {
    auto unit = reader.push(data[i]);
    if (unit && unit->kind == lumbra::qksim::DriverByteReader::Unit::Kind::kFrame) {
      if (unit->raw.size() < 6 || unit->body.size() > unit->raw.size() ||
          unit->raw.size() > lumbra::qksim::DriverByteReader::kMaxFrame) {
        abort();
      }
    }
  }
  std::string error;
  lumbra::qksim::parseReplyTable(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (auto datagram = lumbra::qksim::parseDatagram({data, size}, &error)) {
    if (lumbra::qksim::encodeDatagram(datagram->header, datagram->data) != lumbra::qksim::Bytes(data, data + size)) {
      abort();
    }
  }
  return 0;
}
