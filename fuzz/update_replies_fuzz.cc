// What an instrument answers and sends by itself, as the update manager
// decodes it: poll replies for memory and logical items of every type,
// one-point and all-points weight replies, and spontaneous "sps", "spa",
// "slsi" and "slsb" telegrams, with arbitrary bytes and lengths. Each
// telegram lies in a heap buffer of exactly its length, so a read past its
// end is caught by AddressSanitizer.
//
// Input: one byte that picks the device model (families 1, 2 and 3, and
// model 9 with the second weight record layout), then telegrams, each a
// kind byte, a length byte and that many bytes (fewer at the end).
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm_mngr.h"
#include "items/update_mngr.h"
#include "logging/log.h"
#include "support/comm_test_support.h"
#include "support/scripted_comm_link.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::ScriptedCommLink;
using lumbra::test::TestGroup;
using lumbra::test::TestUpdateGroup;
using Bytes = std::vector<uint8_t>;

const int kModels[] = {2, 0, 5, 9};
const char* const kModelTexts[] = {"4404", "4405", "6606", "6607"};

struct Setup {
  explicit Setup(int choice) {
    const int model = kModels[choice];
    commGroup.setModel(model);
    group.type.setModel(model);
    group.comm = &comm;
    comm.init(&commGroup, commGroup.lock);
    updates.setOwner(&group, commGroup.lock);
    updates.setCommMngr(&comm);
    updates.init();
    const std::string identification = std::string("QV") + kModelTexts[choice] + " V1.00";
    const std::string version = std::string("qvmb") + kModelTexts[choice] + "00200081";
    link.onWrite = [this, identification, version](const ScriptedCommLink::Telegram& t) {
      if (t.data == Bytes{'V'}) link.deliver(t.seq, identification);
      if (t.data == Bytes{'v', 'm', 'b'}) link.deliver(t.seq, version);
      if (t.data == Bytes{'a', 'v'}) link.deliver(t.seq, Bytes{'q', 0, 0, 0, 0});
    };
    for (int i = 0; i < 4 && !comm.isConnected(); ++i) updates.updatePoints(50);
    link.onWrite = nullptr;

    for (const char* name : {"ST_WGT_A", "ST_WGT_B", "ST_WPA", "ST_WPB"}) status(name, VT_BSTR);
    CQKPoint* master = group.items["ST_WGT_A"];
    for (const char* suffix : {"_GROSS_FORMATTED", "_GROSS_MEASURED", "_GROSS_ZERO", "_NET_FORMATTED"}) {
      CQKPoint* dependent = status(std::string("ST_WGT_A") + suffix, VT_BSTR);
      dependent->setIsDependent(true);
      dependent->setMaster(master);
      master->addDependent(dependent);
    }
    const VARTYPE types[] = {VT_BOOL, VT_UI1, VT_UI2, VT_I4, VT_R4, VT_BSTR, VT_ARRAY | VT_UI1, VT_R8};
    for (VARTYPE type : types) {
      auto item = std::make_unique<CQKPoint>();
      item->setOwner(&group);
      item->setName("m" + std::to_string(type));
      item->setCanonicalType(type);
      item->setMaxStringLength(40);
      item->setFlag(CQKPoint::itemSpm);
      pollItems.push_back(item.get());
      items.push_back(std::move(item));
      auto logical = std::make_unique<CQKPoint>();
      logical->setOwner(&group);
      logical->setName("L" + std::to_string(type));
      logical->setCanonicalType(type);
      logical->setMaxStringLength(40);
      // Keys 10 00 01 i (an "sps" bit) and 01 02 04 i (an "spa" value).
      logical->setLogicalAddress({0x00, 0x10, 1, static_cast<uint8_t>(1 + pollItems.size() % 4), 0, 0, 0});
      logical->setFlag(CQKPoint::itemLogical);
      updates.activatePoint(logical.get());
      pollItems.push_back(logical.get());
      items.push_back(std::move(logical));
    }
  }

  CQKPoint* status(const std::string& name, VARTYPE type) {
    auto item = std::make_unique<CQKPoint>();
    item->setOwner(&group);
    item->setName(name);
    item->setCanonicalType(type);
    item->setIoKind(CQKPoint::ioStatus);
    CQKPoint* kept = item.get();
    items.push_back(std::move(item));
    group.items[name] = kept;
    return kept;
  }

  ScriptedCommLink link;
  TestGroup commGroup;
  TestUpdateGroup group;
  std::vector<std::unique_ptr<CQKPoint>> items;
  std::vector<CQKPoint*> pollItems;
  CommMngr comm{link};
  UpdateMngr updates;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumbra::test::discardLogLines();
  if (size == 0) return 0;
  Setup setup(data[0] % 4);
  size_t position = 1;
  while (position < size) {
    const uint8_t kind = data[position++];
    const size_t length = position < size ? data[position++] : 0;
    const size_t available = std::min(length, size - position);
    // A buffer of exactly the telegram's length.
    std::unique_ptr<uint8_t[]> telegram(new uint8_t[available > 0 ? available : 1]);
    if (available > 0) memcpy(telegram.get(), data + position, available);
    position += available;
    const int n = static_cast<int>(available);
    switch (kind % 4) {
      case 0: {
        CQKPoint* item = setup.pollItems[(kind / 4) % setup.pollItems.size()];
        item->setState(PollItem::pollSent);
        CMessage message(item, CMessage::POLL, &setup.updates);
        setup.updates.getReplies_poll(telegram.get(), n, &message);
        break;
      }
      case 1:
        setup.updates.decode_Lsi(telegram.get(), n);
        break;
      case 2:
        setup.updates.decode_Lsix(telegram.get(), n);
        break;
      case 3:
        setup.updates.getReplies_spontan(telegram.get(), n);
        break;
    }
  }
  return 0;
}
