/*
 * Places memory items in 64-byte blocks and turns one block poll reply into values for every item
 * in the block. addItem packs each item's byte offset and bit mask into one word and, for the
 * first entry, builds the telegram that buildPollTelegram hands out. updateBlock checks the reply
 * against the poll state, unpacks each entry and passes four bytes to updateBlockPoint, which
 * stores them by the item's canonical type. Every operation takes pointLock(); updateBlock reads
 * the manager's name before taking it.
 */
#include "items/bit_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/log.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

}  // namespace

std::uint32_t blockIndexOf(const CQKPoint& item) {
  Hold hold(pointLock());
  const std::uint32_t index = item.getElementIndex();
  const std::uint32_t bits = item.getSizeBits();
  // A 16-bit item at element 40 has byte address 40 × 16 / 8 = 80, so block 1; a bit item at
  // element 605 has byte address 75, also block 1.
  const std::uint32_t byteAddress = bits == 1 ? index / 8 : index * bits / 8;
  return byteAddress / CBitBlock::kBlockBytes;
}

void CBitBlock::init(int index) {
  Hold hold(pointLock());
  // Index 3 gives start address 192.
  startAddress = CBitBlock::kBlockBytes * static_cast<std::uint32_t>(index);
  name = "Block " + std::to_string(index);
}

bool CBitBlock::addItem(CQKPoint* item, int& activeBlocks, const DeviceType& deviceType) {
  if (item == nullptr) return false;
  Hold hold(pointLock());
  // The checks come before setFlag, so a refused item keeps its flags.
  if (!item->testFlag(CQKPoint::itemSpm) || item->getCanonicalType() == VT_BSTR) return false;
  item->setFlag(CQKPoint::itemValuePending);
  // Only the first entry counts the block as active and builds the telegram; later entries reuse
  // it.
  if (entries.empty()) {
    ++activeBlocks;
    pollTelegram = {'m', 'r', 'b', static_cast<std::uint8_t>(startAddress >> 8),
                    static_cast<std::uint8_t>(startAddress), static_cast<std::uint8_t>(kBlockBytes)};
  }
  const std::uint32_t index = item->getElementIndex();
  const std::uint32_t bits = item->getSizeBits();
  std::uint32_t offset;
  std::uint32_t mask = 0;
  if (bits == 1) {
    // Element 605 in block 1: offset 75 - 64 = 11, and 605 % 8 = 5 gives mask 0x80 >> 5 = 0x04 on
    // families 2 and 3, 1 << 5 = 0x20 on the others.
    offset = index / 8 - startAddress;
    const int family = deviceType.getFamily();
    mask = (family == 2 || family == 3) ? (0x80u >> (index % 8)) : (1u << (index % 8));
  } else {
    offset = index * (bits / 8) - startAddress;
  }
  // Offset 11 with mask 0x04 packs to 0x0B04; other sizes keep mask 0.
  entries.push_back({item, (offset & 0xFFFFu) << 8 | mask});
  return true;
}

bool CBitBlock::removeItem(CQKPoint* item, int& activeBlocks) {
  Hold hold(pointLock());
  if (entries.empty()) return false;
  // Only the first entry for the item is removed.
  const auto found = std::find_if(entries.begin(), entries.end(), [item](const Entry& e) { return e.item == item; });
  if (found != entries.end()) {
    entries.erase(found);
    // The block stops counting as active, and goes idle, only when its last entry leaves.
    if (entries.empty()) {
      --activeBlocks;
      state = idle;
    }
  }
  return true;
}

void CBitBlock::clear() {
  Hold hold(pointLock());
  entries.clear();
}

std::size_t CBitBlock::entryCount() const {
  Hold hold(pointLock());
  return entries.size();
}

std::vector<CBitBlock::Entry> CBitBlock::getEntries() const {
  Hold hold(pointLock());
  return entries;
}

std::uint32_t CBitBlock::getStartAddress() const {
  Hold hold(pointLock());
  return startAddress;
}

bool CBitBlock::buildPollTelegram(std::vector<std::uint8_t>& bytes) const {
  Hold hold(pointLock());
  // The bytes are replaced even when the block has no entries.
  bytes.assign(pollTelegram.begin(), pollTelegram.end());
  return !entries.empty();
}

int CBitBlock::updateBlock(const std::uint8_t* reply, std::size_t length, const CommMngrClient& manager) {
  // A null reply is treated as empty, so the checks below and at() never read through it.
  if (reply == nullptr) length = 0;
  // The manager's name is guarded by the tree lock, which comes before the
  // item lock: read it first.
  const std::string managerName = manager.getNameC();
  const char* topicName = managerName.c_str();
  // Reply byte `i`, or 0 beyond the reply.
  auto at = [reply, length](std::size_t i) -> std::uint8_t { return i < length ? reply[i] : 0; };

  Hold hold(pointLock());
  const int address = static_cast<int>(startAddress);
  if (state != pollSent) {
    if (debugEnabled.load(std::memory_order_relaxed) != 0) {
      logText("CBitBlock::updateBlock: got block poll reply for T:%Fs B:%d but state = %d", topicName, address, state);
    }
    state = idle;
    return 0;
  }
  // The state is reset before the checks, so every dropped reply below still leaves the block
  // idle.
  state = idle;

  // An error answer starts with 'e'; code bytes a short reply lacks print as 00 through at().
  if (length < 4 || std::memcmp(reply, "qmrb", 4) != 0) {
    if (length > 0 && reply[0] == 'e') {
      char code[32];
      std::snprintf(code, sizeof code, "e %02X %02X %02X", at(1), at(2), at(3));
      logText("CBitBlock::updateBlock: T:%Fs B:%d device reported error <%Fs>", topicName, address, code);
    } else {
      logText("CBitBlock::updateBlock: T:%Fs B:%d got unknown answer <%Fs>", topicName, address,
              telegramText(reply, length).c_str());
    }
    return 0;
  }
  if (length != kReplyLength) {
    logText("CBitBlock::updateBlock: T:%Fs B:%d answer wrong length %d", topicName, address, static_cast<int>(length));
    return 0;
  }

  for (const Entry& entry : entries) {
    const std::size_t offset = (entry.position >> 8) & 0xFFFFu;
    const std::uint32_t mask = entry.position & 0xFFu;
    // Offset 11 reads reply byte 15.
    const std::size_t first = 4 + offset;  // data[offset] in the reply
    std::array<std::uint8_t, 4> raw{};
    switch (entry.item->getSizeBits()) {
      case 1:
        raw[0] = (at(first) & mask) != 0 ? 1 : 0;
        break;
      case 8:
      case 16:
      case 32:
        // Four bytes are copied for every size; an item at offset 62 reads bytes 66 and 67, then 0
        // for bytes 68 and 69.
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = at(first + i);
        break;
      // The item is skipped, so its value and its itemValuePending flag stay as they were.
      default:
        logText("CBitBlock::updateBlock: T:%Fs B:%d invalid ptType", topicName, address);
        continue;
    }
    updateBlockPoint(entry.item, raw);
  }
  return 1;
}

int CBitBlock::updateBlockPoint(CQKPoint* item, const std::array<std::uint8_t, 4>& raw) {
  // The mutex is recursive, so updateBlock can call this while it already holds pointLock().
  Hold hold(pointLock());
  if (!item->testFlag(CQKPoint::itemSpm)) {
    logText("updateBlockPoint: poll answer, point is not SPM");
  } else {
    switch (item->getCanonicalType()) {
      case VT_BOOL:
        item->setValue((raw[0] & 1) != 0);
        break;
      case VT_UI1:
        item->setValue(static_cast<unsigned char>(raw[0]));
        break;
      case VT_UI2:
        // Big-endian: raw {0x01, 0x02} gives 258.
        item->setValue(static_cast<unsigned short>(raw[0] * 256 + raw[1]));
        break;
      case VT_I4: {
        const std::uint32_t w = static_cast<std::uint32_t>(raw[0]) << 24 | static_cast<std::uint32_t>(raw[1]) << 16 |
                                static_cast<std::uint32_t>(raw[2]) << 8 | raw[3];
        // The 32 bits are read as signed: 0xFFFFFFFE gives -2.
        item->setValue(static_cast<long>(static_cast<std::int32_t>(w)));
        break;
      }
      case VT_R4: {
        const std::uint32_t w = static_cast<std::uint32_t>(raw[0]) << 24 | static_cast<std::uint32_t>(raw[1]) << 16 |
                                static_cast<std::uint32_t>(raw[2]) << 8 | raw[3];
        float value;
        // The bits are copied into the float as they are: 0x3F800000 gives 1.0.
        std::memcpy(&value, &w, sizeof value);
        item->setValue(value);
        break;
      }
      default:
        logText("updateBlockPoint: poll answer, unrecognized point type");
        break;
    }
  }
  // The flag is cleared even when no value was stored.
  item->clearFlag(CQKPoint::itemValuePending);
  return 1;
}
