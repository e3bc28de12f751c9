/*
 * Implements the OPC item: construction from a template, a signature that marks live items, the
 * paths that store instrument values (readValue) and client writes (writeValue), and trace texts.
 * Every store runs under pointLock. Instrument setters write readValue and then call
 * newValueFromDevice to stamp time and quality. Write setters build the new value in a local
 * holder, cut texts to maxStringLength and only then assign, so a failure leaves the old value.
 * Value-holder failures come as ComError and are caught and logged through the owner's printer.
 */
#include "items/qk_point.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "logging/log.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// The signature of a live item.
constexpr std::uint8_t kSignature[CQKPoint::kSignatureLength] = {'L', 'u', 'm', 'b', 'r', 'a', ' ', 'C',
                                                                 'Q', 'K', 'P', 'o', 'i', 'n', 't', '!'};

// Trace texts show at most this many characters of a text value.
constexpr std::size_t kTraceTextLength = 59;

// Variadic front end of vformatLogText, for the trace texts that are returned as strings instead
// of logged.
std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatLogText(format, args);
  va_end(args);
  return text;
}

// The characters of a BSTR value.
std::u16string bstrText(const VARIANT& v) {
  // SysStringLen counts every unit, embedded NULs included, and is 0 for a null BSTR, which so
  // gives empty text.
  return std::u16string(v.bstrVal, v.bstrVal + SysStringLen(v.bstrVal));
}

// How many UTF-16 units of `text` to keep when it is cut to at most
// `maxLength`: `maxLength`, or one less when the last kept unit would be the
// first half of a surrogate pair, so that a character outside the BMP goes
// whole and no lone half (which shows as U+FFFD) is left.
std::size_t cutLength(const std::u16string& text, std::size_t maxLength) {
  // Example: maxLength 59 with a 70-unit text whose unit at index 58 is 0xD83D (a high surrogate)
  // keeps 58 units; were it an ordinary letter, 59.
  if (text.size() <= maxLength) return text.size();
  std::size_t keep = maxLength;
  if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  return keep;
}

// ">text<", or the first 59 characters and "...<" for 60 or more (58 when a
// surrogate pair straddles the cut).
std::string traceText(const VARIANT& v) {
  std::u16string text = bstrText(v);
  // Only more than 59 units triggers the cut, so a text of exactly 59 prints whole; lengths count
  // UTF-16 units, not UTF-8 bytes.
  if (text.size() > kTraceTextLength) {
    return ">" + utf8FromUtf16(text.substr(0, cutLength(text, kTraceTextLength))) + "...<";
  }
  return ">" + utf8FromUtf16(text) + "<";
}

// Cuts a VT_BSTR value to `maxLength` characters (never between the two
// halves of a surrogate pair); true when it was cut. Throws ComError when
// out of memory, the value then being unchanged.
bool cutText(GPvariant& holder, std::uint16_t maxLength) {
  // Non-text values pass through untouched whatever maxLength is.
  if (holder.value.vt != VT_BSTR) return false;
  std::u16string text = bstrText(holder.value);
  // With maxLength 0, any non-empty text is cut to the empty string.
  if (text.size() <= maxLength) return false;
  const std::size_t keep = cutLength(text, maxLength);
  VARIANT cut;
  VariantInit(&cut);
  cut.vt = VT_BSTR;
  // The kept units go into a new BSTR that holder.set copies deeply. cut is freed on both paths,
  // and set leaves the previous value in place when it fails, so the holder stays whole.
  cut.bstrVal = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(keep));
  if (cut.bstrVal == nullptr) throw ComError(E_OUTOFMEMORY);
  try {
    holder.set(cut);
  } catch (...) {
    VariantClear(&cut);
    throw;
  }
  VariantClear(&cut);
  return true;
}

}  // namespace

// ==================================================================== construction

CQKPoint::CQKPoint() : updateTime(fileTimeNow()) {
  // Written in the body, once every member has been initialized; isValid compares against these
  // bytes.
  std::memcpy(signature, kSignature, kSignatureLength);
}

// The temporary unique_lock lives until the delegated constructor returns, so pointLock is held
// while CTag, PollItem and every field are copied and the template cannot change halfway through.
CQKPoint::CQKPoint(const CQKPoint& item) : CQKPoint(item, std::unique_lock<std::recursive_mutex>(pointLock())) {}

// PollItem(item) and the PollItem() it delegates to take the same lock again, which the recursive
// mutex allows.
CQKPoint::CQKPoint(const CQKPoint& item, std::unique_lock<std::recursive_mutex>&& /*hold*/)
    : CTag(item),
      PollItem(item),
      maxStringLength(item.maxStringLength),
      ioKind(ioDevice),
      updateTime(item.updateTime),
      description(item.description),
      unit(item.unit),
      flags(item.flags),
      isDependent(item.isDependent),
      sizeBits(item.sizeBits),
      writeValue(item.writeValue),
      readValue(item.readValue),
      logicalType(item.logicalType),
      pendingPokes(item.pendingPokes),
      nActivations(item.nActivations),
      master(nullptr),
      logicalAddress(item.logicalAddress),
      elementIndex(item.elementIndex),
      owner(item.owner) {
  // The signature is not copied from the template but written afresh, as in the default
  // constructor.
  std::memcpy(signature, kSignature, kSignatureLength);
}

CQKPoint::~CQKPoint() {
  // Unregistering first, under the lock, keeps findPollItem from returning this item while its
  // fields and bases are destroyed. PollItem's destructor unregisters again, which only erases a
  // missing key.
  Hold hold(pointLock());
  unregister();
  // A stale pointer to the freed item no longer passes isValid.
  std::memset(signature, 0, kSignatureLength);
}

bool CQKPoint::isValid(const CQKPoint* item) {
  if (item == nullptr) return false;
  // The lock keeps this check from overlapping the destructor's clearing of the signature.
  Hold hold(pointLock());
  return std::memcmp(item->signature, kSignature, kSignatureLength) == 0;
}

std::uint32_t logicalKey(const CQKPoint& item) {
  const CQKPoint::LogicalAddress a = item.getLogicalAddress();
  // Example: address bytes 12 34 56 78 give 0x78561234; bytes 4 to 6 take no part.
  return static_cast<std::uint32_t>(a[1]) | static_cast<std::uint32_t>(a[0]) << 8 |
         static_cast<std::uint32_t>(a[2]) << 16 | static_cast<std::uint32_t>(a[3]) << 24;
}

// ==================================================================== logging

void CQKPoint::log(const char* format, ...) {
  // Without an owner the arguments are not even formatted.
  if (owner == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = vformatLogText(format, args);
  va_end(args);
  // Passed as the argument of "%s", so a percent sign in a name or value is printed as is rather
  // than read again as a conversion.
  owner->printer().print("%s", text.c_str());
}

// The HRESULT goes in as an unsigned number, the one argument each catch line's format takes.
void CQKPoint::logCatch(const char* line, const ComError& error) { log(line, static_cast<unsigned>(error.hr)); }

// ==================================================================== virtual operations

void CQKPoint::updateDependents() {}

void CQKPoint::createDependents() {}

void CQKPoint::setWriteValue(const VARIANT& value) {
  Hold hold(pointLock());
  try {
    // Built in a local holder first: if the deep copy or the cut throws, writeValue keeps the
    // previous value.
    GPvariant fresh;
    fresh.set(value);
    const bool cut = cutText(fresh, maxStringLength);
    writeValue = fresh;
    if (cut) {
      // Logs the text as kept after the cut, in UTF-8, then the item name.
      const std::string kept = utf8FromBstr(writeValue.value.bstrVal);
      log("CQKPoint::setWriteValue (VARIANT) string truncated to %s P:%s", kept.c_str(), name.c_str());
    }
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (VARIANT) catch e= %ud", e);
  }
}

GPvariant CQKPoint::getPropertyValue(std::uint32_t id) {
  Hold hold(pointLock());
  GPvariant result;
  // Ids 1 to 5 from listProperties are not served here; like any other id they return a VT_EMPTY
  // holder.
  if (id == 100) result.set(unit);
  if (id == 101) result.set(description);
  return result;
}

int CQKPoint::getPropertyCount() { return 7; }

void CQKPoint::listProperties(std::vector<Property>& list) {
  Hold hold(pointLock());
  // Appends without clearing `list`; the seven entries match getPropertyCount(). Item Value takes
  // whatever canonicalType holds at the time of the call.
  list.push_back({"Item Canonical DataType", 1, VT_I2});
  list.push_back({"Item Value", 2, canonicalType});
  list.push_back({"Item Quality", 3, VT_I2});
  list.push_back({"Item Timestamp", 4, VT_DATE});
  list.push_back({"Item Access Rights", 5, VT_I4});
  list.push_back({"Item Description", 101, VT_BSTR});
  list.push_back({"Unit", 100, VT_BSTR});
}

// ==================================================================== accessors

VARTYPE CQKPoint::getCanonicalType() const {
  Hold hold(pointLock());
  return canonicalType;
}

void CQKPoint::setCanonicalType(VARTYPE type) {
  Hold hold(pointLock());
  canonicalType = type;
}

std::uint16_t CQKPoint::getQuality() const {
  Hold hold(pointLock());
  return quality;
}

void CQKPoint::setQuality(std::uint16_t newQuality) {
  Hold hold(pointLock());
  quality = newQuality;
}

std::uint16_t CQKPoint::getAccessRights() const {
  Hold hold(pointLock());
  return accessRights;
}

void CQKPoint::setAccessRights(std::uint16_t rights) {
  Hold hold(pointLock());
  accessRights = rights;
}

FILETIME CQKPoint::getUpdateTime() const {
  Hold hold(pointLock());
  return updateTime;
}

ItemOwner* CQKPoint::getOwner() const {
  Hold hold(pointLock());
  return owner;
}

void CQKPoint::setOwner(ItemOwner* newOwner) {
  Hold hold(pointLock());
  owner = newOwner;
}

std::int32_t CQKPoint::getIoKind() const {
  Hold hold(pointLock());
  return ioKind;
}

void CQKPoint::setIoKind(std::int32_t kind) {
  Hold hold(pointLock());
  ioKind = kind;
}

std::uint16_t CQKPoint::getMaxStringLength() const {
  Hold hold(pointLock());
  return maxStringLength;
}

void CQKPoint::setMaxStringLength(std::uint16_t length) {
  Hold hold(pointLock());
  maxStringLength = length;
}

std::uint32_t CQKPoint::getSizeBits() const {
  Hold hold(pointLock());
  return sizeBits;
}

void CQKPoint::setSizeBits(std::uint32_t bits) {
  Hold hold(pointLock());
  sizeBits = bits;
}

std::uint16_t CQKPoint::getElementIndex() const {
  Hold hold(pointLock());
  return elementIndex;
}

void CQKPoint::setElementIndex(std::uint16_t index) {
  Hold hold(pointLock());
  elementIndex = index;
}

char CQKPoint::getLogicalType() const {
  Hold hold(pointLock());
  return logicalType;
}

void CQKPoint::setLogicalType(char type) {
  Hold hold(pointLock());
  logicalType = type;
}

CQKPoint::LogicalAddress CQKPoint::getLogicalAddress() const {
  Hold hold(pointLock());
  return logicalAddress;
}

void CQKPoint::setLogicalAddress(const LogicalAddress& address) {
  Hold hold(pointLock());
  logicalAddress = address;
}

std::uint16_t CQKPoint::getFlags() const {
  Hold hold(pointLock());
  return flags;
}

void CQKPoint::setFlag(std::uint16_t flag) {
  Hold hold(pointLock());
  flags = static_cast<std::uint16_t>(flags | flag);
}

void CQKPoint::clearFlag(std::uint16_t flag) {
  Hold hold(pointLock());
  flags = static_cast<std::uint16_t>(flags & ~flag);
}

bool CQKPoint::testFlag(std::uint16_t flag) const {
  Hold hold(pointLock());
  return (flags & flag) != 0;
}

bool CQKPoint::getIsDependent() const {
  Hold hold(pointLock());
  return isDependent;
}

void CQKPoint::setIsDependent(bool dependent) {
  Hold hold(pointLock());
  isDependent = dependent;
}

bool CQKPoint::incrementActivations() {
  Hold hold(pointLock());
  // Returns false only on the first activation (0 becomes 1), which tells a newly active item from
  // one already active.
  return nActivations++ != 0;
}

std::int32_t CQKPoint::decrementActivations() {
  Hold hold(pointLock());
  return --nActivations;
}

void CQKPoint::clearActivations() {
  Hold hold(pointLock());
  nActivations = 0;
}

bool CQKPoint::isActive() const {
  Hold hold(pointLock());
  return nActivations != 0;
}

void CQKPoint::incrementPendingPokes() {
  Hold hold(pointLock());
  ++pendingPokes;
}

void CQKPoint::decrementPendingPokes() {
  Hold hold(pointLock());
  // A surplus decrement leaves the counter at 0, so noPendingPokes stays true.
  if (pendingPokes > 0) --pendingPokes;
}

bool CQKPoint::noPendingPokes() const {
  Hold hold(pointLock());
  return pendingPokes == 0;
}

void CQKPoint::addDependent(CQKPoint* item) {
  Hold hold(pointLock());
  dependents.push_back(item);
}

std::vector<CQKPoint*> CQKPoint::getDependents() const {
  Hold hold(pointLock());
  // Returns a copy, so the caller can walk the list after the lock is released; the items it
  // points to are neither owned nor guarded by that copy.
  return dependents;
}

CQKPoint* CQKPoint::getMaster() const {
  Hold hold(pointLock());
  return master;
}

void CQKPoint::setMaster(CQKPoint* newMaster) {
  Hold hold(pointLock());
  master = newMaster;
}

std::string CQKPoint::getDescription() const {
  Hold hold(pointLock());
  return description;
}

void CQKPoint::setDescription(const std::string& text) {
  Hold hold(pointLock());
  description = text;
}

std::string CQKPoint::getUnit() const {
  Hold hold(pointLock());
  return unit;
}

void CQKPoint::setUnit(const std::string& text) {
  Hold hold(pointLock());
  unit = text;
}

GPvariant CQKPoint::getWriteValue() const {
  Hold hold(pointLock());
  return writeValue;
}

GPvariant CQKPoint::getReadValue() const {
  Hold hold(pointLock());
  return readValue;
}

HRESULT CQKPoint::getValue(VARIANT* value) const {
  if (value == nullptr) return E_POINTER;
  Hold hold(pointLock());
  // Clearing first frees whatever *value held, so a caller can reuse one VARIANT across calls; a
  // failed clear is returned before anything is copied.
  const HRESULT cleared = VariantClear(value);
  if (FAILED(cleared)) return cleared;
  return VariantCopy(value, &readValue.value);
}

// ==================================================================== values from the instrument

void CQKPoint::setValue(long value) {
  // The lock spans the store and newValueFromDevice, so no reader sees the new value with the old
  // time stamp or quality. If the store throws, newValueFromDevice is skipped and time and quality
  // stay as they were.
  Hold hold(pointLock());
  try {
    readValue.set(value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (long lVal) catch e= %ud", e);
  }
}

void CQKPoint::setValue(bool value) {
  Hold hold(pointLock());
  try {
    readValue.set(value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (bool) catch e= %ud", e);
  }
}

void CQKPoint::setValue(unsigned short value) {
  Hold hold(pointLock());
  try {
    readValue.set(value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (unsigned short) catch e= %ud", e);
  }
}

void CQKPoint::setValue(unsigned char value) {
  Hold hold(pointLock());
  try {
    readValue.set(value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (unsigned char) catch e= %ud", e);
  }
}

void CQKPoint::setValue(float value) {
  Hold hold(pointLock());
  try {
    readValue.set(value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (fltVal) catch e= %ud", e);
  }
}

void CQKPoint::setValue(double value) {
  Hold hold(pointLock());
  try {
    readValue.set(value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (fltVal) catch e= %ud", e);
  }
}

void CQKPoint::setValue(const char* text) {
  Hold hold(pointLock());
  try {
    readValue.set(text);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (LPCTSTR) catch e= %ud", e);
  }
}

void CQKPoint::setValue(const unsigned char* bytes, std::size_t count) {
  Hold hold(pointLock());
  try {
    readValue.set(bytes, count);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (LPCTSTR) catch e= %ud", e);
  }
}

void CQKPoint::setValue(const std::string& text) {
  Hold hold(pointLock());
  try {
    readValue.set(text);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (string) catch e= %ud", e);
  }
}

void CQKPoint::setValue(const GPvariant& value) {
  Hold hold(pointLock());
  try {
    // Only the VARIANT is copied; the other holder's text buffer is not taken over.
    readValue.set(value.value);
    newValueFromDevice();
  } catch (const ComError& e) {
    logCatch("CQKPoint::setValue (GPvariant) catch e= %ud", e);
  }
}

int CQKPoint::setValueFromMotorolaBuffer(const unsigned char* b) {
  // b must point to at least four readable bytes whatever the canonical type, because the word is
  // assembled before the switch.
  if (b == nullptr) return 0;
  Hold hold(pointLock());
  // Big-endian: bytes 00 00 01 2C give w = 300, stored for VT_I4 as 300; FF FF FF FF becomes -1
  // after the signed cast.
  const std::uint32_t w = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                          static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
  // Each case stores through setValue, which takes pointLock again and stamps time and quality. A
  // return of 0 stores nothing and leaves time and quality alone.
  switch (canonicalType) {
    case VT_I4:
      setValue(static_cast<long>(static_cast<std::int32_t>(w)));
      return 1;
    case VT_R4: {
      float value;
      static_assert(sizeof value == sizeof w);
      // memcpy reinterprets the 32 bits as an IEEE single without breaking aliasing rules: 3F 80
      // 00 00 becomes 1.0f.
      std::memcpy(&value, &w, sizeof value);
      setValue(value);
      return 1;
    }
    case VT_BOOL:
      setValue(b[0] != 0);
      return 1;
    case VT_BSTR:
      log("CQKPoint::setValueFromMotorolaBuffer: type VT_BSTR not implemented yet");
      return 0;
    default:
      return 0;
  }
}

void CQKPoint::newValueFromDevice() {
  Hold hold(pointLock());
  // Items marked itemLocal are never traced here, whatever the debug level.
  if (messageDebugLevel.load(std::memory_order_relaxed) > 2 && (flags & itemLocal) == 0) {
    log("CQKPoint::newValueFromDevice: new value for %Fs", name.c_str());
    printReadValue();
  }
  updateTime = fileTimeNow();
  // Good is set first and then overridden, so while the owner's device is closing every stored
  // value gets bad quality; an item without owner always gets good.
  quality = OPC_QUALITY_GOOD;
  if (owner != nullptr && owner->isShutdownPending()) quality = OPC_QUALITY_BAD;
}

// ==================================================================== values from clients

void CQKPoint::setWriteValue(long value) {
  Hold hold(pointLock());
  try {
    writeValue.set(value);
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (long lVal) catch e= %ud", e);
  }
}

void CQKPoint::setWriteValue(bool value) {
  Hold hold(pointLock());
  try {
    writeValue.set(value);
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (bool lVal) catch e= %ud", e);
  }
}

void CQKPoint::setWriteValue(float value) {
  Hold hold(pointLock());
  try {
    writeValue.set(value);
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (float) catch e= %ud", e);
  }
}

void CQKPoint::setWriteValue(double value) {
  Hold hold(pointLock());
  try {
    writeValue.set(value);
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (float) catch e= %ud", e);
  }
}

void CQKPoint::setWriteValue(const char* text) {
  Hold hold(pointLock());
  try {
    // Same build, cut, assign order as setWriteValue(VARIANT); a null text becomes "", which is
    // never cut.
    GPvariant fresh;
    fresh.set(text);
    const bool cut = cutText(fresh, maxStringLength);
    writeValue = fresh;
    if (cut) log("CQKPoint::setWriteValue (sz) string truncated %s", name.c_str());
  } catch (const ComError& e) {
    logCatch("CQKPoint::setWriteValue (sz) catch e= %ud", e);
  }
}

void CQKPoint::setWriteValue(const GPvariant& value) { setWriteValue(value.value); }

// ==================================================================== trace output

void CQKPoint::printReadValue() {
  Hold hold(pointLock());
  // The value as the canonical type says; a value that does not convert
  // (none yet, or another kind) prints nothing rather than a wrong member.
  GPvariant value;
  try {
    // Works on a copy because changeType replaces the value it converts; readValue keeps its
    // stored type.
    value = readValue;
  } catch (const ComError&) {
    return;
  }
  // Converts by the United States rules (userLocale false). VT_R8 and the other canonical types
  // missing from the switch below still convert but print nothing.
  if (!value.changeType(canonicalType, false)) return;
  const VARIANT& v = value.value;
  const char* itemName = name.c_str();
  switch (canonicalType) {
    case VT_BOOL:
      // The VARIANT_BOOL itself: true prints as -1.
      log("CQKPoint::printReadValue:VT_BOOL %Fs = %d", itemName, static_cast<int>(v.boolVal));
      break;
    case VT_UI1:
      log("CQKPoint::printReadValue:VT_UI1 %Fs = %d", itemName, static_cast<int>(v.bVal));
      break;
    case VT_I2:
      log("CQKPoint::printReadValue:VT_I2 %Fs = %d", itemName, static_cast<int>(v.iVal));
      break;
    case VT_I4:
      log("CQKPoint::printReadValue:VT_I4 %Fs = %d", itemName, static_cast<int>(v.lVal));
      break;
    case VT_R4:
      log("CQKPoint::printReadValue:VT_R4 %Fs = %f", itemName, static_cast<double>(v.fltVal));
      break;
    case VT_BSTR:
      log("CQKPoint::printReadValue:VT_BSTR %Fs = %Fs", itemName, utf8FromBstr(v.bstrVal).c_str());
      break;
    default:
      break;
  }
}

std::string CQKPoint::valueText() const {
  Hold hold(pointLock());
  const VARIANT& v = readValue.value;
  switch (v.vt) {
    case VT_I4:
      return formatted(">%d<", static_cast<int>(v.lVal));
    case VT_R4:
      return formatted(">%f<", static_cast<double>(v.fltVal));
    case VT_UI1:
      return formatted(">%u<", static_cast<unsigned>(v.bVal));
    case VT_UI2:
      return formatted(">%u<", static_cast<unsigned>(v.uiVal));
    case VT_BOOL:
      // VT_BOOL is the one case without the > < brackets; -1 shows as "1".
      return v.boolVal != 0 ? "1" : "0";
    case VT_BSTR:
      return traceText(v);
    case VT_ARRAY | VT_UI1: {
      std::vector<std::uint8_t> bytes;
      readValue.getBytes(bytes);
      // The bytes go in raw, not as hexadecimal, so unprintable bytes reach the trace as they are;
      // an empty array gives "><".
      return ">" + std::string(bytes.begin(), bytes.end()) + "<";
    }
    default:
      return "??unknown point type??";
  }
}

std::string CQKPoint::writeValueText() const {
  Hold hold(pointLock());
  const VARIANT& v = writeValue.value;
  // Mirrors valueText for writeValue, but byte arrays are not shown.
  switch (v.vt) {
    case VT_BOOL:
      return formatted(">%d<", static_cast<int>(v.boolVal));  // true is -1
    case VT_I4:
      return formatted(">%ld<", static_cast<long>(v.lVal));
    case VT_R4:
      return formatted(">%f<", static_cast<double>(v.fltVal));
    case VT_UI1:
      return formatted(">%d<", static_cast<int>(v.bVal));
    case VT_UI2:
      return formatted(">%d<", static_cast<int>(v.uiVal));
    case VT_BSTR:
      return traceText(v);
    case VT_ARRAY | VT_UI1:
      return "BLOB ...";
    default:
      return "??unknown point type??";
  }
}
