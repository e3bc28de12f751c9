// Sessions: CreateSession, ActivateSession (anonymous, or a user name and
// password checked against the user file) and CloseSession.
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "opcua/server_internal.h"
#include "opcua/user_file.h"

namespace opcua {

namespace {

constexpr std::size_t kNonceLength = 32;

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(bytes.data() + filled, n - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

Guid randomGuid() {
  const std::string bytes = randomBytes(16);
  Guid guid;
  std::memcpy(&guid.data1, bytes.data(), 4);
  std::memcpy(&guid.data2, bytes.data() + 4, 2);
  std::memcpy(&guid.data3, bytes.data() + 6, 2);
  std::memcpy(guid.data4.data(), bytes.data() + 8, 8);
  return guid;
}

}  // namespace

bool Server::Impl::roomForSession(const std::string& clientAddress) {
  // With `limit` sessions of those `counted` open, the oldest of them that
  // was never activated gives way (the map holds them oldest first); a
  // client that creates sessions and leaves them cannot lock others out.
  auto makeRoom = [&](std::uint32_t limit, const auto& counted, const std::string& where) {
    std::size_t open = 0;
    const Session* neverActivated = nullptr;
    for (const auto& [number, session] : sessions) {
      if (!counted(session)) continue;
      ++open;
      if (!session.activated && neverActivated == nullptr) neverActivated = &session;
    }
    if (open < limit) return true;
    if (neverActivated == nullptr) {
      logRepeatable("CreateSession refused",
                    "CreateSession refused: " + std::to_string(open) + " sessions open" + where);
      return false;
    }
    logRepeatable("CreateSession", "CreateSession: closed session " + loggableText(neverActivated->name) +
                                       ", never activated, to make room");
    ++counts.sessionAbortCount;
    closeSession(neverActivated->number, true);
    return true;
  };
  return makeRoom(
             config.limits.maxSessionsPerClientAddress,
             [&](const Session& s) { return s.clientAddress == clientAddress; }, " from " + clientAddress) &&
         makeRoom(config.limits.maxSessions, [](const Session&) { return true; }, "");
}

void Server::Impl::createSession(const RequestContext& c, CreateSessionRequest& r) {
  if (!roomForSession(c.clientAddress)) {
    countRejectedSession(kBadTooManySessions);
    fault(c, r.requestHeader.requestHandle, kBadTooManySessions);
    return;
  }
  Session session;
  session.number = nextSessionNumber++;
  session.sessionId.namespaceIndex = 1;
  session.sessionId.identifier = randomGuid();
  session.authenticationToken.namespaceIndex = 1;
  session.authenticationToken.identifier = ByteString{randomBytes(kNonceLength)};
  session.name = r.sessionName.empty() ? "session" + std::to_string(session.number) : r.sessionName;
  const double requested = r.requestedSessionTimeout > 0 ? r.requestedSessionTimeout : config.limits.maxSessionTimeoutMs;
  session.timeoutMs = std::clamp(requested, config.limits.minSessionTimeoutMs, config.limits.maxSessionTimeoutMs);
  session.lastUse = Clock::now();
  assignChannel(session, c.channelId);
  session.clientAddress = c.clientAddress;
  session.endpointUrl = r.endpointUrl.empty() ? c.endpointUrl : r.endpointUrl;

  CreateSessionResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  response.sessionId = session.sessionId;
  response.authenticationToken = session.authenticationToken;
  response.revisedSessionTimeout = session.timeoutMs;
  response.serverNonce = ByteString{randomBytes(kNonceLength)};
  response.serverEndpoints = endpoints(session.endpointUrl);
  response.maxRequestMessageSize = config.transport.maxMessageSize;
  const std::uint32_t number = session.number;
  sessions.emplace(number, std::move(session));
  ++counts.cumulatedSessionCount;
  owner.sessionCount_.store(static_cast<int>(sessions.size()));
  respond(c, response);
}

void Server::Impl::activateSession(const RequestContext& c, ActivateSessionRequest& r) {
  Session* session = sessionByToken(r.requestHeader.authenticationToken);
  // A session is activated first on the channel that created it: another
  // channel holding its token is not the client that created it.
  const bool moves = session != nullptr && session->channelId != c.channelId;
  if (session == nullptr || (moves && !session->activated)) {
    countRejectedSession(kBadSessionIdInvalid);
    fault(c, r.requestHeader.requestHandle, kBadSessionIdInvalid);
    return;
  }
  // The identity: no token or an anonymous one, or a user name token.
  std::string user;
  std::uint32_t refusal = kGood;
  AnonymousIdentityToken anonymous;
  UserNameIdentityToken userName;
  const ExtensionObject& token = r.userIdentityToken;
  if (token.encoding == ExtensionObject::Encoding::kNone || fromExtensionObject(token, anonymous)) {
    if (token.encoding != ExtensionObject::Encoding::kNone && anonymous.policyId != "anonymous") {
      refusal = kBadIdentityTokenInvalid;
    }
  } else if (fromExtensionObject(token, userName)) {
    const std::string& password = userName.password.bytes;
    if (config.users == nullptr || userName.policyId != "username") {
      refusal = kBadIdentityTokenInvalid;
    } else if (!userName.encryptionAlgorithm.empty()) {
      refusal = kBadIdentityTokenInvalid;  // no policy here can decrypt it
    } else if (!config.allowPasswordWithoutEncryption) {
      logRepeatable("ActivateSession", "ActivateSession: refused the password of user " +
                                           loggableText(userName.userName) +
                                           ": passwords without encryption are not allowed");
      refusal = kBadIdentityTokenRejected;
    } else if (!config.users->check(userName.userName, password)) {
      logRepeatable("ActivateSession",
                    "ActivateSession: wrong user name or password for user " + loggableText(userName.userName));
      refusal = kBadUserAccessDenied;
    } else {
      user = userName.userName;
    }
  } else {
    refusal = kBadIdentityTokenInvalid;
  }
  if (refusal == kGood && moves && user != session->user) {
    // Moving to another channel, the session keeps its user: a client that
    // reconnected proves the same identity, and nobody takes over another
    // user's session with an identity of their own.
    logRepeatable("ActivateSession", "ActivateSession: session " + loggableText(session->name) +
                                         " cannot move to another channel with another user");
    refusal = kBadIdentityChangeNotSupported;
  }
  if (refusal != kGood) {
    countRejectedSession(refusal);
    fault(c, r.requestHeader.requestHandle, refusal);
    return;
  }
  // Activation on another channel moves the session there (a client that
  // reconnected); a different user on the same channel is a new login.
  assignChannel(*session, c.channelId);
  session->activated = true;
  session->user = user;
  session->lastUse = Clock::now();

  ActivateSessionResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  response.serverNonce = ByteString{randomBytes(kNonceLength)};
  respond(c, response);
}

void Server::Impl::closeSessionService(const RequestContext& c, Session& s, CloseSessionRequest& r) {
  CloseSessionResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  // Subscriptions cannot be transferred to another session here, so they end
  // with theirs whatever the client asked.
  closeSession(s.number, true);
  respond(c, response);
}

}  // namespace opcua
