/*
 * Maps the callback's items onto one OPC UA namespace: a string NodeId is a dotted item ID (a
 * branch or an item), a byte-string NodeId "<property id>|<item>" is one of an item's two
 * properties, and the numeric kFolderId is the root folder. Items that nodes touch are asked from
 * the callback by hold() and kept in held_ (one entry per CTag) and byName_ (each name to its
 * tag). Monitoring adds holds through acquire/release, a client's Read or Write adds one read use
 * through markClientUse, and each adds a group use, so the group polls the item. housekeeping()
 * gives back items with no holds once idleRelease has passed since their last use. Every public
 * method takes mutex_; while no callback is set they find nothing, and setCallback swaps the
 * callback and drops all state.
 */
#include "toolkit/item_space.h"

#include <algorithm>
#include <charconv>

#include "opcua/log_text.h"
#include "opcua/status_codes.h"

using opcua::AttributeId;
using opcua::DataValue;
using opcua::NodeId;
using opcua::Reference;
using opcua::Variant;

namespace {

// Property IDs of an item's unit and description, the only properties exposed as nodes; read()
// names them "Unit" and "Description".
constexpr std::uint32_t kPropertyUnit = 100;
constexpr std::uint32_t kPropertyDescription = 101;
constexpr std::uint32_t kBadGeneric = 0x80000000;
constexpr std::uint32_t kUncertainGeneric = 0x40000000;
constexpr std::uint32_t kUncertainLastUsableValue = 0x40900000;
constexpr std::uint32_t kBaseDataType = 24;
// An item value that does not convert to the item's own type.
constexpr std::uint32_t kBadConfigurationError = 0x80890000;
// housekeeping() sweeps at most once per this interval, unless release() moves the next sweep
// forward.
constexpr std::chrono::milliseconds kSweepInterval{100};
// A name the callback refused is not asked again until this long after the refusal.
constexpr std::chrono::milliseconds kRefusalMemory{1000};


Reference makeReference(std::uint32_t type, bool forward, const NodeId& target) {
  return Reference{NodeId::numeric(type), forward, opcua::ExpandedNodeId{target, "", 0}};
}

opcua::LocalizedText text(std::string value) { return opcua::LocalizedText{"", std::move(value)}; }

// The last component of a dotted name.
std::string shortName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The branch part of a dotted name; empty for a top-level name.
std::string parentPath(const std::string& name) {
  // E.g. "GROUP1.md13" gives "GROUP1", and "GROUP1" gives "".
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// The OPC UA DataType of an item's canonical type; any other VARTYPE maps to BaseDataType, which
// inAdvertisedType takes as "no conversion".
std::uint32_t dataTypeOf(VARTYPE type) {
  switch (type) {
    case VT_BOOL: return static_cast<std::uint32_t>(opcua::BuiltinType::kBoolean);
    case VT_UI1: return static_cast<std::uint32_t>(opcua::BuiltinType::kByte);
    case VT_I2: return static_cast<std::uint32_t>(opcua::BuiltinType::kInt16);
    case VT_UI2: return static_cast<std::uint32_t>(opcua::BuiltinType::kUInt16);
    case VT_I4: return static_cast<std::uint32_t>(opcua::BuiltinType::kInt32);
    case VT_UI4: return static_cast<std::uint32_t>(opcua::BuiltinType::kUInt32);
    case VT_R4: return static_cast<std::uint32_t>(opcua::BuiltinType::kFloat);
    case VT_R8: return static_cast<std::uint32_t>(opcua::BuiltinType::kDouble);
    case VT_BSTR: return static_cast<std::uint32_t>(opcua::BuiltinType::kString);
    case VT_DATE: return static_cast<std::uint32_t>(opcua::BuiltinType::kDateTime);
    case VT_ARRAY | VT_UI1: return static_cast<std::uint32_t>(opcua::BuiltinType::kByteString);
    default: return kBaseDataType;
  }
}

opcua::DateTime dateTimeOf(const FILETIME& time) {
  return opcua::DateTime{static_cast<std::int64_t>(fileTimeTicks(time))};
}

// The OPC UA form of a VARIANT; nullopt for a type that has none.
std::optional<Variant> toVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return Variant{};
    case VT_BOOL: return Variant::of(v.boolVal != 0);
    case VT_UI1: return Variant::of(v.bVal);
    case VT_I2: return Variant::of(v.iVal);
    case VT_UI2: return Variant::of(v.uiVal);
    case VT_I4: return Variant::of(v.lVal);
    case VT_UI4: return Variant::of(v.ulVal);
    case VT_R4: return Variant::of(v.fltVal);
    case VT_R8: return Variant::of(v.dblVal);
    case VT_BSTR: return Variant::of(utf8FromBstr(v.bstrVal));
    case VT_DATE: {
      FILETIME time;
      // A DATE with no FILETIME form has no Variant either.
      if (!fileTimeFromVariantTime(v.date, &time)) return std::nullopt;
      return Variant::of(dateTimeOf(time));
    }
    case VT_ARRAY | VT_UI1: {
      opcua::ByteString bytes;
      // high starts below low, so when no bound can be read the array counts as empty.
      int32_t low = 0, high = -1;
      void* data = nullptr;
      if (v.parray == nullptr || SafeArrayGetLBound(v.parray, 1, &low) < 0 ||
          SafeArrayGetUBound(v.parray, 1, &high) < 0) {
        return std::nullopt;
      }
      // An empty array, or one whose data cannot be accessed, gives an empty ByteString, not
      // nullopt.
      if (high >= low && SafeArrayAccessData(v.parray, &data) >= 0) {
        // The element count is high - low + 1: bounds 0 to 3 give 4 bytes.
        bytes.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(high - low + 1));
        SafeArrayUnaccessData(v.parray);
      }
      return Variant::of(std::move(bytes));
    }
    default: return std::nullopt;
  }
}

// The item value `value` in the item's canonical type `type`, the type its
// DataType attribute advertises, into *out: the server keeps values in the
// type they arrived in (a word as VT_I4, a flag of a weight record as
// VT_UI1) and leaves the conversion to the reader. Types without a DataType
// of their own (BaseDataType) keep the value's type. False when the value
// does not convert (a text that is no number for a number item, a number
// beyond the type's range); *out is then empty. nullopt in *out for a value
// no Variant holds.
bool inAdvertisedType(const VARIANT& value, VARTYPE type, std::optional<Variant>* out) {
  out->reset();
  // A value already in the item's type, or an item without a DataType of its own, is passed
  // through unconverted.
  if (value.vt == type || dataTypeOf(type) == kBaseDataType) {
    *out = toVariant(value);
    return true;
  }
  VARIANT converted;
  VariantInit(&converted);
  // The value is left unchanged; only the converted copy is cleared afterwards, once toVariant has
  // copied out of it.
  if (FAILED(VariantChangeType(&converted, &value, 0, type))) return false;
  *out = toVariant(converted);
  VariantClear(&converted);
  return true;
}

// A VARIANT holding `value` for the callback's WriteTag, which converts it to
// the item's own type. False for values no VARIANT holds (arrays other than
// byte strings, structures, ...).
bool fromVariant(const Variant& value, VARIANT* out) {
  VariantInit(out);
  if (value.isArray) return false;
  // Picks the narrowest of three types: 5 gives VT_I4, 3000000000 gives VT_UI4, and -3000000000
  // (below INT32_MIN) gives VT_R8, which may round values beyond 2^53.
  const auto integer = [&](std::int64_t n) {
    if (n >= INT32_MIN && n <= INT32_MAX) {
      out->vt = VT_I4;
      out->lVal = static_cast<std::int32_t>(n);
    } else if (n >= 0 && n <= UINT32_MAX) {
      out->vt = VT_UI4;
      out->ulVal = static_cast<std::uint32_t>(n);
    } else {
      out->vt = VT_R8;
      out->dblVal = static_cast<double>(n);
    }
    return true;
  };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out->vt = VT_BOOL;
          out->boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
          return true;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          out->vt = VT_UI1;
          out->bVal = x;
          return true;
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          out->vt = VT_I2;
          out->iVal = x;
          return true;
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          out->vt = VT_UI2;
          out->uiVal = x;
          return true;
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int32_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t>) {
          return integer(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Above UINT32_MAX only a double holds the value.
          if (x <= UINT32_MAX) return integer(static_cast<std::int64_t>(x));
          out->vt = VT_R8;
          out->dblVal = static_cast<double>(x);
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          out->vt = VT_R4;
          out->fltVal = x;
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          out->vt = VT_R8;
          out->dblVal = x;
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The BSTR is built from the UTF-16 form with an explicit length, so embedded NULs are
          // kept; a failed allocation reports the value as not holdable.
          const std::u16string wide = utf16FromUtf8(x);
          BSTR text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()),
                                        static_cast<uint32_t>(wide.size()));
          if (text == nullptr) return false;
          out->vt = VT_BSTR;
          out->bstrVal = text;
          return true;
        } else if constexpr (std::is_same_v<T, opcua::DateTime>) {
          DATE date;
          // Ticks before the FILETIME epoch are refused.
          if (x.ticks < 0 || !variantTimeFromFileTime(fileTimeFromTicks(static_cast<std::uint64_t>(x.ticks)), &date)) {
            return false;
          }
          out->vt = VT_DATE;
          out->date = date;
          return true;
        } else if constexpr (std::is_same_v<T, opcua::ByteString>) {
          // A zero-based vector of exactly the byte count; an empty ByteString yields a
          // zero-length array whose data is never touched.
          SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(x.bytes.size()));
          if (array == nullptr) return false;
          void* data = nullptr;
          if (!x.bytes.empty() && SafeArrayAccessData(array, &data) >= 0) {
            std::copy(x.bytes.begin(), x.bytes.end(), static_cast<char*>(data));
            SafeArrayUnaccessData(array);
          }
          out->vt = VT_ARRAY | VT_UI1;
          out->parray = array;
          return true;
        } else {
          return false;
        }
      },
      value.scalar);
}

// Owns a VARIANT for one scope, clearing it on every return path; not copyable, as a copy would
// clear the same contents twice.
struct VariantHolder {
  VARIANT v;
  VariantHolder() { VariantInit(&v); }
  ~VariantHolder() { VariantClear(&v); }
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
};

}  // namespace

ItemSpace::ItemSpace(std::uint16_t namespaceIndex, Settings settings)
    : namespace_(namespaceIndex), settings_(std::move(settings)) {}

ItemSpace::~ItemSpace() = default;

// A repeat of the current callback keeps all state. Otherwise every held item is given back to the
// old callback before the maps are cleared, and a browser is made from the new one (none for
// nullptr).
void ItemSpace::setCallback(COPCCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback == callback_) return;
  if (callback_ != nullptr) {
    for (auto& [tag, held] : held_) giveBack(held);
  }
  held_.clear();
  byName_.clear();
  refused_.clear();
  perSession_.clear();
  browser_.reset(callback != nullptr ? callback->createBrowser() : nullptr);
  callback_ = callback;
}

std::size_t ItemSpace::heldItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// ---------------------------------------------------------------------------
// Items held

ItemSpace::Held* ItemSpace::findHeld(const std::string& name) {
  // byName_ holds only names whose tag has an entry in held_, so at() finds it; forget() erases
  // both together.
  auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : &held_.at(found->second);
}

// Session 0 stands for no session and is never limited; a session is at the limit once it owns
// maxItemsPerSession entries.
bool ItemSpace::atItemLimit() const {
  if (serving_ == 0) return false;
  const auto found = perSession_.find(serving_);
  return found != perSession_.end() && found->second >= settings_.maxItemsPerSession;
}

// A name held already is returned before the limit or the refusal memory are checked, so an item
// in use is never refused.
ItemSpace::Held* ItemSpace::hold(const std::string& name) {
  if (Held* held = findHeld(name)) return held;
  if (callback_ == nullptr || name.empty() || atItemLimit()) return nullptr;
  // One request asks for a node several times (exists, wait, read); the
  // server logs each refusal, so a refused name is not asked again at once.
  const Clock::time_point now = Clock::now();
  if (auto refused = refused_.find(name); refused != refused_.end() && now - refused->second < kRefusalMemory) {
    return nullptr;
  }
  CTag* tag = callback_->requestTag(name, "", VT_EMPTY);
  if (tag == nullptr) {
    refused_[name] = now;
    return nullptr;
  }
  // Two names that give the same CTag share one entry: only the first creates it, stamps its
  // creation time and counts against the serving session; later names are only added to names.
  auto [entry, added] = held_.try_emplace(tag);
  Held& held = entry->second;
  if (added) {
    held.tag = tag;
    held.created = now;
    held.session = serving_;
    if (serving_ != 0) ++perSession_[serving_];
  }
  held.names.push_back(name);
  byName_[name] = tag;
  return &held;
}

// However many reads follow, an item gets a single group use for client reads and writes; lastUse
// is what keeps it past a sweep.
void ItemSpace::markClientUse(Held& held, Clock::time_point now) {
  held.lastUse = now;
  if (!held.readUse) {
    held.tag->addGroupUse();
    held.readUse = true;
  }
}

// Drops every group use the space added, one per hold and one for read use, before handing the tag
// back with Remove.
void ItemSpace::giveBack(Held& held) {
  for (; held.holds > 0; --held.holds) held.tag->removeGroupUse();
  if (held.readUse) held.tag->removeGroupUse();
  held.readUse = false;
  CTag* tags[] = {held.tag};
  // E_FAIL when another user of the callback still holds the item: it stays
  // with them.
  callback_->Remove(1, tags);
}

// Each acquire adds one hold and one group use; release() undoes exactly one. A name the callback
// refuses adds nothing.
void ItemSpace::acquire(const NodeId& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* name = std::get_if<std::string>(&node.identifier);
  if (name == nullptr) return;
  if (Held* held = hold(*name)) {
    ++held->holds;
    held->tag->addGroupUse();
  }
}

// An unknown name or one without holds is ignored, so a release with no matching acquire cannot
// drive the count below zero.
void ItemSpace::release(const NodeId& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* name = std::get_if<std::string>(&node.identifier);
  if (name == nullptr) return;
  Held* held = findHeld(*name);
  if (held == nullptr || held->holds == 0) return;
  --held->holds;
  held->tag->removeGroupUse();
  // Given back by the next sweep unless a Read or Write used it lately.
  if (held->holds == 0) nextSweep_ = Clock::time_point{};
}

// How long a reader should wait before reading a new item, measured from the item's creation; zero
// once firstValueWait has passed since then, for non-string nodes and for names that cannot be
// held.
std::chrono::milliseconds ItemSpace::valueWait(const NodeId& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* name = std::get_if<std::string>(&node.identifier);
  if (name == nullptr) return {};
  Held* held = hold(*name);
  if (held == nullptr) return {};
  const Clock::time_point now = Clock::now();
  markClientUse(*held, now);
  const Clock::time_point until = held->created + settings_.firstValueWait;
  if (now >= until) return {};
  // No value yet, whether the group is still connecting or already knows
  // it cannot: the wait is bounded either way.
  if (!itemValue(*held).value && !held->hadValue) return std::chrono::ceil<std::chrono::milliseconds>(until - now);
  // The server refreshes the items in use once per tick (its status items
  // only then): a new item is read two ticks after it was asked for at the
  // earliest.
  const Clock::time_point refreshed = held->created + 2 * std::chrono::milliseconds(callback_->rateQuery(0));
  if (now < refreshed) return std::chrono::ceil<std::chrono::milliseconds>(refreshed - now);
  return {};
}

std::chrono::milliseconds ItemSpace::writeWait(const NodeId& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* name = std::get_if<std::string>(&node.identifier);
  // Only items this space holds have a wait; any other node gets zero.
  if (name == nullptr || node.namespaceIndex != namespace_ || callback_ == nullptr) return {};
  Held* held = findHeld(*name);
  return held != nullptr ? callback_->writeWait(held->tag) : std::chrono::milliseconds{0};
}

// An item stays while it has holds or was used within idleRelease; one never read or written and
// with no holds goes at the first sweep. E.g. with idleRelease 60 s, an unmonitored item last read
// 61 s ago is given back.
void ItemSpace::housekeeping(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now < nextSweep_ || callback_ == nullptr) return;
  nextSweep_ = now + kSweepInterval;
  std::erase_if(refused_, [&](const auto& entry) { return now - entry.second >= kRefusalMemory; });
  for (auto it = held_.begin(); it != held_.end();) {
    Held& held = it->second;
    if (held.holds > 0 || (held.lastUse && now - *held.lastUse < settings_.idleRelease)) {
      ++it;
      continue;
    }
    giveBack(held);
    it = forget(it);
  }
}

// Removes all names of the entry and lowers its session's count, dropping the count at zero;
// session 0 has no count, as hold() never adds one. Returns the iterator after the erased entry.
std::unordered_map<CTag*, ItemSpace::Held>::iterator ItemSpace::forget(std::unordered_map<CTag*, Held>::iterator it) {
  const Held& held = it->second;
  for (const std::string& name : held.names) byName_.erase(name);
  if (auto count = perSession_.find(held.session); count != perSession_.end() && --count->second == 0) {
    perSession_.erase(count);
  }
  return held_.erase(it);
}

// Sets the session whose new items are counted by hold() and atItemLimit() until the next call.
void ItemSpace::serving(std::uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = session;
}

// ---------------------------------------------------------------------------
// Nodes

NodeId ItemSpace::propertyNode(const std::string& item, std::uint32_t id) const {
  NodeId node;
  node.namespaceIndex = namespace_;
  node.identifier = opcua::ByteString{std::to_string(id) + "|" + item};
  return node;
}

// Walks down from the root one dotted part at a time; an empty part (as in "A..B" or a trailing
// dot) or a missing branch gives false. On true the browser is left at that branch, which
// children() relies on.
bool ItemSpace::isBranch(const std::string& path) {
  if (browser_ == nullptr || path.empty()) return false;
  // Each move rebuilds the list of the browse type in force: branches only,
  // which are few, never a topic's items, which may be thousands.
  browser_->moveDown("");
  browser_->setFilter(COPCBrowser::kBranches, "", VT_EMPTY, 0);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || !browser_->moveDown(part)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Leaves are listed by their full item IDs from the browser, skipping any with none; branches by
// the path joined to the name, e.g. "GROUP1" under "" or "A.B" under "A".
std::vector<std::string> ItemSpace::children(const std::string& path, int browseType) {
  std::vector<std::string> names;
  if (browser_ == nullptr) return names;
  if (path.empty()) {
    browser_->moveDown("");
  } else if (!isBranch(path)) {
    return names;
  }
  browser_->setFilter(browseType, "", VT_EMPTY, 0);
  for (std::string name = browser_->next(); !name.empty(); name = browser_->next()) {
    if (browseType == COPCBrowser::kLeaves) {
      std::string id = browser_->getItemId(name);
      if (!id.empty()) names.push_back(std::move(id));
    } else {
      names.push_back(path.empty() ? name : path + "." + name);
    }
  }
  return names;
}

// Checks in order: the numeric folder, byte-string property nodes, then for a string name an item
// held already, an item the callback knows without asking for it, a branch, and last a new request
// through hold().
ItemSpace::Node ItemSpace::resolve(const NodeId& node, bool clientUse) {
  Node out;
  if (node.namespaceIndex != namespace_ || callback_ == nullptr) return out;
  if (node.isNumeric()) {
    if (node.numericId() == kFolderId) out.kind = Kind::kFolder;
    return out;
  }
  if (const auto* bytes = std::get_if<opcua::ByteString>(&node.identifier)) {
    const std::string& id = bytes->bytes;
    const std::size_t bar = id.find('|');
    std::uint32_t property = 0;
    if (bar == std::string::npos ||
        std::from_chars(id.data(), id.data() + bar, property).ptr != id.data() + bar) {
      return out;
    }
    const std::string item = id.substr(bar + 1);
    if (property != kPropertyUnit && property != kPropertyDescription) return out;
    // A property is there whenever its item is, also an item nobody uses
    // yet: resolving the item asks for it as resolving its own node would.
    if (resolve(itemNode(item), clientUse).kind != Kind::kItem) return out;
    const std::vector<std::uint32_t> ids = propertyIds(item);
    if (std::find(ids.begin(), ids.end(), property) == ids.end()) return out;
    out.kind = Kind::kProperty;
    out.name = item;
    out.propertyId = property;
    return out;
  }
  const auto* name = std::get_if<std::string>(&node.identifier);
  if (name == nullptr || name->empty()) return out;
  out.name = *name;
  if (Held* held = findHeld(*name)) {
    out.kind = Kind::kItem;
    out.tag = held->tag;
    return out;
  }
  // An item that exists already is looked at without asking for it.
  uint32_t count = 0;
  CTag* tag = nullptr;
  if (callback_->queryPropertyCount(*name, &count, &tag) >= 0 && tag != nullptr) {
    out.kind = Kind::kItem;
    out.tag = tag;
    return out;
  }
  if (isBranch(*name)) {
    out.kind = Kind::kBranch;
    return out;
  }
  // Any other valid item id: asked for as a client's AddItems would; kept
  // for the idle time when a client looks at it, else until the next sweep
  // unless the stack holds it by then.
  if (Held* held = hold(*name)) {
    if (clientUse) markClientUse(*held, Clock::now());
    out.kind = Kind::kItem;
    out.tag = held->tag;
  } else if (atItemLimit()) {
    out.status = opcua::kBadResourceUnavailable;
  }
  return out;
}

// Of all properties the callback lists, keeps only the unit and description IDs; the description
// strings it returns are freed in every case.
std::vector<std::uint32_t> ItemSpace::propertyIds(const std::string& item) {
  std::vector<std::uint32_t> ids;
  uint32_t count = 0;
  CTag* tag = nullptr;
  if (callback_->queryPropertyCount(item, &count, &tag) < 0 || count == 0) return ids;
  std::vector<std::uint32_t> all(count);
  std::vector<OLECHAR*> descriptions(count, nullptr);
  std::vector<VARTYPE> types(count);
  if (callback_->queryProperties(item, count, tag, all.data(), descriptions.data(), types.data()) >= 0) {
    for (std::uint32_t id : all) {
      if (id == kPropertyUnit || id == kPropertyDescription) ids.push_back(id);
    }
  }
  for (OLECHAR* description : descriptions) COPCCallback::FreeString(description);
  return ids;
}

std::optional<Variant> ItemSpace::property(const std::string& item, std::uint32_t id) {
  VariantHolder value;
  HRESULT error = S_OK;
  if (callback_->getItemProperties(item, 1, &id, &value.v, &error) < 0 || error < 0) return std::nullopt;
  return toVariant(value.v);
}

// Validates the item into a local record to learn its canonical type and access rights without
// holding it; on failure the Shape keeps its defaults.
ItemSpace::Shape ItemSpace::shape(const std::string& item) {
  CTag record;
  Shape out;
  if (callback_->validateTag(&record, item, "", VT_EMPTY) >= 0) {
    out.canonicalType = record.canonicalType;
    out.accessRights = record.accessRights;
  }
  return out;
}

bool ItemSpace::exists(const NodeId& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  return resolve(node).kind != Kind::kNone;
}

// The folder organises only top-level branches; a branch organises its sub-branches and items; an
// item points to its properties; each node except the root folder points back to its parent, or to
// the folder for a top-level name.
std::uint32_t ItemSpace::references(const NodeId& node, std::vector<Reference>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node n = resolve(node);
  const auto ref = [&](std::uint32_t type, bool forward, const NodeId& target) {
    out.push_back(makeReference(type, forward, target));
  };
  const auto organised = [&](const std::string& path) {
    for (const std::string& branch : children(path, COPCBrowser::kBranches)) {
      ref(opcua::ids::kOrganizes, true, itemNode(branch));
    }
    if (!path.empty()) {
      for (const std::string& item : children(path, COPCBrowser::kLeaves)) ref(opcua::ids::kOrganizes, true, itemNode(item));
    }
  };
  switch (n.kind) {
    case Kind::kNone: return opcua::kBadNodeIdUnknown;
    case Kind::kFolder:
      ref(opcua::ids::kHasTypeDefinition, true, NodeId::numeric(opcua::ids::kFolderType));
      organised("");
      ref(opcua::ids::kOrganizes, false, NodeId::numeric(opcua::ids::kObjectsFolder));
      break;
    case Kind::kBranch: {
      ref(opcua::ids::kHasTypeDefinition, true, NodeId::numeric(opcua::ids::kFolderType));
      organised(n.name);
      const std::string parent = parentPath(n.name);
      ref(opcua::ids::kOrganizes, false, parent.empty() ? folderNode() : itemNode(parent));
      break;
    }
    case Kind::kItem: {
      ref(opcua::ids::kHasTypeDefinition, true, NodeId::numeric(opcua::ids::kBaseDataVariableType));
      for (std::uint32_t id : propertyIds(n.name)) ref(opcua::ids::kHasProperty, true, propertyNode(n.name, id));
      const std::string parent = parentPath(n.name);
      ref(opcua::ids::kOrganizes, false, parent.empty() ? folderNode() : itemNode(parent));
      break;
    }
    case Kind::kProperty:
      ref(opcua::ids::kHasTypeDefinition, true, NodeId::numeric(opcua::ids::kPropertyType));
      ref(opcua::ids::kHasProperty, false, itemNode(n.name));
      break;
  }
  return opcua::kGood;
}

// Copies quality, time stamp and value under the callback lock and then the tag lock, so ReadTag
// and the copy see the same reading; the status is chosen after both locks are released.
DataValue ItemSpace::itemValue(Held& held) {
  CTag* tag = held.tag;
  DataValue out;
  std::uint16_t quality = OPC_QUALITY_BAD;
  FILETIME time{};
  std::optional<Variant> value;
  bool converted = true;
  bool empty = false;
  {
    std::lock_guard<std::recursive_mutex> callback(callback_->callbackLock);
    if (callback_->ReadTag(tag) < 0) return DataValue::bad(opcua::kBadInternalError);
    std::lock_guard<std::recursive_mutex> tags(callback_->tagLock());
    quality = tag->quality;
    time = tag->timeStamp;
    empty = tag->value.vt == VT_EMPTY;
    // Only a usable, non-empty value is converted to the advertised type.
    if ((quality & OPC_QUALITY_GOOD) != 0 && !empty) {
      converted = inAdvertisedType(tag->value, tag->canonicalType, &value);
    }
  }
  // A good quality without any value yet (ST_EXECUTE before its first
  // command): nothing to read, and not an empty reading either.
  if ((quality & OPC_QUALITY_GOOD) != 0 && empty) return DataValue::bad(opcua::kBadWaitingForInitialData);
  // Without usable quality: no communication when the device does not talk, waiting for initial
  // data if the item never had a value, otherwise a generic bad status.
  if ((quality & OPC_QUALITY_GOOD) == 0) {
    if (!callback_->isCommunicating(tag)) {
      out.status = opcua::StatusCode{opcua::kBadNoCommunication};
    } else {
      out.status = opcua::StatusCode{held.hadValue ? kBadGeneric : opcua::kBadWaitingForInitialData};
    }
    return out;
  }
  if (!converted) return DataValue::bad(kBadConfigurationError);
  if (!value) return DataValue::bad(opcua::kBadInternalError);
  // hadValue is set only by a value that converted, so later bad readings count as a lost value,
  // not one still awaited.
  held.hadValue = true;
  out.value = std::move(value);
  // Any bit of the good mask counts as usable, but only all of them as good; anything between is
  // uncertain.
  if ((quality & OPC_QUALITY_GOOD) != OPC_QUALITY_GOOD) {
    out.status = opcua::StatusCode{kUncertainGeneric};
  } else if (const auto fresh = callback_->freshFor(tag); fresh.count() > 0) {
    // In the time stamps' 100 ns ticks.
    const std::int64_t age = static_cast<std::int64_t>(fileTimeTicks(fileTimeNow())) -
                             static_cast<std::int64_t>(fileTimeTicks(time));
    // freshFor is in milliseconds and the age in 100 ns ticks: a limit of 2000 ms is 20,000,000
    // ticks, so a good value over 2 s old is reported as the last usable value.
    if (age > static_cast<std::int64_t>(fresh.count()) * 10000) {
      out.status = opcua::StatusCode{kUncertainLastUsableValue};
    }
  }
  out.sourceTimestamp = dateTimeOf(time);
  return out;
}

// Value reads of plain string nodes take the short path through hold(); every other attribute, and
// a name hold() refuses, goes through resolve() with client use marked.
DataValue ItemSpace::read(const NodeId& node, AttributeId attribute) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node n;
  // The sampling path: an item held already needs no resolving.
  if (attribute == AttributeId::kValue) {
    if (const auto* name = std::get_if<std::string>(&node.identifier);
        name != nullptr && node.namespaceIndex == namespace_) {
      // Not a use that keeps the item: a client's Read marks it in
      // valueWait, sampling holds it, a probe before monitoring is neither.
      if (Held* held = hold(*name)) return itemValue(*held);
    }
  }
  // The Value of an item is read only on the path above; here a refused item still yields the
  // status resolve() chose.
  n = resolve(node, true);
  if (n.kind == Kind::kNone) return DataValue::bad(n.status);
  const bool isVariable = n.kind == Kind::kItem || n.kind == Kind::kProperty;
  const std::string browseName = n.kind == Kind::kFolder     ? settings_.folderName
                                 : n.kind == Kind::kProperty ? (n.propertyId == kPropertyUnit ? "Unit" : "Description")
                                                             : shortName(n.name);
  switch (attribute) {
    case AttributeId::kNodeId: return DataValue::good(Variant::of(node));
    case AttributeId::kNodeClass:
      return DataValue::good(Variant::of(static_cast<std::int32_t>(isVariable ? opcua::NodeClass::kVariable
                                                                    : opcua::NodeClass::kObject)));
    case AttributeId::kBrowseName: return DataValue::good(Variant::of(opcua::QualifiedName{namespace_, browseName}));
    case AttributeId::kDisplayName: return DataValue::good(Variant::of(text(browseName)));
    case AttributeId::kDescription: {
      if (n.kind == Kind::kItem) {
        if (auto description = property(n.name, kPropertyDescription)) {
          if (const auto* s = std::get_if<std::string>(&description->scalar)) {
            return DataValue::good(Variant::of(text(*s)));
          }
        }
      }
      return DataValue::good(Variant::of(opcua::LocalizedText{}));
    }
    case AttributeId::kWriteMask:
    case AttributeId::kUserWriteMask: return DataValue::good(Variant::of(std::uint32_t{0}));
    case AttributeId::kEventNotifier:
      // Only objects (the folder and branches) have an EventNotifier, always zero; variables fall
      // through to an invalid attribute.
      if (!isVariable) return DataValue::good(Variant::of(std::uint8_t{0}));
      break;
    case AttributeId::kValue:
      if (n.kind == Kind::kProperty) {
        if (auto value = property(n.name, n.propertyId)) return DataValue::good(std::move(*value));
        return DataValue::bad(opcua::kBadInternalError);
      }
      break;  // items: above
    case AttributeId::kDataType:
      if (n.kind == Kind::kItem) {
        // The DataType comes from a fresh validation of the item, not from the held tag.
        return DataValue::good(Variant::of(NodeId::numeric(dataTypeOf(shape(n.name).canonicalType))));
      }
      if (n.kind == Kind::kProperty) {
        return DataValue::good(Variant::of(NodeId::numeric(static_cast<std::uint32_t>(opcua::BuiltinType::kString))));
      }
      break;
    case AttributeId::kValueRank:
      if (isVariable) return DataValue::good(Variant::of(std::int32_t{-1}));
      break;
    case AttributeId::kArrayDimensions:
      if (isVariable) return DataValue::good(Variant{});
      break;
    case AttributeId::kAccessLevel:
    case AttributeId::kUserAccessLevel:
    case AttributeId::kAccessLevelEx: {
      if (!isVariable) break;
      std::uint8_t level = opcua::kAccessRead;
      // Properties are read-only; an item is writable only when its validated access rights allow
      // it.
      if (n.kind == Kind::kItem && (shape(n.name).accessRights & OPC_WRITEABLE) != 0) level |= opcua::kAccessWrite;
      // AccessLevelEx is reported as a UInt32 with the same bits, the other two as a Byte.
      if (attribute == AttributeId::kAccessLevelEx) return DataValue::good(Variant::of(std::uint32_t{level}));
      return DataValue::good(Variant::of(level));
    }
    case AttributeId::kMinimumSamplingInterval:
      if (isVariable) {
        // Items report the server's tick rate as their fastest sampling; properties report zero.
        return DataValue::good(Variant::of(n.kind == Kind::kItem ? double(callback_->rateQuery(0)) : 0.0));
      }
      break;
    case AttributeId::kHistorizing:
      if (isVariable) return DataValue::good(Variant::of(false));
      break;
    default: break;
  }
  // Any attribute not answered above, including Value for folders and branches, is invalid for the
  // node.
  return DataValue::bad(opcua::kBadAttributeIdInvalid);
}

// Only an item's Value is writable. The item is held and its use marked before the access check,
// so even a refused write keeps it for the idle time.
std::uint32_t ItemSpace::write(const NodeId& node, AttributeId attribute, const DataValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node n = resolve(node);
  if (n.kind == Kind::kNone) return n.status;
  if (n.kind != Kind::kItem || attribute != AttributeId::kValue) return opcua::kBadNotWritable;
  Held* held = hold(n.name);
  if (held == nullptr) return opcua::kBadNodeIdUnknown;
  markClientUse(*held, Clock::now());
  if ((shape(n.name).accessRights & OPC_WRITEABLE) == 0) return opcua::kBadNotWritable;
  VariantHolder converted;
  // A DataValue without a value, or one no VARIANT holds, is a type mismatch; WriteTag itself
  // converts to the item's own type.
  if (!value.value || !fromVariant(*value.value, &converted.v)) return opcua::kBadTypeMismatch;
  const HRESULT result = callback_->WriteTag(held->tag, &converted.v);
  if (result >= 0) return opcua::kGood;
  if (result == OPC_E_BADTYPE) return opcua::kBadTypeMismatch;
  if (result == OPC_E_RANGE) return opcua::kBadOutOfRange;
  // Only failures with no status of their own are logged, the name passed through loggableText
  // first.
  if (settings_.log) settings_.log("OPC UA write of " + opcua::loggableText(n.name) + " failed");
  return opcua::kBadInternalError;
}
