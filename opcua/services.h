// The structures of the OPC UA services the server offers (discovery,
// secure channel, session, view, attribute, subscription, monitored item)
// and the ones that travel inside them, with their UA Binary encoding.
//
// Each structure is a plain value with the standard's fields in the
// standard's order, and describes itself in one table row:
//   static constexpr auto kFields = std::make_tuple(&T::first, &T::second, ...);
// One generic encode()/decode() pair walks that table, so adding a
// structure is adding its fields and its row; nothing else is written by
// hand. A structure that travels as a service message or inside an
// ExtensionObject also carries the numeric namespace-0 id of its "Default
// Binary" encoding node as kBinaryEncodingId.
//
// Field kinds the walk knows: the built-in types of types.h (written with
// Encoder::write / Decoder::read), enumerations (Int32 on the wire),
// nested structures (inline, no type id), and std::vector of any of these
// (Int32 length, then the elements; a null array decodes to an empty one).
// ExtensionObject fields (request headers' additional header, filters,
// identity tokens, notification data) stay encoded; their users open them
// with fromExtensionObject().
//
// Decoding never rejects an enumeration value it does not know: the
// services answer those with their own status codes (for example
// Bad_BrowseDirectionInvalid), so the value is kept as read.
//
// Thread safety: plain values and stateless functions; the Encoder and
// Decoder passed in are used by one thread at a time (codec.h).
#ifndef LUMBRA_OPCUA_SERVICES_H
#define LUMBRA_OPCUA_SERVICES_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/codec.h"
#include "opcua/types.h"

namespace opcua {

// ---------------------------------------------------------------------------
// Enumerations (Int32 on the wire).

enum class SecurityTokenRequestType : std::int32_t { kIssue = 0, kRenew = 1 };

enum class MessageSecurityMode : std::int32_t { kInvalid = 0, kNone = 1, kSign = 2, kSignAndEncrypt = 3 };

enum class ApplicationType : std::int32_t { kServer = 0, kClient = 1, kClientAndServer = 2, kDiscoveryServer = 3 };

enum class UserTokenType : std::int32_t { kAnonymous = 0, kUserName = 1, kCertificate = 2, kIssuedToken = 3 };

enum class BrowseDirection : std::int32_t { kForward = 0, kInverse = 1, kBoth = 2, kInvalid = 3 };

enum class TimestampsToReturn : std::int32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3, kInvalid = 4 };

enum class MonitoringMode : std::int32_t { kDisabled = 0, kSampling = 1, kReporting = 2 };

enum class DataChangeTrigger : std::int32_t { kStatus = 0, kStatusValue = 1, kStatusValueTimestamp = 2 };

// The values of DataChangeFilter::deadbandType (a UInt32 field on the wire).
enum class DeadbandType : std::int32_t { kNone = 0, kAbsolute = 1, kPercent = 2 };

enum class ServerState : std::int32_t {
  kRunning = 0,
  kFailed = 1,
  kNoConfiguration = 2,
  kSuspended = 3,
  kShutdown = 4,
  kTest = 5,
  kCommunicationFault = 6,
  kUnknown = 7,
};

// The bits of BrowseDescription::resultMask: which fields of each
// ReferenceDescription the client wants filled.
struct BrowseResultMask {
  static constexpr std::uint32_t kNone = 0;
  static constexpr std::uint32_t kReferenceTypeId = 1;
  static constexpr std::uint32_t kIsForward = 2;
  static constexpr std::uint32_t kNodeClass = 4;
  static constexpr std::uint32_t kBrowseName = 8;
  static constexpr std::uint32_t kDisplayName = 16;
  static constexpr std::uint32_t kTypeDefinition = 32;
  static constexpr std::uint32_t kAll = 63;
};

// ---------------------------------------------------------------------------
// Common headers.

struct RequestHeader {
  NodeId authenticationToken;
  DateTime timestamp;
  std::uint32_t requestHandle = 0;
  std::uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  std::uint32_t timeoutHint = 0;  // milliseconds, 0: none
  ExtensionObject additionalHeader;
  static constexpr auto kFields =
      std::make_tuple(&RequestHeader::authenticationToken, &RequestHeader::timestamp, &RequestHeader::requestHandle,
                      &RequestHeader::returnDiagnostics, &RequestHeader::auditEntryId, &RequestHeader::timeoutHint,
                      &RequestHeader::additionalHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 391;
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  DateTime timestamp;
  std::uint32_t requestHandle = 0;
  StatusCode serviceResult;
  DiagnosticInfo serviceDiagnostics;
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
  static constexpr auto kFields =
      std::make_tuple(&ResponseHeader::timestamp, &ResponseHeader::requestHandle, &ResponseHeader::serviceResult,
                      &ResponseHeader::serviceDiagnostics, &ResponseHeader::stringTable,
                      &ResponseHeader::additionalHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 394;
  bool operator==(const ResponseHeader&) const = default;
};

// The answer to any request the server cannot carry out as a whole.
struct ServiceFault {
  ResponseHeader responseHeader;
  static constexpr auto kFields = std::make_tuple(&ServiceFault::responseHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 397;
  bool operator==(const ServiceFault&) const = default;
};

// ---------------------------------------------------------------------------
// Secure channel.

struct ChannelSecurityToken {
  std::uint32_t channelId = 0;
  std::uint32_t tokenId = 0;
  DateTime createdAt;
  std::uint32_t revisedLifetime = 0;  // milliseconds
  static constexpr auto kFields =
      std::make_tuple(&ChannelSecurityToken::channelId, &ChannelSecurityToken::tokenId,
                      &ChannelSecurityToken::createdAt, &ChannelSecurityToken::revisedLifetime);
  static constexpr std::uint32_t kBinaryEncodingId = 443;
  bool operator==(const ChannelSecurityToken&) const = default;
};

struct OpenSecureChannelRequest {
  RequestHeader requestHeader;
  std::uint32_t clientProtocolVersion = 0;
  SecurityTokenRequestType requestType = SecurityTokenRequestType::kIssue;
  MessageSecurityMode securityMode = MessageSecurityMode::kInvalid;
  ByteString clientNonce;
  std::uint32_t requestedLifetime = 0;  // milliseconds
  static constexpr auto kFields = std::make_tuple(
      &OpenSecureChannelRequest::requestHeader, &OpenSecureChannelRequest::clientProtocolVersion,
      &OpenSecureChannelRequest::requestType, &OpenSecureChannelRequest::securityMode,
      &OpenSecureChannelRequest::clientNonce, &OpenSecureChannelRequest::requestedLifetime);
  static constexpr std::uint32_t kBinaryEncodingId = 446;
  bool operator==(const OpenSecureChannelRequest&) const = default;
};

struct OpenSecureChannelResponse {
  ResponseHeader responseHeader;
  std::uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  ByteString serverNonce;
  static constexpr auto kFields =
      std::make_tuple(&OpenSecureChannelResponse::responseHeader, &OpenSecureChannelResponse::serverProtocolVersion,
                      &OpenSecureChannelResponse::securityToken, &OpenSecureChannelResponse::serverNonce);
  static constexpr std::uint32_t kBinaryEncodingId = 449;
  bool operator==(const OpenSecureChannelResponse&) const = default;
};

struct CloseSecureChannelRequest {
  RequestHeader requestHeader;
  static constexpr auto kFields = std::make_tuple(&CloseSecureChannelRequest::requestHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 452;
  bool operator==(const CloseSecureChannelRequest&) const = default;
};

struct CloseSecureChannelResponse {
  ResponseHeader responseHeader;
  static constexpr auto kFields = std::make_tuple(&CloseSecureChannelResponse::responseHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 455;
  bool operator==(const CloseSecureChannelResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Discovery.

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  ApplicationType applicationType = ApplicationType::kServer;
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
  static constexpr auto kFields =
      std::make_tuple(&ApplicationDescription::applicationUri, &ApplicationDescription::productUri,
                      &ApplicationDescription::applicationName, &ApplicationDescription::applicationType,
                      &ApplicationDescription::gatewayServerUri, &ApplicationDescription::discoveryProfileUri,
                      &ApplicationDescription::discoveryUrls);
  static constexpr std::uint32_t kBinaryEncodingId = 310;
  bool operator==(const ApplicationDescription&) const = default;
};

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::kAnonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
  static constexpr auto kFields =
      std::make_tuple(&UserTokenPolicy::policyId, &UserTokenPolicy::tokenType, &UserTokenPolicy::issuedTokenType,
                      &UserTokenPolicy::issuerEndpointUrl, &UserTokenPolicy::securityPolicyUri);
  static constexpr std::uint32_t kBinaryEncodingId = 306;
  bool operator==(const UserTokenPolicy&) const = default;
};

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  ByteString serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::kInvalid;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  std::uint8_t securityLevel = 0;
  static constexpr auto kFields = std::make_tuple(
      &EndpointDescription::endpointUrl, &EndpointDescription::server, &EndpointDescription::serverCertificate,
      &EndpointDescription::securityMode, &EndpointDescription::securityPolicyUri,
      &EndpointDescription::userIdentityTokens, &EndpointDescription::transportProfileUri,
      &EndpointDescription::securityLevel);
  static constexpr std::uint32_t kBinaryEncodingId = 314;
  bool operator==(const EndpointDescription&) const = default;
};

struct GetEndpointsRequest {
  RequestHeader requestHeader;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
  static constexpr auto kFields =
      std::make_tuple(&GetEndpointsRequest::requestHeader, &GetEndpointsRequest::endpointUrl,
                      &GetEndpointsRequest::localeIds, &GetEndpointsRequest::profileUris);
  static constexpr std::uint32_t kBinaryEncodingId = 428;
  bool operator==(const GetEndpointsRequest&) const = default;
};

struct GetEndpointsResponse {
  ResponseHeader responseHeader;
  std::vector<EndpointDescription> endpoints;
  static constexpr auto kFields =
      std::make_tuple(&GetEndpointsResponse::responseHeader, &GetEndpointsResponse::endpoints);
  static constexpr std::uint32_t kBinaryEncodingId = 431;
  bool operator==(const GetEndpointsResponse&) const = default;
};

struct FindServersRequest {
  RequestHeader requestHeader;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> serverUris;
  static constexpr auto kFields =
      std::make_tuple(&FindServersRequest::requestHeader, &FindServersRequest::endpointUrl,
                      &FindServersRequest::localeIds, &FindServersRequest::serverUris);
  static constexpr std::uint32_t kBinaryEncodingId = 422;
  bool operator==(const FindServersRequest&) const = default;
};

struct FindServersResponse {
  ResponseHeader responseHeader;
  std::vector<ApplicationDescription> servers;
  static constexpr auto kFields = std::make_tuple(&FindServersResponse::responseHeader, &FindServersResponse::servers);
  static constexpr std::uint32_t kBinaryEncodingId = 425;
  bool operator==(const FindServersResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Session.

struct SignatureData {
  std::string algorithm;
  ByteString signature;
  static constexpr auto kFields = std::make_tuple(&SignatureData::algorithm, &SignatureData::signature);
  static constexpr std::uint32_t kBinaryEncodingId = 458;
  bool operator==(const SignatureData&) const = default;
};

struct SignedSoftwareCertificate {
  ByteString certificateData;
  ByteString signature;
  static constexpr auto kFields =
      std::make_tuple(&SignedSoftwareCertificate::certificateData, &SignedSoftwareCertificate::signature);
  static constexpr std::uint32_t kBinaryEncodingId = 346;
  bool operator==(const SignedSoftwareCertificate&) const = default;
};

struct CreateSessionRequest {
  RequestHeader requestHeader;
  ApplicationDescription clientDescription;
  std::string serverUri;
  std::string endpointUrl;
  std::string sessionName;
  ByteString clientNonce;
  ByteString clientCertificate;
  double requestedSessionTimeout = 0;  // milliseconds
  std::uint32_t maxResponseMessageSize = 0;
  static constexpr auto kFields = std::make_tuple(
      &CreateSessionRequest::requestHeader, &CreateSessionRequest::clientDescription, &CreateSessionRequest::serverUri,
      &CreateSessionRequest::endpointUrl, &CreateSessionRequest::sessionName, &CreateSessionRequest::clientNonce,
      &CreateSessionRequest::clientCertificate, &CreateSessionRequest::requestedSessionTimeout,
      &CreateSessionRequest::maxResponseMessageSize);
  static constexpr std::uint32_t kBinaryEncodingId = 461;
  bool operator==(const CreateSessionRequest&) const = default;
};

struct CreateSessionResponse {
  ResponseHeader responseHeader;
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;  // milliseconds
  ByteString serverNonce;
  ByteString serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
  SignatureData serverSignature;
  std::uint32_t maxRequestMessageSize = 0;
  static constexpr auto kFields = std::make_tuple(
      &CreateSessionResponse::responseHeader, &CreateSessionResponse::sessionId,
      &CreateSessionResponse::authenticationToken, &CreateSessionResponse::revisedSessionTimeout,
      &CreateSessionResponse::serverNonce, &CreateSessionResponse::serverCertificate,
      &CreateSessionResponse::serverEndpoints, &CreateSessionResponse::serverSoftwareCertificates,
      &CreateSessionResponse::serverSignature, &CreateSessionResponse::maxRequestMessageSize);
  static constexpr std::uint32_t kBinaryEncodingId = 464;
  bool operator==(const CreateSessionResponse&) const = default;
};

// Identity tokens travel in ActivateSessionRequest::userIdentityToken.
struct AnonymousIdentityToken {
  std::string policyId;
  static constexpr auto kFields = std::make_tuple(&AnonymousIdentityToken::policyId);
  static constexpr std::uint32_t kBinaryEncodingId = 321;
  bool operator==(const AnonymousIdentityToken&) const = default;
};

// With SecurityPolicy None and an empty encryptionAlgorithm the password is
// the plain UTF-8 text.
struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  ByteString password;
  std::string encryptionAlgorithm;
  static constexpr auto kFields =
      std::make_tuple(&UserNameIdentityToken::policyId, &UserNameIdentityToken::userName,
                      &UserNameIdentityToken::password, &UserNameIdentityToken::encryptionAlgorithm);
  static constexpr std::uint32_t kBinaryEncodingId = 324;
  bool operator==(const UserNameIdentityToken&) const = default;
};

struct ActivateSessionRequest {
  RequestHeader requestHeader;
  SignatureData clientSignature;
  std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
  std::vector<std::string> localeIds;
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
  static constexpr auto kFields = std::make_tuple(
      &ActivateSessionRequest::requestHeader, &ActivateSessionRequest::clientSignature,
      &ActivateSessionRequest::clientSoftwareCertificates, &ActivateSessionRequest::localeIds,
      &ActivateSessionRequest::userIdentityToken, &ActivateSessionRequest::userTokenSignature);
  static constexpr std::uint32_t kBinaryEncodingId = 467;
  bool operator==(const ActivateSessionRequest&) const = default;
};

struct ActivateSessionResponse {
  ResponseHeader responseHeader;
  ByteString serverNonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&ActivateSessionResponse::responseHeader, &ActivateSessionResponse::serverNonce,
                      &ActivateSessionResponse::results, &ActivateSessionResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 470;
  bool operator==(const ActivateSessionResponse&) const = default;
};

struct CloseSessionRequest {
  RequestHeader requestHeader;
  bool deleteSubscriptions = false;
  static constexpr auto kFields =
      std::make_tuple(&CloseSessionRequest::requestHeader, &CloseSessionRequest::deleteSubscriptions);
  static constexpr std::uint32_t kBinaryEncodingId = 473;
  bool operator==(const CloseSessionRequest&) const = default;
};

struct CloseSessionResponse {
  ResponseHeader responseHeader;
  static constexpr auto kFields = std::make_tuple(&CloseSessionResponse::responseHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 476;
  bool operator==(const CloseSessionResponse&) const = default;
};

struct CancelRequest {
  RequestHeader requestHeader;
  std::uint32_t requestHandle = 0;
  static constexpr auto kFields = std::make_tuple(&CancelRequest::requestHeader, &CancelRequest::requestHandle);
  static constexpr std::uint32_t kBinaryEncodingId = 479;
  bool operator==(const CancelRequest&) const = default;
};

struct CancelResponse {
  ResponseHeader responseHeader;
  std::uint32_t cancelCount = 0;
  static constexpr auto kFields = std::make_tuple(&CancelResponse::responseHeader, &CancelResponse::cancelCount);
  static constexpr std::uint32_t kBinaryEncodingId = 482;
  bool operator==(const CancelResponse&) const = default;
};

// ---------------------------------------------------------------------------
// View.

struct ViewDescription {
  NodeId viewId;
  DateTime timestamp;
  std::uint32_t viewVersion = 0;
  static constexpr auto kFields =
      std::make_tuple(&ViewDescription::viewId, &ViewDescription::timestamp, &ViewDescription::viewVersion);
  static constexpr std::uint32_t kBinaryEncodingId = 513;
  bool operator==(const ViewDescription&) const = default;
};

struct BrowseDescription {
  NodeId nodeId;
  BrowseDirection browseDirection = BrowseDirection::kForward;
  NodeId referenceTypeId;
  bool includeSubtypes = false;
  std::uint32_t nodeClassMask = 0;  // NodeClass bits, 0: all
  std::uint32_t resultMask = 0;     // BrowseResultMask bits
  static constexpr auto kFields =
      std::make_tuple(&BrowseDescription::nodeId, &BrowseDescription::browseDirection,
                      &BrowseDescription::referenceTypeId, &BrowseDescription::includeSubtypes,
                      &BrowseDescription::nodeClassMask, &BrowseDescription::resultMask);
  static constexpr std::uint32_t kBinaryEncodingId = 516;
  bool operator==(const BrowseDescription&) const = default;
};

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  NodeClass nodeClass = NodeClass::kUnspecified;
  ExpandedNodeId typeDefinition;
  static constexpr auto kFields =
      std::make_tuple(&ReferenceDescription::referenceTypeId, &ReferenceDescription::isForward,
                      &ReferenceDescription::nodeId, &ReferenceDescription::browseName,
                      &ReferenceDescription::displayName, &ReferenceDescription::nodeClass,
                      &ReferenceDescription::typeDefinition);
  static constexpr std::uint32_t kBinaryEncodingId = 520;
  bool operator==(const ReferenceDescription&) const = default;
};

struct BrowseResult {
  StatusCode statusCode;
  ByteString continuationPoint;
  std::vector<ReferenceDescription> references;
  static constexpr auto kFields =
      std::make_tuple(&BrowseResult::statusCode, &BrowseResult::continuationPoint, &BrowseResult::references);
  static constexpr std::uint32_t kBinaryEncodingId = 524;
  bool operator==(const BrowseResult&) const = default;
};

struct BrowseRequest {
  RequestHeader requestHeader;
  ViewDescription view;
  std::uint32_t requestedMaxReferencesPerNode = 0;  // 0: no limit
  std::vector<BrowseDescription> nodesToBrowse;
  static constexpr auto kFields =
      std::make_tuple(&BrowseRequest::requestHeader, &BrowseRequest::view,
                      &BrowseRequest::requestedMaxReferencesPerNode, &BrowseRequest::nodesToBrowse);
  static constexpr std::uint32_t kBinaryEncodingId = 527;
  bool operator==(const BrowseRequest&) const = default;
};

struct BrowseResponse {
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&BrowseResponse::responseHeader, &BrowseResponse::results, &BrowseResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 530;
  bool operator==(const BrowseResponse&) const = default;
};

struct BrowseNextRequest {
  RequestHeader requestHeader;
  bool releaseContinuationPoints = false;
  std::vector<ByteString> continuationPoints;
  static constexpr auto kFields =
      std::make_tuple(&BrowseNextRequest::requestHeader, &BrowseNextRequest::releaseContinuationPoints,
                      &BrowseNextRequest::continuationPoints);
  static constexpr std::uint32_t kBinaryEncodingId = 533;
  bool operator==(const BrowseNextRequest&) const = default;
};

struct BrowseNextResponse {
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields = std::make_tuple(&BrowseNextResponse::responseHeader, &BrowseNextResponse::results,
                                                  &BrowseNextResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 536;
  bool operator==(const BrowseNextResponse&) const = default;
};

struct RelativePathElement {
  NodeId referenceTypeId;
  bool isInverse = false;
  bool includeSubtypes = false;
  QualifiedName targetName;
  static constexpr auto kFields =
      std::make_tuple(&RelativePathElement::referenceTypeId, &RelativePathElement::isInverse,
                      &RelativePathElement::includeSubtypes, &RelativePathElement::targetName);
  static constexpr std::uint32_t kBinaryEncodingId = 539;
  bool operator==(const RelativePathElement&) const = default;
};

struct RelativePath {
  std::vector<RelativePathElement> elements;
  static constexpr auto kFields = std::make_tuple(&RelativePath::elements);
  static constexpr std::uint32_t kBinaryEncodingId = 542;
  bool operator==(const RelativePath&) const = default;
};

struct BrowsePath {
  NodeId startingNode;
  RelativePath relativePath;
  static constexpr auto kFields = std::make_tuple(&BrowsePath::startingNode, &BrowsePath::relativePath);
  static constexpr std::uint32_t kBinaryEncodingId = 545;
  bool operator==(const BrowsePath&) const = default;
};

struct BrowsePathTarget {
  ExpandedNodeId targetId;
  std::uint32_t remainingPathIndex = 0;
  static constexpr auto kFields = std::make_tuple(&BrowsePathTarget::targetId, &BrowsePathTarget::remainingPathIndex);
  static constexpr std::uint32_t kBinaryEncodingId = 548;
  bool operator==(const BrowsePathTarget&) const = default;
};

struct BrowsePathResult {
  StatusCode statusCode;
  std::vector<BrowsePathTarget> targets;
  static constexpr auto kFields = std::make_tuple(&BrowsePathResult::statusCode, &BrowsePathResult::targets);
  static constexpr std::uint32_t kBinaryEncodingId = 551;
  bool operator==(const BrowsePathResult&) const = default;
};

struct TranslateBrowsePathsToNodeIdsRequest {
  RequestHeader requestHeader;
  std::vector<BrowsePath> browsePaths;
  static constexpr auto kFields = std::make_tuple(&TranslateBrowsePathsToNodeIdsRequest::requestHeader,
                                                  &TranslateBrowsePathsToNodeIdsRequest::browsePaths);
  static constexpr std::uint32_t kBinaryEncodingId = 554;
  bool operator==(const TranslateBrowsePathsToNodeIdsRequest&) const = default;
};

struct TranslateBrowsePathsToNodeIdsResponse {
  ResponseHeader responseHeader;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields = std::make_tuple(&TranslateBrowsePathsToNodeIdsResponse::responseHeader,
                                                  &TranslateBrowsePathsToNodeIdsResponse::results,
                                                  &TranslateBrowsePathsToNodeIdsResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 557;
  bool operator==(const TranslateBrowsePathsToNodeIdsResponse&) const = default;
};

struct RegisterNodesRequest {
  RequestHeader requestHeader;
  std::vector<NodeId> nodesToRegister;
  static constexpr auto kFields =
      std::make_tuple(&RegisterNodesRequest::requestHeader, &RegisterNodesRequest::nodesToRegister);
  static constexpr std::uint32_t kBinaryEncodingId = 560;
  bool operator==(const RegisterNodesRequest&) const = default;
};

struct RegisterNodesResponse {
  ResponseHeader responseHeader;
  std::vector<NodeId> registeredNodeIds;
  static constexpr auto kFields =
      std::make_tuple(&RegisterNodesResponse::responseHeader, &RegisterNodesResponse::registeredNodeIds);
  static constexpr std::uint32_t kBinaryEncodingId = 563;
  bool operator==(const RegisterNodesResponse&) const = default;
};

struct UnregisterNodesRequest {
  RequestHeader requestHeader;
  std::vector<NodeId> nodesToUnregister;
  static constexpr auto kFields =
      std::make_tuple(&UnregisterNodesRequest::requestHeader, &UnregisterNodesRequest::nodesToUnregister);
  static constexpr std::uint32_t kBinaryEncodingId = 566;
  bool operator==(const UnregisterNodesRequest&) const = default;
};

struct UnregisterNodesResponse {
  ResponseHeader responseHeader;
  static constexpr auto kFields = std::make_tuple(&UnregisterNodesResponse::responseHeader);
  static constexpr std::uint32_t kBinaryEncodingId = 569;
  bool operator==(const UnregisterNodesResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Attribute.

struct ReadValueId {
  NodeId nodeId;
  std::uint32_t attributeId = 0;  // AttributeId
  std::string indexRange;
  QualifiedName dataEncoding;
  static constexpr auto kFields =
      std::make_tuple(&ReadValueId::nodeId, &ReadValueId::attributeId, &ReadValueId::indexRange,
                      &ReadValueId::dataEncoding);
  static constexpr std::uint32_t kBinaryEncodingId = 628;
  bool operator==(const ReadValueId&) const = default;
};

struct ReadRequest {
  RequestHeader requestHeader;
  double maxAge = 0;  // milliseconds
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kSource;
  std::vector<ReadValueId> nodesToRead;
  static constexpr auto kFields = std::make_tuple(&ReadRequest::requestHeader, &ReadRequest::maxAge,
                                                  &ReadRequest::timestampsToReturn, &ReadRequest::nodesToRead);
  static constexpr std::uint32_t kBinaryEncodingId = 631;
  bool operator==(const ReadRequest&) const = default;
};

struct ReadResponse {
  ResponseHeader responseHeader;
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&ReadResponse::responseHeader, &ReadResponse::results, &ReadResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 634;
  bool operator==(const ReadResponse&) const = default;
};

struct WriteValue {
  NodeId nodeId;
  std::uint32_t attributeId = 0;  // AttributeId
  std::string indexRange;
  DataValue value;
  static constexpr auto kFields =
      std::make_tuple(&WriteValue::nodeId, &WriteValue::attributeId, &WriteValue::indexRange, &WriteValue::value);
  static constexpr std::uint32_t kBinaryEncodingId = 670;
  bool operator==(const WriteValue&) const = default;
};

struct WriteRequest {
  RequestHeader requestHeader;
  std::vector<WriteValue> nodesToWrite;
  static constexpr auto kFields = std::make_tuple(&WriteRequest::requestHeader, &WriteRequest::nodesToWrite);
  static constexpr std::uint32_t kBinaryEncodingId = 673;
  bool operator==(const WriteRequest&) const = default;
};

struct WriteResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&WriteResponse::responseHeader, &WriteResponse::results, &WriteResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 676;
  bool operator==(const WriteResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Subscription.

struct CreateSubscriptionRequest {
  RequestHeader requestHeader;
  double requestedPublishingInterval = 0;  // milliseconds
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;  // 0: no limit
  bool publishingEnabled = false;
  std::uint8_t priority = 0;
  static constexpr auto kFields = std::make_tuple(
      &CreateSubscriptionRequest::requestHeader, &CreateSubscriptionRequest::requestedPublishingInterval,
      &CreateSubscriptionRequest::requestedLifetimeCount, &CreateSubscriptionRequest::requestedMaxKeepAliveCount,
      &CreateSubscriptionRequest::maxNotificationsPerPublish, &CreateSubscriptionRequest::publishingEnabled,
      &CreateSubscriptionRequest::priority);
  static constexpr std::uint32_t kBinaryEncodingId = 787;
  bool operator==(const CreateSubscriptionRequest&) const = default;
};

struct CreateSubscriptionResponse {
  ResponseHeader responseHeader;
  std::uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  static constexpr auto kFields = std::make_tuple(
      &CreateSubscriptionResponse::responseHeader, &CreateSubscriptionResponse::subscriptionId,
      &CreateSubscriptionResponse::revisedPublishingInterval, &CreateSubscriptionResponse::revisedLifetimeCount,
      &CreateSubscriptionResponse::revisedMaxKeepAliveCount);
  static constexpr std::uint32_t kBinaryEncodingId = 790;
  bool operator==(const CreateSubscriptionResponse&) const = default;
};

struct ModifySubscriptionRequest {
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  double requestedPublishingInterval = 0;
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  std::uint8_t priority = 0;
  static constexpr auto kFields = std::make_tuple(
      &ModifySubscriptionRequest::requestHeader, &ModifySubscriptionRequest::subscriptionId,
      &ModifySubscriptionRequest::requestedPublishingInterval, &ModifySubscriptionRequest::requestedLifetimeCount,
      &ModifySubscriptionRequest::requestedMaxKeepAliveCount, &ModifySubscriptionRequest::maxNotificationsPerPublish,
      &ModifySubscriptionRequest::priority);
  static constexpr std::uint32_t kBinaryEncodingId = 793;
  bool operator==(const ModifySubscriptionRequest&) const = default;
};

struct ModifySubscriptionResponse {
  ResponseHeader responseHeader;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  static constexpr auto kFields =
      std::make_tuple(&ModifySubscriptionResponse::responseHeader,
                      &ModifySubscriptionResponse::revisedPublishingInterval,
                      &ModifySubscriptionResponse::revisedLifetimeCount,
                      &ModifySubscriptionResponse::revisedMaxKeepAliveCount);
  static constexpr std::uint32_t kBinaryEncodingId = 796;
  bool operator==(const ModifySubscriptionResponse&) const = default;
};

struct SetPublishingModeRequest {
  RequestHeader requestHeader;
  bool publishingEnabled = false;
  std::vector<std::uint32_t> subscriptionIds;
  static constexpr auto kFields =
      std::make_tuple(&SetPublishingModeRequest::requestHeader, &SetPublishingModeRequest::publishingEnabled,
                      &SetPublishingModeRequest::subscriptionIds);
  static constexpr std::uint32_t kBinaryEncodingId = 799;
  bool operator==(const SetPublishingModeRequest&) const = default;
};

struct SetPublishingModeResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&SetPublishingModeResponse::responseHeader, &SetPublishingModeResponse::results,
                      &SetPublishingModeResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 802;
  bool operator==(const SetPublishingModeResponse&) const = default;
};

struct DeleteSubscriptionsRequest {
  RequestHeader requestHeader;
  std::vector<std::uint32_t> subscriptionIds;
  static constexpr auto kFields =
      std::make_tuple(&DeleteSubscriptionsRequest::requestHeader, &DeleteSubscriptionsRequest::subscriptionIds);
  static constexpr std::uint32_t kBinaryEncodingId = 847;
  bool operator==(const DeleteSubscriptionsRequest&) const = default;
};

struct DeleteSubscriptionsResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&DeleteSubscriptionsResponse::responseHeader, &DeleteSubscriptionsResponse::results,
                      &DeleteSubscriptionsResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 850;
  bool operator==(const DeleteSubscriptionsResponse&) const = default;
};

struct SubscriptionAcknowledgement {
  std::uint32_t subscriptionId = 0;
  std::uint32_t sequenceNumber = 0;
  static constexpr auto kFields =
      std::make_tuple(&SubscriptionAcknowledgement::subscriptionId, &SubscriptionAcknowledgement::sequenceNumber);
  static constexpr std::uint32_t kBinaryEncodingId = 823;
  bool operator==(const SubscriptionAcknowledgement&) const = default;
};

// notificationData holds DataChangeNotification / StatusChangeNotification
// bodies (toExtensionObject); empty in a keep-alive.
struct NotificationMessage {
  std::uint32_t sequenceNumber = 0;
  DateTime publishTime;
  std::vector<ExtensionObject> notificationData;
  static constexpr auto kFields = std::make_tuple(&NotificationMessage::sequenceNumber,
                                                  &NotificationMessage::publishTime,
                                                  &NotificationMessage::notificationData);
  static constexpr std::uint32_t kBinaryEncodingId = 805;
  bool operator==(const NotificationMessage&) const = default;
};

struct MonitoredItemNotification {
  std::uint32_t clientHandle = 0;
  DataValue value;
  static constexpr auto kFields =
      std::make_tuple(&MonitoredItemNotification::clientHandle, &MonitoredItemNotification::value);
  static constexpr std::uint32_t kBinaryEncodingId = 808;
  bool operator==(const MonitoredItemNotification&) const = default;
};

struct DataChangeNotification {
  std::vector<MonitoredItemNotification> monitoredItems;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&DataChangeNotification::monitoredItems, &DataChangeNotification::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 811;
  bool operator==(const DataChangeNotification&) const = default;
};

struct StatusChangeNotification {
  StatusCode status;
  DiagnosticInfo diagnosticInfo;
  static constexpr auto kFields =
      std::make_tuple(&StatusChangeNotification::status, &StatusChangeNotification::diagnosticInfo);
  static constexpr std::uint32_t kBinaryEncodingId = 820;
  bool operator==(const StatusChangeNotification&) const = default;
};

struct PublishRequest {
  RequestHeader requestHeader;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
  static constexpr auto kFields =
      std::make_tuple(&PublishRequest::requestHeader, &PublishRequest::subscriptionAcknowledgements);
  static constexpr std::uint32_t kBinaryEncodingId = 826;
  bool operator==(const PublishRequest&) const = default;
};

struct PublishResponse {
  ResponseHeader responseHeader;
  std::uint32_t subscriptionId = 0;
  std::vector<std::uint32_t> availableSequenceNumbers;
  bool moreNotifications = false;
  NotificationMessage notificationMessage;
  std::vector<StatusCode> results;  // one per acknowledgement of the request
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields = std::make_tuple(
      &PublishResponse::responseHeader, &PublishResponse::subscriptionId, &PublishResponse::availableSequenceNumbers,
      &PublishResponse::moreNotifications, &PublishResponse::notificationMessage, &PublishResponse::results,
      &PublishResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 829;
  bool operator==(const PublishResponse&) const = default;
};

struct RepublishRequest {
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  std::uint32_t retransmitSequenceNumber = 0;
  static constexpr auto kFields = std::make_tuple(&RepublishRequest::requestHeader, &RepublishRequest::subscriptionId,
                                                  &RepublishRequest::retransmitSequenceNumber);
  static constexpr std::uint32_t kBinaryEncodingId = 832;
  bool operator==(const RepublishRequest&) const = default;
};

struct RepublishResponse {
  ResponseHeader responseHeader;
  NotificationMessage notificationMessage;
  static constexpr auto kFields =
      std::make_tuple(&RepublishResponse::responseHeader, &RepublishResponse::notificationMessage);
  static constexpr std::uint32_t kBinaryEncodingId = 835;
  bool operator==(const RepublishResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Monitored item.

// Travels in MonitoringParameters::filter.
struct DataChangeFilter {
  DataChangeTrigger trigger = DataChangeTrigger::kStatus;
  std::uint32_t deadbandType = 0;  // DeadbandType
  double deadbandValue = 0;
  static constexpr auto kFields =
      std::make_tuple(&DataChangeFilter::trigger, &DataChangeFilter::deadbandType, &DataChangeFilter::deadbandValue);
  static constexpr std::uint32_t kBinaryEncodingId = 724;
  bool operator==(const DataChangeFilter&) const = default;
};

struct MonitoringParameters {
  std::uint32_t clientHandle = 0;
  double samplingInterval = 0;  // milliseconds; 0: fastest, -1: the publishing interval
  ExtensionObject filter;       // none, or a DataChangeFilter
  std::uint32_t queueSize = 0;
  bool discardOldest = false;
  static constexpr auto kFields =
      std::make_tuple(&MonitoringParameters::clientHandle, &MonitoringParameters::samplingInterval,
                      &MonitoringParameters::filter, &MonitoringParameters::queueSize,
                      &MonitoringParameters::discardOldest);
  static constexpr std::uint32_t kBinaryEncodingId = 742;
  bool operator==(const MonitoringParameters&) const = default;
};

struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::kDisabled;
  MonitoringParameters requestedParameters;
  static constexpr auto kFields =
      std::make_tuple(&MonitoredItemCreateRequest::itemToMonitor, &MonitoredItemCreateRequest::monitoringMode,
                      &MonitoredItemCreateRequest::requestedParameters);
  static constexpr std::uint32_t kBinaryEncodingId = 745;
  bool operator==(const MonitoredItemCreateRequest&) const = default;
};

struct MonitoredItemCreateResult {
  StatusCode statusCode;
  std::uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  static constexpr auto kFields =
      std::make_tuple(&MonitoredItemCreateResult::statusCode, &MonitoredItemCreateResult::monitoredItemId,
                      &MonitoredItemCreateResult::revisedSamplingInterval,
                      &MonitoredItemCreateResult::revisedQueueSize, &MonitoredItemCreateResult::filterResult);
  static constexpr std::uint32_t kBinaryEncodingId = 748;
  bool operator==(const MonitoredItemCreateResult&) const = default;
};

struct CreateMonitoredItemsRequest {
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kSource;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
  static constexpr auto kFields =
      std::make_tuple(&CreateMonitoredItemsRequest::requestHeader, &CreateMonitoredItemsRequest::subscriptionId,
                      &CreateMonitoredItemsRequest::timestampsToReturn, &CreateMonitoredItemsRequest::itemsToCreate);
  static constexpr std::uint32_t kBinaryEncodingId = 751;
  bool operator==(const CreateMonitoredItemsRequest&) const = default;
};

struct CreateMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&CreateMonitoredItemsResponse::responseHeader, &CreateMonitoredItemsResponse::results,
                      &CreateMonitoredItemsResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 754;
  bool operator==(const CreateMonitoredItemsResponse&) const = default;
};

struct MonitoredItemModifyRequest {
  std::uint32_t monitoredItemId = 0;
  MonitoringParameters requestedParameters;
  static constexpr auto kFields =
      std::make_tuple(&MonitoredItemModifyRequest::monitoredItemId, &MonitoredItemModifyRequest::requestedParameters);
  static constexpr std::uint32_t kBinaryEncodingId = 757;
  bool operator==(const MonitoredItemModifyRequest&) const = default;
};

struct MonitoredItemModifyResult {
  StatusCode statusCode;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  static constexpr auto kFields =
      std::make_tuple(&MonitoredItemModifyResult::statusCode, &MonitoredItemModifyResult::revisedSamplingInterval,
                      &MonitoredItemModifyResult::revisedQueueSize, &MonitoredItemModifyResult::filterResult);
  static constexpr std::uint32_t kBinaryEncodingId = 760;
  bool operator==(const MonitoredItemModifyResult&) const = default;
};

struct ModifyMonitoredItemsRequest {
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kSource;
  std::vector<MonitoredItemModifyRequest> itemsToModify;
  static constexpr auto kFields =
      std::make_tuple(&ModifyMonitoredItemsRequest::requestHeader, &ModifyMonitoredItemsRequest::subscriptionId,
                      &ModifyMonitoredItemsRequest::timestampsToReturn, &ModifyMonitoredItemsRequest::itemsToModify);
  static constexpr std::uint32_t kBinaryEncodingId = 763;
  bool operator==(const ModifyMonitoredItemsRequest&) const = default;
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&ModifyMonitoredItemsResponse::responseHeader, &ModifyMonitoredItemsResponse::results,
                      &ModifyMonitoredItemsResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 766;
  bool operator==(const ModifyMonitoredItemsResponse&) const = default;
};

struct DeleteMonitoredItemsRequest {
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  std::vector<std::uint32_t> monitoredItemIds;
  static constexpr auto kFields =
      std::make_tuple(&DeleteMonitoredItemsRequest::requestHeader, &DeleteMonitoredItemsRequest::subscriptionId,
                      &DeleteMonitoredItemsRequest::monitoredItemIds);
  static constexpr std::uint32_t kBinaryEncodingId = 781;
  bool operator==(const DeleteMonitoredItemsRequest&) const = default;
};

struct DeleteMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&DeleteMonitoredItemsResponse::responseHeader, &DeleteMonitoredItemsResponse::results,
                      &DeleteMonitoredItemsResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 784;
  bool operator==(const DeleteMonitoredItemsResponse&) const = default;
};

struct SetMonitoringModeRequest {
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  MonitoringMode monitoringMode = MonitoringMode::kDisabled;
  std::vector<std::uint32_t> monitoredItemIds;
  static constexpr auto kFields =
      std::make_tuple(&SetMonitoringModeRequest::requestHeader, &SetMonitoringModeRequest::subscriptionId,
                      &SetMonitoringModeRequest::monitoringMode, &SetMonitoringModeRequest::monitoredItemIds);
  static constexpr std::uint32_t kBinaryEncodingId = 769;
  bool operator==(const SetMonitoringModeRequest&) const = default;
};

struct SetMonitoringModeResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  static constexpr auto kFields =
      std::make_tuple(&SetMonitoringModeResponse::responseHeader, &SetMonitoringModeResponse::results,
                      &SetMonitoringModeResponse::diagnosticInfos);
  static constexpr std::uint32_t kBinaryEncodingId = 772;
  bool operator==(const SetMonitoringModeResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Server status (values of the Server object's variables).

struct BuildInfo {
  std::string productUri;
  std::string manufacturerName;
  std::string productName;
  std::string softwareVersion;
  std::string buildNumber;
  DateTime buildDate;
  static constexpr auto kFields =
      std::make_tuple(&BuildInfo::productUri, &BuildInfo::manufacturerName, &BuildInfo::productName,
                      &BuildInfo::softwareVersion, &BuildInfo::buildNumber, &BuildInfo::buildDate);
  static constexpr std::uint32_t kBinaryEncodingId = 340;
  bool operator==(const BuildInfo&) const = default;
};

struct ServerStatusDataType {
  DateTime startTime;
  DateTime currentTime;
  ServerState state = ServerState::kRunning;
  BuildInfo buildInfo;
  std::uint32_t secondsTillShutdown = 0;
  LocalizedText shutdownReason;
  static constexpr auto kFields =
      std::make_tuple(&ServerStatusDataType::startTime, &ServerStatusDataType::currentTime,
                      &ServerStatusDataType::state, &ServerStatusDataType::buildInfo,
                      &ServerStatusDataType::secondsTillShutdown, &ServerStatusDataType::shutdownReason);
  static constexpr std::uint32_t kBinaryEncodingId = 864;
  bool operator==(const ServerStatusDataType&) const = default;
};

// The counters of the Server object's ServerDiagnosticsSummary, in the
// order of the standard's structure.
struct ServerDiagnosticsSummaryDataType {
  std::uint32_t serverViewCount = 0;
  std::uint32_t currentSessionCount = 0;
  std::uint32_t cumulatedSessionCount = 0;
  std::uint32_t securityRejectedSessionCount = 0;
  std::uint32_t rejectedSessionCount = 0;
  std::uint32_t sessionTimeoutCount = 0;
  std::uint32_t sessionAbortCount = 0;
  std::uint32_t currentSubscriptionCount = 0;
  std::uint32_t cumulatedSubscriptionCount = 0;
  std::uint32_t publishingIntervalCount = 0;
  std::uint32_t securityRejectedRequestsCount = 0;
  std::uint32_t rejectedRequestsCount = 0;
  static constexpr auto kFields = std::make_tuple(
      &ServerDiagnosticsSummaryDataType::serverViewCount, &ServerDiagnosticsSummaryDataType::currentSessionCount,
      &ServerDiagnosticsSummaryDataType::cumulatedSessionCount,
      &ServerDiagnosticsSummaryDataType::securityRejectedSessionCount,
      &ServerDiagnosticsSummaryDataType::rejectedSessionCount, &ServerDiagnosticsSummaryDataType::sessionTimeoutCount,
      &ServerDiagnosticsSummaryDataType::sessionAbortCount, &ServerDiagnosticsSummaryDataType::currentSubscriptionCount,
      &ServerDiagnosticsSummaryDataType::cumulatedSubscriptionCount,
      &ServerDiagnosticsSummaryDataType::publishingIntervalCount,
      &ServerDiagnosticsSummaryDataType::securityRejectedRequestsCount,
      &ServerDiagnosticsSummaryDataType::rejectedRequestsCount);
  static constexpr std::uint32_t kBinaryEncodingId = 861;
  bool operator==(const ServerDiagnosticsSummaryDataType&) const = default;
};

// ---------------------------------------------------------------------------
// The generic codec.

// A structure of this file: it has a field table.
template <typename T>
concept Structure = requires { T::kFields; };

// A structure with its own encoding node: a service message or a structure
// that travels in an ExtensionObject.
template <typename T>
concept EncodableStructure = Structure<T> && requires {
  { T::kBinaryEncodingId } -> std::convertible_to<std::uint32_t>;
};

namespace services_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

// The field type of a pointer to member.
template <typename Member>
struct FieldOf;
template <typename Field, typename Owner>
struct FieldOf<Field Owner::*> {
  using Type = Field;
};

// The fewest bytes a value of T takes on the wire (a two-byte node id, an
// empty text, an empty array ...). Array lengths are checked against it, so
// a bogus length is refused before anything is allocated for it.
template <typename T>
constexpr std::size_t minWireSize() {
  if constexpr (Structure<T>) {
    return std::apply(
        [](auto... members) {
          return (std::size_t{0} + ... + minWireSize<typename FieldOf<decltype(members)>::Type>());
        },
        T::kFields);
  } else if constexpr (std::is_enum_v<T> || IsVector<T>::value || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, ByteString> || std::is_same_v<T, XmlElement> ||
                       std::is_same_v<T, StatusCode>) {
    return 4;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return 8;
  } else if constexpr (std::is_same_v<T, Guid>) {
    return 16;
  } else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) {
    return 2;
  } else if constexpr (std::is_same_v<T, QualifiedName>) {
    return 6;
  } else if constexpr (std::is_same_v<T, ExtensionObject>) {
    return 3;
  } else {
    return 1;  // LocalizedText, DataValue, Variant, DiagnosticInfo: a mask byte
  }
}

template <typename T>
void encodeField(Encoder& encoder, const T& value) {
  if constexpr (Structure<T>) {
    std::apply([&](auto... members) { (encodeField(encoder, value.*members), ...); }, T::kFields);
  } else if constexpr (std::is_enum_v<T>) {
    encoder.int32(static_cast<std::int32_t>(value));
  } else if constexpr (IsVector<T>::value) {
    encoder.int32(static_cast<std::int32_t>(value.size()));
    for (const auto& element : value) encodeField(encoder, element);
  } else {
    encoder.write(value);
  }
}

template <typename T>
void decodeField(Decoder& decoder, T& value) {
  if constexpr (Structure<T>) {
    std::apply([&](auto... members) { (decodeField(decoder, value.*members), ...); }, T::kFields);
  } else if constexpr (std::is_enum_v<T>) {
    value = static_cast<T>(decoder.int32());
  } else if constexpr (IsVector<T>::value) {
    using Element = typename IsVector<T>::Element;
    value.clear();
    const std::size_t n = decoder.arrayLength(minWireSize<Element>());
    value.reserve(n);
    for (std::size_t i = 0; i < n && decoder.ok(); ++i) decodeField(decoder, value.emplace_back());
  } else {
    decoder.read(value);
  }
}

}  // namespace services_detail

// Appends the structure's body (its fields, no type id).
template <Structure T>
void encode(Encoder& encoder, const T& value) {
  services_detail::encodeField(encoder, value);
}

// Reads the structure's body into `value`. On malformed input the decoder's
// status is set (codec.h) and `value` holds what was read up to then.
template <Structure T>
void decode(Decoder& decoder, T& value) {
  services_detail::decodeField(decoder, value);
}

// Every structure above, once: encode() and decode() of each are compiled
// once, in services.cc, instead of in every file that uses them. A new
// structure is added here too.
#define LUMBRA_OPCUA_SERVICE_STRUCTURES(X) \
  X(RequestHeader) \
  X(ResponseHeader) \
  X(ServiceFault) \
  X(ChannelSecurityToken) \
  X(OpenSecureChannelRequest) \
  X(OpenSecureChannelResponse) \
  X(CloseSecureChannelRequest) \
  X(CloseSecureChannelResponse) \
  X(ApplicationDescription) \
  X(UserTokenPolicy) \
  X(EndpointDescription) \
  X(GetEndpointsRequest) \
  X(GetEndpointsResponse) \
  X(FindServersRequest) \
  X(FindServersResponse) \
  X(SignatureData) \
  X(SignedSoftwareCertificate) \
  X(CreateSessionRequest) \
  X(CreateSessionResponse) \
  X(AnonymousIdentityToken) \
  X(UserNameIdentityToken) \
  X(ActivateSessionRequest) \
  X(ActivateSessionResponse) \
  X(CloseSessionRequest) \
  X(CloseSessionResponse) \
  X(CancelRequest) \
  X(CancelResponse) \
  X(ViewDescription) \
  X(BrowseDescription) \
  X(ReferenceDescription) \
  X(BrowseResult) \
  X(BrowseRequest) \
  X(BrowseResponse) \
  X(BrowseNextRequest) \
  X(BrowseNextResponse) \
  X(RelativePathElement) \
  X(RelativePath) \
  X(BrowsePath) \
  X(BrowsePathTarget) \
  X(BrowsePathResult) \
  X(TranslateBrowsePathsToNodeIdsRequest) \
  X(TranslateBrowsePathsToNodeIdsResponse) \
  X(RegisterNodesRequest) \
  X(RegisterNodesResponse) \
  X(UnregisterNodesRequest) \
  X(UnregisterNodesResponse) \
  X(ReadValueId) \
  X(ReadRequest) \
  X(ReadResponse) \
  X(WriteValue) \
  X(WriteRequest) \
  X(WriteResponse) \
  X(CreateSubscriptionRequest) \
  X(CreateSubscriptionResponse) \
  X(ModifySubscriptionRequest) \
  X(ModifySubscriptionResponse) \
  X(SetPublishingModeRequest) \
  X(SetPublishingModeResponse) \
  X(DeleteSubscriptionsRequest) \
  X(DeleteSubscriptionsResponse) \
  X(SubscriptionAcknowledgement) \
  X(NotificationMessage) \
  X(MonitoredItemNotification) \
  X(DataChangeNotification) \
  X(StatusChangeNotification) \
  X(PublishRequest) \
  X(PublishResponse) \
  X(RepublishRequest) \
  X(RepublishResponse) \
  X(DataChangeFilter) \
  X(MonitoringParameters) \
  X(MonitoredItemCreateRequest) \
  X(MonitoredItemCreateResult) \
  X(CreateMonitoredItemsRequest) \
  X(CreateMonitoredItemsResponse) \
  X(MonitoredItemModifyRequest) \
  X(MonitoredItemModifyResult) \
  X(ModifyMonitoredItemsRequest) \
  X(ModifyMonitoredItemsResponse) \
  X(DeleteMonitoredItemsRequest) \
  X(DeleteMonitoredItemsResponse) \
  X(SetMonitoringModeRequest) \
  X(SetMonitoringModeResponse) \
  X(BuildInfo) \
  X(ServerStatusDataType)

#define LUMBRA_OPCUA_DECLARE_CODEC(T)                  \
  extern template void encode<T>(Encoder&, const T&); \
  extern template void decode<T>(Decoder&, T&);
LUMBRA_OPCUA_SERVICE_STRUCTURES(LUMBRA_OPCUA_DECLARE_CODEC)
#undef LUMBRA_OPCUA_DECLARE_CODEC

// A service message as it follows the chunk header: the node id of its
// encoding, then its body.
template <EncodableStructure T>
void encodeMessage(Encoder& encoder, const T& value) {
  encoder.write(NodeId::numeric(T::kBinaryEncodingId));
  encode(encoder, value);
}

// The structure as an ExtensionObject with a binary body.
template <EncodableStructure T>
ExtensionObject toExtensionObject(const T& value) {
  ExtensionObject object;
  object.typeId = NodeId::numeric(T::kBinaryEncodingId);
  object.encoding = ExtensionObject::Encoding::kBinary;
  Encoder encoder(&object.body);
  encode(encoder, value);
  return object;
}

// Opens an ExtensionObject that should hold a T. Returns false when the
// type id is not T's binary encoding, the body is not binary, the body is
// malformed or exceeds `limits`, or bytes remain after the body (a body of
// another structure that happens to parse); `value` may then hold part of
// what was read.
template <EncodableStructure T>
bool fromExtensionObject(const ExtensionObject& object, T& value, const DecodeLimits& limits = {}) {
  if (object.encoding != ExtensionObject::Encoding::kBinary || object.typeId != NodeId::numeric(T::kBinaryEncodingId)) {
    return false;
  }
  Decoder decoder(object.body, limits);
  decode(decoder, value);
  return decoder.ok() && decoder.remaining() == 0;
}

}  // namespace opcua

#endif  // LUMBRA_OPCUA_SERVICES_H
