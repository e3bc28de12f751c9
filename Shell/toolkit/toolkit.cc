/*
 * Implements the toolkit's runtime: CTag as a VARIANT value holder with its own reference and
 * group-use counts; default COPCCallback and COPCBrowser methods that know no items; the
 * ToolkitServer singleton with its free-function front ends; and the wildcard matcher
 * matchPattern. ToolkitServer owns the registered callback, the OPC UA server and the ItemSpace.
 * start builds the server, adds the item namespace, links the space's folder under the Objects
 * folder and hands it the current callback. registerCallback swaps the callback under the same
 * lock the space is reached through. shutdown stops the server before it destroys the space and
 * the callback.
 */
#include "toolkit/toolkit.h"

#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "opcua/namespace0.h"
#include "opcua/server.h"
#include "toolkit/build_info.h"
#include "toolkit/item_space.h"

namespace {
// The namespace of the server's items.
constexpr char kItemNamespace[] = "urn:lumbra:items";
// The build's date (seconds since 1970 UTC; see CMakeLists.txt) as the
// OPC UA server reports it.
constexpr opcua::DateTime kBuildDate{
    static_cast<int64_t>(kFileTimeUnixEpoch + kFileTimeTicksPerSecond * uint64_t{LUMBRA_BUILD_EPOCH})};
}  // namespace

// ==================================================================== CTag

CTag::CTag()
    : canonicalType(VT_EMPTY), timeStamp{0, 0}, quality(OPC_QUALITY_BAD), accessRights(OPC_READABLE | OPC_WRITEABLE) {
  // VariantClear in the destructor and VariantCopy in assignment both need an initialised VARIANT,
  // so even a default tag starts with one.
  VariantInit(&value);
}

// The reference and group-use counts are not copied: a copy starts with its own counts. If
// VariantCopy fails, ComError leaves the constructor, so no half-built tag survives.
CTag::CTag(const CTag& other)
    : canonicalType(other.canonicalType),
      timeStamp(other.timeStamp),
      quality(other.quality),
      accessRights(other.accessRights) {
  VariantInit(&value);
  const HRESULT hr = VariantCopy(&value, &other.value);
  if (FAILED(hr)) throw ComError(hr);
}

// The value is copied before any other field, so a failed copy throws with the whole tag
// unchanged.
CTag& CTag::operator=(const CTag& other) {
  if (this == &other) return *this;
  const HRESULT hr = VariantCopy(&value, &other.value);  // leaves value unchanged on failure
  if (FAILED(hr)) throw ComError(hr);
  canonicalType = other.canonicalType;
  timeStamp = other.timeStamp;
  quality = other.quality;
  accessRights = other.accessRights;
  return *this;
}

CTag::~CTag() { VariantClear(&value); }

uint32_t CTag::AddRef() { return references_.fetch_add(1) + 1; }

// The compare-exchange loop decrements only while the count is positive, so an extra Release
// cannot wrap below zero. A count of 1 returns 0, and a count already at 0 also returns 0. Nothing
// here frees the tag.
uint32_t CTag::Release() {
  uint32_t count = references_.load();
  while (count > 0 && !references_.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

// Reports 1 for any number of group uses, for example 3, and 0 only when none is taken.
int CTag::InUse() const { return groupUses_.load() > 0 ? 1 : 0; }

void CTag::addGroupUse() { groupUses_.fetch_add(1); }

// Uses the same clamp as Release: removing a use when none is counted leaves 0.
void CTag::removeGroupUse() {
  int count = groupUses_.load();
  while (count > 0 && !groupUses_.compare_exchange_weak(count, count - 1)) {
  }
}

// ==================================================================== COPCCallback

COPCCallback::COPCCallback() = default;
COPCCallback::~COPCCallback() = default;

// A null text becomes an empty string. The copy holds the UTF-16 units plus a terminator, so "ab"
// takes 3 OLECHARs. It comes from malloc and must go back through FreeString. A failed conversion
// or allocation returns null.
OLECHAR* COPCCallback::AllocString(const char* text) {
  std::u16string wide;
  try {
    wide = utf16FromUtf8(text == nullptr ? "" : text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* copy = static_cast<OLECHAR*>(malloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
  return copy;
}

void COPCCallback::FreeString(OLECHAR* text) { free(text); }

// These defaults serve a callback that overrides nothing: items are unknown, there is no browser,
// requestTag yields null, Remove, ReadTag and WriteTag fail, and every item counts as
// communicating and never stale.
HRESULT COPCCallback::queryPropertyCount(const std::string&, uint32_t*, CTag**) { return OPC_E_UNKNOWNITEMID; }
HRESULT COPCCallback::queryProperties(const std::string&, uint32_t, CTag*, uint32_t*, OLECHAR**, VARTYPE*) {
  return OPC_E_UNKNOWNITEMID;
}
HRESULT COPCCallback::getItemProperties(const std::string&, uint32_t, const uint32_t*, VARIANT*, HRESULT*) {
  return OPC_E_UNKNOWNITEMID;
}
COPCBrowser* COPCCallback::createBrowser() { return nullptr; }
uint32_t COPCCallback::rateQuery(uint32_t requestedRate) { return requestedRate; }
CTag* COPCCallback::requestTag(const std::string&, const std::string&, VARTYPE) { return nullptr; }
HRESULT COPCCallback::validateTag(CTag*, const std::string&, const std::string&, VARTYPE) {
  return OPC_E_UNKNOWNITEMID;
}
HRESULT COPCCallback::Remove(uint32_t, CTag**) { return E_FAIL; }
std::string COPCCallback::getTagName(CTag*) { return ""; }
long COPCCallback::tagQuery(const void*, const void*, const void*) { return 0; }
HRESULT COPCCallback::ReadTag(CTag*) { return E_FAIL; }
HRESULT COPCCallback::WriteTag(CTag*, VARIANT*) { return E_FAIL; }
std::string COPCCallback::textQuery(const void*, const void*) { return " "; }
std::string COPCCallback::getVendorInfo() { return ""; }
bool COPCCallback::isCommunicating(CTag*) { return true; }
std::chrono::milliseconds COPCCallback::freshFor(CTag*) { return std::chrono::milliseconds{0}; }
std::chrono::milliseconds COPCCallback::writeWait(CTag*) { return std::chrono::milliseconds{0}; }
// Every callback that does not override this shares one function-local static lock. It is
// recursive, so a thread that already holds it may take it again.
std::recursive_mutex& COPCCallback::tagLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ==================================================================== COPCBrowser

COPCBrowser::COPCBrowser() = default;
COPCBrowser::~COPCBrowser() = default;

// A default browser has no names, so each lookup gives an empty string. getItemIdAgain falls back
// to getItemId.
int COPCBrowser::getOrganization() { return 1; }
bool COPCBrowser::moveUp() { return false; }
bool COPCBrowser::moveDown(const std::string&) { return false; }
int COPCBrowser::setFilter(int, const std::string&, VARTYPE, uint32_t) { return 0; }
std::string COPCBrowser::getItemId(const std::string&) { return ""; }
std::string COPCBrowser::getItemIdAgain(const std::string& name) { return getItemId(name); }
std::string COPCBrowser::next() { return ""; }
void COPCBrowser::reset() {}
int COPCBrowser::reportOne(int) { return 1; }
std::string COPCBrowser::reportEmpty() { return ""; }

// ==================================================================== ToolkitServer

ToolkitServer& ToolkitServer::instance() {
  // A function-local static, built once on first use even when several threads get there at once.
  static ToolkitServer server;
  return server;
}

ToolkitServer::ToolkitServer() = default;
ToolkitServer::~ToolkitServer() = default;

void ToolkitServer::setEndpoint(Endpoint endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoint_ = std::move(endpoint);
}

bool ToolkitServer::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

COPCCallback* ToolkitServer::callback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

GUID ToolkitServer::classId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return classId_;
}

GUID ToolkitServer::fixedId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fixedId_;
}

// 0 while no server is running. endpointUrl and start's callers read 0 as not listening.
uint16_t ToolkitServer::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ ? server_->port() : 0;
}

std::string ToolkitServer::endpointUrl() const {
  const uint16_t listening = port();
  if (listening == 0) return "";
  char host[256] = "localhost";
  if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
  host[sizeof host - 1] = '\0';
  return std::string("opc.tcp://") + host + ":" + std::to_string(listening);
}

int ToolkitServer::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ ? server_->sessionCount() : 0;
}

// Returns 0 for a null classId or a failed listen, and 1 when started now or already. The whole
// setup runs under mutex_, so registerCallback cannot swap the callback halfway through.
int ToolkitServer::start(void*, const GUID* classId, const GUID& fixedId) {
  if (classId == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return 1;
  opcua::ServerConfig config;
  config.listenAddress = endpoint_.listenAddress;
  config.port = endpoint_.port;
  config.applicationName = endpoint_.serverName;
  config.productName = endpoint_.serverName;
  config.softwareVersion = LUMBRA_SOFTWARE_VERSION;
  config.buildNumber = LUMBRA_BUILD_NUMBER;
  config.buildDate = kBuildDate;
  config.log = endpoint_.log;
  auto server = std::make_unique<opcua::Server>(std::move(config));
  const uint16_t index = server->addNamespace(kItemNamespace);
  // The space takes its namespace index from addNamespace, so its nodes land in "urn:lumbra:items"
  // whatever index the server assigns.
  auto space = std::make_unique<ItemSpace>(
      index, ItemSpace::Settings{endpoint_.idleRelease, endpoint_.firstValueWait, endpoint_.maxItemsPerSession,
                                 endpoint_.serverName, endpoint_.log});
  // The server keeps only a raw pointer to the space, and ToolkitServer owns it. That is why
  // shutdown destroys the server first.
  server->addAddressSpace(index, space.get());
  opcua::Reference folder;
  folder.referenceTypeId = opcua::NodeId::numeric(opcua::ids::kOrganizes);
  folder.target.nodeId = space->folderNode();
  server->namespace0().addReference(opcua::ids::kObjectsFolder, folder);
  // The callback is set before listening, since a session may arrive as soon as start succeeds.
  // Until a callback is registered the space has none and shows no items.
  space->setCallback(callback_);
  std::string error;
  if (!server->start(&error)) {
    if (endpoint_.log) {
      endpoint_.log("The OPC UA endpoint cannot listen on port " + std::to_string(endpoint_.port) + ": " + error);
    }
    // On failure the local server and space are destroyed here and started_ stays false, so a
    // later start can try again.
    return 0;
  }
  // Members change only after listening succeeded, so a failed start leaves the previous state
  // intact.
  server_ = std::move(server);
  space_ = std::move(space);
  classId_ = *classId;
  fixedId_ = fixedId;
  started_ = true;
  return 1;
}

// Everything is taken out under the lock, and the slow work runs without it. Stopping the network
// thread therefore never waits while mutex_ is held. Afterwards no callback is registered, so
// another must be registered before the next start shows items.
void ToolkitServer::shutdown() {
  COPCCallback* callback;
  std::unique_ptr<opcua::Server> server;
  std::unique_ptr<ItemSpace> space;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    callback = std::exchange(callback_, nullptr);
    server = std::move(server_);
    space = std::move(space_);
  }
  // Every session ends and the network thread stops before the callback
  // goes: the endpoint calls it until then.
  if (server) server->stop();
  server.reset();
  // The space goes before the callback, since the items it holds came from that callback.
  space.reset();
  delete callback;
}

// Registering passes ownership of the callback to ToolkitServer, and a null one is ignored. The
// space switches inside the lock, so it has let go of the old callback's items before the delete.
// Registering the same pointer again deletes nothing.
void ToolkitServer::registerCallback(COPCCallback* callback) {
  if (callback == nullptr) return;
  COPCCallback* previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(callback_, callback);
    // The endpoint lets go of the previous callback's items before it goes.
    if (space_) space_->setCallback(callback);
  }
  if (previous != callback) delete previous;
}

// ==================================================================== functions

void registerCallback(COPCCallback* callback) { ToolkitServer::instance().registerCallback(callback); }

// Registration has no work to do on this platform and always succeeds.
HRESULT registerServer() { return S_OK; }

HRESULT unregisterServer() { return S_OK; }

int startServer(void* instance, const GUID* classId, const GUID& fixedId) {
  return ToolkitServer::instance().start(instance, classId, fixedId);
}

void shutdownServer() { ToolkitServer::instance().shutdown(); }

int clientsConnected() { return ToolkitServer::instance().clientCount(); }

// ==================================================================== matchPattern

namespace {

// One pattern element: a literal character, "?" for any one character, "#" for one ASCII digit,
// "*" for any run, or a set of inclusive code-point ranges, negated for "[!".
struct PatternToken {
  enum Kind { kLiteral, kAny, kDigit, kStar, kSet } kind = kLiteral;
  char32_t character = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // of a set
};

// Goes from UTF-8 to UTF-16 to code points, joining surrogate pairs. D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate stays a code point of its own.
std::u32string codePoints(const char* text) {
  const std::u16string wide = utf16FromUtf8(text == nullptr ? "" : text);
  std::u32string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    out += c;
  }
  return out;
}

// Folds only ASCII letters; every other character compares as it is.
char32_t foldCase(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Splits the pattern into tokens; false when it is malformed.
bool compilePattern(const std::u32string& pattern, std::vector<PatternToken>* tokens) {
  size_t i = 0;
  while (i < pattern.size()) {
    PatternToken token;
    const char32_t c = pattern[i++];
    if (c == '*') {
      if (!tokens->empty() && tokens->back().kind == PatternToken::kStar) continue;
      token.kind = PatternToken::kStar;
    } else if (c == '?') {
      token.kind = PatternToken::kAny;
    } else if (c == '#') {
      token.kind = PatternToken::kDigit;
    } else if (c == '[') {
      token.kind = PatternToken::kSet;
      if (i < pattern.size() && pattern[i] == '!') {
        token.negated = true;
        ++i;
      }
      const size_t first = i;
      bool closed = false;
      while (i < pattern.size()) {
        const char32_t low = pattern[i];
        if (low == ']' && i != first) {
          closed = true;
          ++i;
          break;
        }
        char32_t high = low;
        // A "-" before the closing bracket or at the end is a literal. "[a-]" gives the members
        // "a" and "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
          high = pattern[i + 2];
          if (high < low) return false;
          i += 3;
        } else {
          ++i;
        }
        token.ranges.emplace_back(low, high);
      }
      if (!closed) return false;
    } else {
      token.character = c;
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

// Ignoring case only affects ASCII characters, which are tried in both cases against each range.
// For "[A-C]", "b" matches through "B". The result is inverted for a negated set.
bool inSet(const PatternToken& set, char32_t c, bool ignoreCase) {
  bool found = false;
  for (const auto& [low, high] : set.ranges) {
    if (c >= low && c <= high) found = true;
    if (ignoreCase && c < 0x80) {
      const char32_t lower = foldCase(c);
      const char32_t upper = lower >= 'a' && lower <= 'z' ? lower - 'a' + 'A' : lower;
      if ((lower >= low && lower <= high) || (upper >= low && upper <= high)) found = true;
    }
    if (found) break;
  }
  return found != set.negated;
}

bool matchesOne(const PatternToken& token, char32_t c, bool ignoreCase) {
  switch (token.kind) {
    case PatternToken::kAny: return true;
    case PatternToken::kDigit: return c >= '0' && c <= '9';
    case PatternToken::kSet: return inSet(token, c, ignoreCase);
    case PatternToken::kLiteral:
      return ignoreCase ? foldCase(token.character) == foldCase(c) : token.character == c;
    default: return false;
  }
}

}  // namespace

// Returns 1 for a match and 0 for a mismatch or a malformed pattern, so an invalid pattern matches
// nothing. An empty pattern matches only an empty text.
int matchPattern(const char* text, const char* pattern, int ignoreCase) {
  std::vector<PatternToken> tokens;
  if (!compilePattern(codePoints(pattern), &tokens)) return 0;
  const std::u32string subject = codePoints(text);
  // Every token but "*" consumes exactly one character, so on a mismatch it
  // is enough to let the last "*" take one character more: each pair of
  // positions is visited at most once per star.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t t = 0, p = 0, starToken = kNone, starText = 0;
  while (t < subject.size()) {
    if (p < tokens.size() && tokens[p].kind == PatternToken::kStar) {
      starToken = p++;
      starText = t;
    } else if (p < tokens.size() && matchesOne(tokens[p], subject[t], ignoreCase != 0)) {
      ++p;
      ++t;
    } else if (starToken != kNone) {
      p = starToken + 1;
      t = ++starText;
    } else {
      return 0;
    }
  }
  while (p < tokens.size() && tokens[p].kind == PatternToken::kStar) ++p;
  return p == tokens.size() ? 1 : 0;
}
