// CBitBlock: one 64-byte block of an instrument's memory area, polled with
// one telegram on behalf of every active memory item that lies in it.
//
// The update manager of a device group owns 128 blocks, which together cover
// byte addresses 0 to 8191 (block i: bytes 64 × i to 64 × i + 63). They live
// as long as the manager and are only emptied, never deleted. A block is a
// PollItem named "Block <index>"; while at least one item uses it, the
// manager keeps it on its poll list.
//
// Thread safety: like every poll item, a block's fields (its entries too) are
// guarded by pointLock(), which each operation takes for its whole run. The
// update manager calls the operations under the tree lock.
#ifndef LUMBRA_SHELL_ITEMS_BIT_BLOCK_H
#define LUMBRA_SHELL_ITEMS_BIT_BLOCK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/comm_mngr_client.h"
#include "base/device_type.h"
#include "items/poll_item.h"
#include "items/qk_point.h"

class CBitBlock : public PollItem {
 public:
  static constexpr std::uint32_t kBlockBytes = 64;
  // The blocks of one update manager.
  static constexpr int kBlockCount = 128;
  // A usable reply: "qmrb" and the 64 bytes.
  static constexpr std::size_t kReplyLength = 68;

  // One item that takes its value from the block.
  struct Entry {
    CQKPoint* item;  // not owned
    // Bits 0-7: bit mask inside the byte (bit items only, else 0);
    // bits 8-23: byte offset of the item's first byte inside the block.
    std::uint32_t position;
  };

  // Start address 0, no entries, idle; call init() before use.
  CBitBlock() = default;
  CBitBlock(const CBitBlock&) = delete;
  CBitBlock& operator=(const CBitBlock&) = delete;

  // startAddress := 64 × index, name := "Block <index>".
  void init(int index);

  // Adds a memory item to the block and sets its itemValuePending flag. The
  // first entry adds 1 to `activeBlocks` and builds the poll telegram. Bit
  // masks follow the device family: on families 2 and 3 bit 0 of a byte is
  // its most significant bit, on others its least significant bit.
  // False (nothing changes) for an item that is not itemSpm or is a text
  // (VT_BSTR).
  bool addItem(CQKPoint* item, int& activeBlocks, const DeviceType& deviceType);

  // Removes the item's entry. When that empties the block, `activeBlocks`
  // loses 1 and the state becomes idle. False only when the block had no
  // entries at all (also true when the item was not in the block).
  bool removeItem(CQKPoint* item, int& activeBlocks);

  // Drops every entry (the manager resets its block count itself).
  void clear();
  std::size_t entryCount() const;
  std::vector<Entry> getEntries() const;
  std::uint32_t getStartAddress() const;

  // Replaces `bytes` with the 6-byte poll telegram: "mrb", the start
  // address (high byte, low byte) and 64. Returns whether the block has
  // entries.
  bool buildPollTelegram(std::vector<std::uint8_t>& bytes) const;

  // Applies a block poll reply of `length` bytes at `reply`; `manager` is
  // the update manager (its name appears in the lines as "T:"). Returns 1
  // when the reply was used, else 0. Any reply makes the block idle again.
  // Dropped with a line: a reply while no poll is out (only with debug
  // output on), an error reply ('e' and three code bytes), another text, a
  // reply of the wrong length. Reads never go beyond `length` bytes: the
  // bytes an item in the last bytes of the block would take from beyond the
  // block count as 0 (they are not used).
  int updateBlock(const std::uint8_t* reply, std::size_t length, const CommMngrClient& manager);

  // Stores one item's value from the four block bytes `raw` (for a bit item
  // raw[0] is the bit) by its canonical type, and clears its
  // itemValuePending flag. Returns 1.
  int updateBlockPoint(CQKPoint* item, const std::array<std::uint8_t, 4>& raw);

 private:
  // Guarded by pointLock().
  std::uint32_t startAddress = 0;
  std::array<std::uint8_t, 6> pollTelegram{};
  std::vector<Entry> entries;
};

// The block that holds a memory item: its byte address divided by 64. The
// byte address of a bit item (sizeBits 1) is elementIndex / 8, of any other
// memory item elementIndex × sizeBits / 8.
std::uint32_t blockIndexOf(const CQKPoint& item);

#endif  // LUMBRA_SHELL_ITEMS_BIT_BLOCK_H
