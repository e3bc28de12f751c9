// An OPC UA server over opc.tcp with the security policy None: discovery,
// sessions (anonymous, or user name and password checked against a user
// file), browsing, reading, writing and subscriptions with data-change
// monitored items, over namespace 0 and the address spaces the owner adds.
//
// Threads: start() runs the network thread, which does all the work: it
// reads requests, calls the address spaces, samples the monitored items
// and sends the responses. Calls into an address space come from that
// thread only, without any lock of the server held.
//
// Thread safety: configure (addNamespace, addAddressSpace, namespace0())
// before start(); start(), stop() and sessionCount() from any one thread
// afterwards.
#ifndef LUMBRA_OPCUA_SERVER_H
#define LUMBRA_OPCUA_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/secure_channel.h"
#include "opcua/tcp_server.h"

namespace opcua {

class Namespace0;
class UserFile;

struct ServerLimits {
  // Sessions open at a time. A CreateSession beyond it first closes the
  // oldest session that was never activated; with none, it is refused
  // (Bad_TooManySessions).
  std::uint32_t maxSessions = 32;
  // Sessions open at a time from one client IP address, so that one host
  // cannot take every session; beyond it the same rule applies among that
  // address's sessions.
  std::uint32_t maxSessionsPerClientAddress = 16;
  double minSessionTimeoutMs = 10000;
  double maxSessionTimeoutMs = 3600000;
  // A session not activated within this time (or its own timeout, when
  // shorter) is closed.
  double unactivatedSessionTimeoutMs = 10000;
  std::uint32_t maxContinuationPointsPerSession = 16;
  std::uint32_t maxNodesPerRead = 10000;
  std::uint32_t maxNodesPerWrite = 10000;
  std::uint32_t maxNodesPerBrowse = 10000;
  std::uint32_t maxNodesPerRegisterNodes = 10000;
  // Registrations one session holds at a time (each RegisterNodes entry of
  // a known node counts until it is unregistered); a RegisterNodes that
  // could go beyond it is refused as a whole (Bad_TooManyOperations).
  std::uint32_t maxRegisteredNodesPerSession = 10000;
  std::uint32_t maxNodesPerTranslate = 10000;
  std::uint32_t maxMonitoredItemsPerCall = 100000;
  std::uint32_t maxReferencesPerNode = 1000;  // per Browse result when the client sets no limit
  std::uint32_t maxSubscriptionsPerSession = 100;
  std::uint32_t maxMonitoredItemsPerSubscription = 200000;
  // The memory a decoded request may take: this many bytes per byte of the
  // message, and at least minDecodedBytes (legitimate requests take about
  // ten times their size; a request beyond it is answered
  // Bad_EncodingLimitsExceeded before more is built).
  std::uint32_t decodedBytesPerMessageByte = 16;
  std::uint32_t minDecodedBytes = 65536;
  // Monitored items in the whole server and in one session; one more is
  // refused with Bad_TooManyMonitoredItems.
  std::uint32_t maxMonitoredItems = 200000;
  std::uint32_t maxMonitoredItemsPerSession = 100000;
  // The values monitored items may queue, counted by their revised queue
  // sizes, in the whole server and in one session: a queue is revised down
  // to what is left of both after one value is set aside for every further
  // item the session and the server may take (an item that cannot have one
  // value is refused with Bad_OutOfMemory), so queued values never grow
  // beyond them.
  std::uint32_t maxQueuedValues = 1000000;
  std::uint32_t maxQueuedValuesPerSession = 500000;
  // Notifications kept for Republish in the whole server; beyond them a
  // subscription that sends a message drops its oldest kept ones first.
  std::uint32_t maxRetainedNotifications = 1000000;
  // Requests are answered one at a time in the order they come; only
  // Publish requests wait, at most this many per session (the oldest is
  // answered Bad_TooManyPublishRequests when one more comes).
  std::uint32_t maxPublishRequestsPerSession = 100;
  // Writes whose answer waits for the work they started (see
  // AddressSpace::writeWait), server-wide; a Write beyond them is answered
  // at once.
  std::uint32_t maxWaitingWrites = 64;
  std::uint32_t maxQueueSize = 1000;
  std::uint32_t maxNotificationsPerPublish = 0;  // 0: as the client asks, else at most this
  std::uint32_t maxRetransmissionQueue = 100;
  double minPublishingIntervalMs = 50;
  double minSamplingIntervalMs = 50;
  std::uint32_t maxKeepAliveCount = 10000;
  std::uint32_t maxLifetimeCount = 100000;
  // Log lines a client can make the server repeat (refused logins and
  // sessions, sessions closed unused): of one kind, this many within
  // refusalLogIntervalMs reach the log; the rest are counted in one line
  // ("ActivateSession: 57 more like this in the last 10 s") after it.
  std::uint32_t maxRefusalLinesPerInterval = 10;
  double refusalLogIntervalMs = 10000;
};

struct ServerConfig {
  std::string listenAddress = "0.0.0.0";
  std::uint16_t port = 4840;
  // The host name in the application URI and the endpoint URLs: "urn:" +
  // hostName + ":lumbra". Empty: the machine's name.
  std::string hostName;
  std::string applicationName = "Lumbra";
  std::string productUri = "urn:lumbra";
  std::string manufacturerName = "Lumbra";
  std::string productName = "Lumbra";
  std::string softwareVersion;
  std::string buildNumber;
  DateTime buildDate;
  // Users for the UserName token; null: only anonymous sessions.
  const UserFile* users = nullptr;
  // A password may travel over a channel without encryption (policy None)
  // only when this is set.
  bool allowPasswordWithoutEncryption = false;
  // Lines about refused logins and protocol faults; never a password, and
  // a client's own texts in them escaped and cut (loggableText).
  std::function<void(const std::string& line)> log;
  TransportLimits transport;
  ChannelLimits channel;
  ServerLimits limits;
};

class Server : private ServiceHandler {
 public:
  explicit Server(ServerConfig config);
  ~Server() override;  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The index of namespace `uri` in the NamespaceArray, added when new.
  std::uint16_t addNamespace(const std::string& uri);
  // Nodes of namespace `index` come from `space` (not owned; it outlives
  // the server's run).
  void addAddressSpace(std::uint16_t index, AddressSpace* space);
  // Namespace 0, to hang other providers' nodes under Objects.
  Namespace0& namespace0();

  // Listens and starts the network thread; false with the reason in
  // `error` when the port cannot be bound.
  bool start(std::string* error);
  // Ends every session and connection and the thread. Idempotent.
  void stop();
  std::uint16_t port() const;
  // Sessions open now.
  int sessionCount() const { return sessionCount_.load(); }

  // The server's state; defined in server_internal.h for the stack's own
  // files only.
  struct Impl;

 private:
  // ServiceHandler (network thread)
  void request(const RequestContext& context, std::string_view body, std::uint32_t status) override;
  void channelClosed(std::uint32_t channelId) override;
  void tick(std::chrono::steady_clock::time_point now) override;

  std::unique_ptr<Impl> impl_;
  std::atomic<int> sessionCount_{0};
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_SERVER_H
