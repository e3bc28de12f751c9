// The simulator's parsers of outside input: the byte reader that splits what a
// driver sends into polls, frames and control bytes, and the reply table file.
// No input may crash them; a frame the reader reports is consistent with its
// raw bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>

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
  return 0;
}
