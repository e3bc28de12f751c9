// Replies of an instrument as the server reads them: a block poll reply
// applied to a block whose items cover every memory kind and every offset
// class (the last bytes of the block included), and the reply readers of a
// telegram driven by the input. No input may crash, read outside the reply
// or write outside an item; readers report a read past the end as an error.
//
// Input: the reply bytes. The readers' sequence comes from the reply itself.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/comm_mngr_client.h"
#include "comm/message.h"
#include "base/device_type.h"
#include "items/bit_block.h"
#include "items/qk_point.h"
#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

struct Rig {
  Rig() {
    block.init(0);
    const struct {
      VARTYPE type;
      uint32_t bits;
      uint16_t element;
    } kinds[] = {{VT_BOOL, 1, 0},   {VT_BOOL, 1, 511}, {VT_UI1, 8, 63},  {VT_UI2, 16, 31},
                 {VT_I4, 32, 15},   {VT_R4, 32, 14},   {VT_I4, 32, 0},   {VT_UI2, 16, 0}};
    DeviceType type;
    type.setModel(0);
    for (const auto& k : kinds) {
      auto item = std::make_unique<CQKPoint>();
      item->setCanonicalType(k.type);
      item->setSizeBits(k.bits);
      item->setElementIndex(k.element);
      item->setFlag(CQKPoint::itemSpm | CQKPoint::itemBlockable);
      int active = 0;
      block.addItem(item.get(), active, type);
      items.push_back(std::move(item));
    }
  }
  lumbra::test::NamedClient client{"FUZZ"};
  std::vector<std::unique_ptr<CQKPoint>> items;
  CBitBlock block;
};

void readAll(const uint8_t* data, size_t size) {
  CMessage message;
  message.setReply(data, size);
  int pos = 0;
  for (size_t step = 0; step < size && pos >= 0 && static_cast<size_t>(pos) < size; ++step) {
    const int choice = data[step] % 8;
    try {
      switch (choice) {
        case 0: message.getByte(pos); break;
        case 1: message.getShortLE(pos); break;
        case 2: message.getShortBE(pos); break;
        case 3: message.getLongLE(pos); break;
        case 4: message.getLongBE(pos); break;
        case 5: message.getText(pos, data[step] / 8); break;
        case 6: message.getCountedText(pos); break;
        default: message.getBytes(pos, pos + data[step] / 8); ++pos; break;
      }
    } catch (const ReplyReadError&) {
      ++pos;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Log lines of rejected replies go nowhere (without a target they would go
  // to standard error).
  lumbra::test::discardLogLines();
  static Rig rig;
  rig.block.setState(2);  // its poll is out
  rig.block.updateBlock(data, size, rig.client);
  readAll(data, size);
  return 0;
}
