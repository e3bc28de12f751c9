// CQKPoint: one OPC item of the server. It is the toolkit's item (CTag), from
// which the toolkit reads value, quality and time stamp, and a PollItem that
// the update manager of its device group can poll.
//
// The item keeps the last value from the instrument (`readValue`, what
// clients read), the value a client wrote and that waits to be sent
// (`writeValue`), the time the instrument last delivered a value, quality,
// flags that tell the item kinds apart, the address data its telegrams are
// built from, and its owner (the device group), through whose printer all
// of its log lines go (lines are dropped when it has no owner).
//
// Items are created by the item tree, usually as copies of a filled
// template, owned by their branch and filled by the update manager.
// Database items derive from it and override some of the virtual
// operations.
//
// Thread safety: every field (those of CTag and PollItem included) is
// guarded by pointLock(), and every operation here takes it for its whole
// run, so the toolkit's threads may read an item while the ticker thread
// updates it. Lock order: tree lock, then pointLock. Operations that store
// a value (setValue..., newValueFromDevice) ask the owner
// `isShutdownPending()` while holding pointLock; REQUIRES: when the owner
// takes the tree lock for that answer, the caller already holds it.
#ifndef LUMBRA_SHELL_ITEMS_QK_POINT_H
#define LUMBRA_SHELL_ITEMS_QK_POINT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/oleauto.h"
#include "items/gpvariant.h"
#include "items/item_owner.h"
#include "items/poll_item.h"
#include "toolkit/toolkit.h"

class CQKPoint : public CTag, public PollItem {
 public:
  // Where the value lives (`ioKind`).
  enum IoKind : std::int32_t {
    ioDevice = 0,  // in the instrument
    ioStatus = 1,  // a status item of the group ("ST_" names, weight items included)
  };

  // Bits of `flags`.
  enum Flag : std::uint16_t {
    itemSpontaneous = 0x0001,  // pushed by the instrument or made by the server; not polled
    itemSpm = 0x0002,          // memory item
    itemLogical = 0x0004,      // logical (phase) item
    itemLogged = 0x0008,       // the "logical points disabled" notice was written
    itemLocal = 0x0010,        // value made inside the server: never polled, no "new value" trace
    itemQualityKept = 0x0020,  // quality not forced bad when the connection is down or closing
    itemValuePending = 0x0040, // waits for its first block value
    itemBlockable = 0x0080,    // polled inside a 64-byte block
  };

  // One OPC item property: name, id and VARTYPE.
  struct Property {
    std::string name;
    std::uint32_t id;
    VARTYPE type;
  };

  static constexpr std::size_t kSignatureLength = 16;
  static constexpr std::size_t kLogicalAddressLength = 7;
  using LogicalAddress = std::array<std::uint8_t, kLogicalAddressLength>;

  // All fields zero or empty, description and unit " ", logicalType '-',
  // updateTime now; registered as a poll item.
  CQKPoint();
  // A new item from the filled template `item`: every field of it except
  // `ioKind`, `dependents` and `master` (0, empty, null); the toolkit value
  // is copied deeply. Throws ComError when out of memory.
  CQKPoint(const CQKPoint& item);
  CQKPoint& operator=(const CQKPoint&) = delete;
  ~CQKPoint() override;

  // ------------------------------------------------ virtual operations, in slot order

  // Does nothing here; weight database items pass their value on to their
  // dependent items.
  virtual void updateDependents();
  // Does nothing here; weight database items create their dependent items.
  virtual void createDependents();
  // Stores `value` into `writeValue` (nothing is sent). A text longer than
  // `maxStringLength` characters is cut to that length and the line
  // "CQKPoint::setWriteValue (VARIANT) string truncated to %s P:%s" logged.
  // A failure of the value holder keeps the previous write value and logs
  // "CQKPoint::setWriteValue (VARIANT) catch e= %ud".
  virtual void setWriteValue(const VARIANT& value);
  // Property 100: the unit text; 101: the description; any other id: an
  // empty value.
  virtual GPvariant getPropertyValue(std::uint32_t id);
  // 7.
  virtual int getPropertyCount();
  // Appends the seven properties: "Item Canonical DataType" 1 VT_I2,
  // "Item Value" 2 (the canonical type), "Item Quality" 3 VT_I2,
  // "Item Timestamp" 4 VT_DATE, "Item Access Rights" 5 VT_I4,
  // "Item Description" 101 VT_BSTR, "Unit" 100 VT_BSTR.
  virtual void listProperties(std::vector<Property>& list);

  // ------------------------------------------------ accessors (each under pointLock)

  VARTYPE getCanonicalType() const;
  void setCanonicalType(VARTYPE type);
  std::uint16_t getQuality() const;
  void setQuality(std::uint16_t quality);
  std::uint16_t getAccessRights() const;
  void setAccessRights(std::uint16_t rights);
  FILETIME getUpdateTime() const;
  ItemOwner* getOwner() const;
  void setOwner(ItemOwner* owner);  // not owned

  std::int32_t getIoKind() const;
  void setIoKind(std::int32_t kind);
  std::uint16_t getMaxStringLength() const;
  void setMaxStringLength(std::uint16_t length);
  std::uint32_t getSizeBits() const;
  void setSizeBits(std::uint32_t bits);
  std::uint16_t getElementIndex() const;
  void setElementIndex(std::uint16_t index);
  char getLogicalType() const;
  void setLogicalType(char type);
  LogicalAddress getLogicalAddress() const;
  void setLogicalAddress(const LogicalAddress& address);

  std::uint16_t getFlags() const;
  void setFlag(std::uint16_t flag);
  void clearFlag(std::uint16_t flag);
  // True when any bit of `flag` is set.
  bool testFlag(std::uint16_t flag) const;
  bool getIsDependent() const;
  void setIsDependent(bool dependent);

  // Adds 1; returns whether the counter was non-zero before.
  bool incrementActivations();
  // Subtracts 1; returns the new value.
  std::int32_t decrementActivations();
  void clearActivations();
  // Whether the counter is non-zero.
  bool isActive() const;

  void incrementPendingPokes();
  // Subtracts 1 while the counter is above 0.
  void decrementPendingPokes();
  bool noPendingPokes() const;

  // The master's list of items its poll reply also updates (not owned).
  void addDependent(CQKPoint* item);
  std::vector<CQKPoint*> getDependents() const;
  CQKPoint* getMaster() const;
  void setMaster(CQKPoint* master);  // not owned

  std::string getDescription() const;
  void setDescription(const std::string& text);
  std::string getUnit() const;
  void setUnit(const std::string& text);

  // Copies of the values. Throw ComError when out of memory.
  GPvariant getWriteValue() const;
  GPvariant getReadValue() const;

  // Clears *value and copies the read value into it (null is ignored).
  // S_OK, or the value layer's error (then *value is empty).
  HRESULT getValue(VARIANT* value) const;

  // ------------------------------------------------ values from the instrument

  // Each stores into `readValue` and then calls newValueFromDevice(). The
  // stored type follows the overload (not the canonical type; the toolkit
  // converts on read): long VT_I4; bool VT_BOOL; unsigned short VT_I4;
  // unsigned char VT_UI1; float VT_R4; double VT_R8; texts VT_BSTR; bytes a
  // VT_ARRAY | VT_UI1 copy; GPvariant a copy of its VARIANT. A failure of the
  // value holder keeps the previous value and logs the overload's
  // "... catch e= %ud" line with the error number.
  void setValue(long value);
  void setValue(bool value);
  void setValue(unsigned short value);
  void setValue(unsigned char value);
  void setValue(float value);
  void setValue(double value);
  void setValue(const char* text);
  void setValue(const unsigned char* bytes, std::size_t count);
  void setValue(const std::string& text);
  void setValue(const GPvariant& value);

  // Reads the first four bytes of `b` as a big-endian 32-bit word and stores
  // it by the canonical type: VT_I4 as the number, VT_R4 as the bits of an
  // IEEE single, VT_BOOL as (first byte != 0); returns 1. VT_BSTR logs
  // "CQKPoint::setValueFromMotorolaBuffer: type VT_BSTR not implemented yet"
  // and returns 0; other types return 0.
  int setValueFromMotorolaBuffer(const unsigned char* b);

  // After every stored value: at message-debug level above 2, for items
  // that are not itemLocal, logs "CQKPoint::newValueFromDevice: new value
  // for %Fs" and printReadValue(); updateTime := now; quality := good
  // (0xC0), or bad (0) while the owner's device is closing.
  void newValueFromDevice();

  // ------------------------------------------------ values from clients

  // Store into `writeValue` with the types of setValue; the text setter
  // cuts to `maxStringLength` characters and logs "CQKPoint::setWriteValue
  // (sz) string truncated %s". Failures as for setValue, with the
  // setWriteValue lines. The GPvariant form is setWriteValue(VARIANT).
  void setWriteValue(long value);
  void setWriteValue(bool value);
  void setWriteValue(float value);
  void setWriteValue(double value);
  void setWriteValue(const char* text);
  void setWriteValue(const GPvariant& value);

  // ------------------------------------------------ trace output

  // Logs "CQKPoint::printReadValue:<type> <name> = <value>" for VT_BOOL,
  // VT_UI1, VT_I2, VT_I4, VT_R4 and VT_BSTR items (VT_BOOL as the
  // VARIANT_BOOL: 0 or -1); nothing for others.
  void printReadValue();
  // The read value for trace lines: ">value<" for VT_I4, VT_R4, VT_UI1,
  // VT_UI2; "0" or "1" for VT_BOOL; ">text<" (60 characters or more: the
  // first 59 and "...<", 58 when the 59th is the first half of a surrogate
  // pair); ">raw bytes<" for byte arrays;
  // "??unknown point type??" otherwise.
  std::string valueText() const;
  // The write value for the write trace: ">%d<" (VT_BOOL as the
  // VARIANT_BOOL, 0 or -1; VT_UI1, VT_UI2), ">%ld<" (VT_I4), ">%f<"
  // (VT_R4), texts as in valueText, "BLOB ..." for byte arrays,
  // "??unknown point type??" otherwise.
  std::string writeValueText() const;

  // True only for a non-null item whose signature is intact.
  static bool isValid(const CQKPoint* item);

 protected:
  // Logs one line through the owner's printer; dropped without owner.
  // REQUIRES: pointLock held.
  void log(const char* format, ...);

  // Guarded by pointLock().
  std::uint16_t maxStringLength = 0;
  std::int32_t ioKind = ioDevice;
  std::uint8_t signature[kSignatureLength];
  FILETIME updateTime{0, 0};
  std::string description = " ";
  std::string unit = " ";
  std::uint16_t flags = 0;
  bool isDependent = false;
  std::uint32_t sizeBits = 0;
  GPvariant writeValue;
  // The database converter takes the place of this plain value holder when
  // the device database is built; decodeValue, which forwards to it, comes
  // with it.
  GPvariant readValue;
  char logicalType = '-';
  std::int32_t pendingPokes = 0;
  std::int32_t nActivations = 0;
  std::vector<CQKPoint*> dependents;  // not owned
  CQKPoint* master = nullptr;         // not owned
  LogicalAddress logicalAddress{};
  std::uint16_t elementIndex = 0;
  ItemOwner* owner = nullptr;  // not owned

 private:
  // The copy constructor's work, run while `hold` keeps the template locked
  // (from before the bases are copied until the copy is complete).
  CQKPoint(const CQKPoint& item, std::unique_lock<std::recursive_mutex>&& hold);
  // Logs `line` with the ComError's number. REQUIRES: pointLock held.
  void logCatch(const char* line, const ComError& error);
};

// The key under which a logical item is found in the spontaneous-value maps:
// logicalAddress bytes 1 (least significant), 0, 2, 3 (most significant).
std::uint32_t logicalKey(const CQKPoint& item);

#endif  // LUMBRA_SHELL_ITEMS_QK_POINT_H
