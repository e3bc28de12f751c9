// The OPC toolkit interface of the server: the base classes the server derives
// its items (CTag), its callback (COPCCallback) and its browser (COPCBrowser)
// from, and the seven toolkit functions (registerCallback, registerServer,
// unregisterServer, startServer, shutdownServer, clientsConnected,
// matchPattern).
//
// The functions work on one in-process server object, ToolkitServer, which
// keeps the started state, the registered callback and the OPC UA endpoint
// through which clients reach the callback's items.
//
// Thread safety: the seven functions and ToolkitServer may be called from any
// thread. CTag's reference and group-use counts are atomic; its data members
// have no lock of their own (the server guards them with its item lock).
// COPCCallback's `callbackLock` serialises the callback's own operations.
#ifndef SHELL_TOOLKIT_TOOLKIT_H
#define SHELL_TOOLKIT_TOOLKIT_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/oleauto.h"

// A class or application identifier.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID&, const GUID&) = default;
};

// WriteTag's result for a value outside what the item holds: a number beyond
// the range of the item's type, a text or byte string longer than the item.
// (OPC_E_BADTYPE stays the result for a value that does not convert at all.)
constexpr HRESULT OPC_E_RANGE = static_cast<HRESULT>(0xC004000Bu);

// Access rights of an item (CTag::accessRights).
constexpr uint16_t OPC_READABLE = 1;
constexpr uint16_t OPC_WRITEABLE = 2;

// The toolkit's item: base of every OPC item of the server. The server reads
// and writes the public data members directly.
class CTag {
 public:
  // canonicalType VT_EMPTY, value VT_EMPTY, timeStamp 0, quality bad (0),
  // accessRights readable and writable (3: items are writable unless the
  // server makes them read-only); no references, not in use.
  CTag();
  // Copies the data members (the value deeply: strings and arrays are
  // duplicated). The copy is a new item: no references, not in use. Throws
  // ComError when out of memory.
  CTag(const CTag& other);
  // The same for an existing item; its own counts stay. On ComError the item
  // is unchanged.
  CTag& operator=(const CTag& other);
  // Frees what `value` owns.
  virtual ~CTag();

  // Reference counting for the toolkit's holders: return the new count.
  // The count is bookkeeping only: an item belongs to its branch in the item
  // tree, which deletes it; Release never deletes. Release at 0 stays 0.
  virtual uint32_t AddRef();
  virtual uint32_t Release();

  // Non-zero while at least one OPC group uses the item.
  int InUse() const;
  // Called by the toolkit when a group starts or stops using the item.
  // removeGroupUse at 0 stays 0.
  void addGroupUse();
  void removeGroupUse();

  VARTYPE canonicalType;
  VARIANT value;          // owned: the item frees it
  FILETIME timeStamp;     // UTC
  uint16_t quality;       // OPC_QUALITY_GOOD 0xC0, OPC_QUALITY_BAD 0
  uint16_t accessRights;  // OPC_READABLE, or OPC_READABLE | OPC_WRITEABLE

 private:
  std::atomic<uint32_t> references_{0};
  std::atomic<int> groupUses_{0};
};

class COPCBrowser;
class ItemSpace;
namespace opcua {
class Server;
}

// The toolkit's callback: base of the server's callback object, through which
// the toolkit reaches the server. Its first data member is the callback lock.
class COPCCallback {
 public:
  COPCCallback();
  virtual ~COPCCallback();
  COPCCallback(const COPCCallback&) = delete;
  COPCCallback& operator=(const COPCCallback&) = delete;

  // Re-entrant; the server holds it around its callback work. Lock order:
  // callbackLock, then the item tree's lock, then the item lock.
  std::recursive_mutex callbackLock;

  // The operations through which the toolkit reaches the server, in slot
  // order. The server's callback overrides them; the defaults answer as a
  // server without items would (unknown items, nothing created). Names are
  // UTF-8 dotted item names; the contracts are the server callback's.
  virtual HRESULT queryPropertyCount(const std::string& itemName, uint32_t* count, CTag** item);
  virtual HRESULT queryProperties(const std::string& itemName, uint32_t maxCount, CTag* item, uint32_t* ids,
                                  OLECHAR** descriptions, VARTYPE* types);
  virtual HRESULT getItemProperties(const std::string& itemName, uint32_t count, const uint32_t* ids,
                                    VARIANT* values, HRESULT* errors);
  // A new browser over the server's items, owned by the caller; null when
  // the server offers none.
  virtual COPCBrowser* createBrowser();
  virtual uint32_t rateQuery(uint32_t requestedRate);
  virtual CTag* requestTag(const std::string& itemName, const std::string& accessPath, VARTYPE requestedType);
  virtual HRESULT validateTag(CTag* record, const std::string& itemName, const std::string& accessPath,
                              VARTYPE requestedType);
  virtual HRESULT Remove(uint32_t count, CTag** tags);
  virtual std::string getTagName(CTag* tag);
  virtual long tagQuery(const void* first, const void* second, const void* third);
  virtual HRESULT ReadTag(CTag* tag);
  virtual HRESULT WriteTag(CTag* tag, VARIANT* value);
  virtual std::string textQuery(const void* first, const void* second);
  virtual std::string getVendorInfo();

  // Beyond the slots: whether the source of `tag` (its device group)
  // communicates now. A bad quality from ReadTag then tells "no
  // communication" apart from other bad values for clients that
  // distinguish them. Default: true.
  virtual bool isCommunicating(CTag* tag);
  // Beyond the slots: how long a good value of `tag` stays current after
  // its time stamp; an older one is delivered as the last usable value.
  // Zero: no bound (the value needs no refresh). Default: zero.
  virtual std::chrono::milliseconds freshFor(CTag* tag);
  // Beyond the slots: about how much longer the work that a WriteTag of
  // `tag` started is still going on (a write whose outcome the server puts
  // into the tag's value when it is done); zero when it is done or there is
  // none. A client's write is answered once it is zero. Default: zero.
  virtual std::chrono::milliseconds writeWait(CTag* tag);
  // The lock that guards the data members of the server's tags (its item
  // lock); the toolkit holds it, after callbackLock, while it copies a
  // tag's value, quality and time stamp. Default: a lock of the toolkit's.
  virtual std::recursive_mutex& tagLock();

  // A wide (UTF-16, NUL-terminated) copy of the UTF-8 `text` for handing to a
  // client, who releases it with FreeString. Null text gives "". Null when
  // out of memory.
  static OLECHAR* AllocString(const char* text);
  // Releases a text from AllocString; null is ignored.
  static void FreeString(OLECHAR* text);
};

// The toolkit's browser: base of the server's address-space browser. The
// toolkit walks the server's branches and items through it: a position
// (a branch), moved with moveUp / moveDown, and the names of the position's
// children (browse type 1, branches) or items (2, leaves) or of a flat list
// (3), taken with next() after setFilter / reset. The defaults answer as an
// empty address space.
class COPCBrowser {
 public:
  // Browse types for setFilter.
  static constexpr int kBranches = 1;
  static constexpr int kLeaves = 2;
  static constexpr int kFlat = 3;

  COPCBrowser();
  virtual ~COPCBrowser();
  COPCBrowser(const COPCBrowser&) = delete;
  COPCBrowser& operator=(const COPCBrowser&) = delete;

  // In slot order.
  virtual int getOrganization();
  virtual bool moveUp();
  virtual bool moveDown(const std::string& name);
  virtual int setFilter(int browseType, const std::string& filter, VARTYPE dataType, uint32_t accessRights);
  virtual std::string getItemId(const std::string& name);
  virtual std::string getItemIdAgain(const std::string& name);
  virtual std::string next();
  virtual void reset();
  virtual int reportOne(int argument);
  virtual std::string reportEmpty();
};

// The in-process server behind the toolkit functions (one per process): the
// OPC UA endpoint through which clients reach the registered callback's
// items (see item_space.h), started by startServer and stopped by
// shutdownServer.
class ToolkitServer {
 public:
  // How the endpoint listens and keeps items; set before startServer.
  struct Endpoint {
    std::string listenAddress = "0.0.0.0";
    uint16_t port = 4840;  // 0: a free port chosen by the system
    std::string serverName = "Lumbra";
    // An item used only by Reads and Writes is given back this long after
    // the last one.
    std::chrono::milliseconds idleRelease{60000};
    // A Read of an item nobody used waits at most this long for its first
    // value.
    std::chrono::milliseconds firstValueWait{5000};
    // New items one session may have made the groups poll at once.
    std::size_t maxItemsPerSession = 10000;
    // Lines of the endpoint (refused logins, failed writes); may be empty.
    std::function<void(const std::string&)> log;
  };

  static ToolkitServer& instance();

  // Takes effect with the next start.
  void setEndpoint(Endpoint endpoint);

  // Whether startServer succeeded and shutdownServer has not run since.
  bool started() const;
  // The callback object registered last, or null.
  COPCCallback* callback() const;
  // The identifiers given to the last successful startServer.
  GUID classId() const;
  GUID fixedId() const;
  // The port the endpoint listens on and its URL
  // ("opc.tcp://<host name>:<port>"); 0 and "" when not started.
  uint16_t port() const;
  std::string endpointUrl() const;

  // Open OPC UA sessions; 0 when not started.
  int clientCount() const;

  // The work of the toolkit functions below.
  int start(void* instance, const GUID* classId, const GUID& fixedId);
  void shutdown();
  void registerCallback(COPCCallback* callback);

 private:
  ToolkitServer();
  ~ToolkitServer();

  mutable std::mutex mutex_;
  Endpoint endpoint_;             // guarded by mutex_
  bool started_ = false;          // guarded by mutex_
  GUID classId_{};                // guarded by mutex_
  GUID fixedId_{};                // guarded by mutex_
  COPCCallback* callback_ = nullptr;  // guarded by mutex_; owned
  // The endpoint while started; set and reset under mutex_, used outside
  // it (stop waits for the network thread, which calls the callback).
  std::unique_ptr<ItemSpace> space_;
  std::unique_ptr<opcua::Server> server_;
};

// Hands the server's callback object to the toolkit, which owns it from then
// on and deletes it in shutdownServer. Called once after startServer; a
// second object replaces (and deletes) the first. Null is ignored.
void registerCallback(COPCCallback* callback);

// Registration as a server. On Linux there is nothing to register (clients
// find the server by its endpoint address): both succeed with S_OK.
HRESULT registerServer();
HRESULT unregisterServer();

// Starts the toolkit for the server with class identifier *classId and the
// toolkit's fixed identifier `fixedId`: the OPC UA endpoint listens as
// ToolkitServer::setEndpoint said. `instance` (the program instance) is not
// used and may be null. Non-zero on success, also when already started (the
// identifiers of the first start stay); 0 when classId is null or the
// endpoint cannot listen (the reason goes to the endpoint's log).
int startServer(void* instance, const GUID* classId, const GUID& fixedId);

// Stops the toolkit at program exit: the endpoint ends every session and
// stops, and the registered callback object is deleted (outside any toolkit
// lock: its destructor may wait for threads). REQUIRES: not called from the
// endpoint's own thread.
void shutdownServer();

// Non-zero (the number of sessions) while OPC clients are connected.
int clientsConnected();

// Non-zero when `text` matches the browse filter `pattern` as a whole.
// Pattern language:
//   *        any run of characters, also none
//   ?        exactly one character
//   #        exactly one decimal digit 0-9
//   [set]    one character of the set: single characters and ranges "a-z";
//            "-" first or last stands for itself, "]" first stands for itself
//   [!set]   one character not in the set
//   other    the character itself ("[*]", "[?]", "[#]", "[[]" match *, ?, #, [)
// Characters are Unicode characters of the UTF-8 texts. The comparison is
// case-sensitive; a non-zero `ignoreCase` folds ASCII letters (the server
// passes 0). A malformed pattern (unclosed "[", a range from high to low)
// matches nothing. Null stands for the empty text. Time is linear in the
// product of the lengths (no exponential backtracking).
int matchPattern(const char* text, const char* pattern, int ignoreCase);

#endif  // SHELL_TOOLKIT_TOOLKIT_H
