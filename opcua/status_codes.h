// OPC UA status codes the stack uses (values from the standard's table), and
// their symbolic names for logs and Error messages. Constants only; the name
// lookup is safe from any thread.
#ifndef LUMBRA_OPCUA_STATUS_CODES_H
#define LUMBRA_OPCUA_STATUS_CODES_H

#include <cstdint>

namespace opcua {

// Every constant keeps the standard's layout: the top two bits are the severity (00 Good, 10 Bad,
// hence the leading 0x8 of each Bad code here), bits 16 to 27 the subcode, and the low 16 bits,
// zero in all of these, hold info bits that a received code may carry, so a received value equals
// a constant only when those bits are clear.
inline constexpr std::uint32_t kGood = 0x00000000;
// The codes are grouped by meaning, not by value: 0x80B80000 follows 0x80080000 below, so nothing
// may assume the list is in numeric order.
inline constexpr std::uint32_t kBadUnexpectedError = 0x80010000;
inline constexpr std::uint32_t kBadInternalError = 0x80020000;
inline constexpr std::uint32_t kBadOutOfMemory = 0x80030000;
inline constexpr std::uint32_t kBadResourceUnavailable = 0x80040000;
inline constexpr std::uint32_t kBadCommunicationError = 0x80050000;
inline constexpr std::uint32_t kBadEncodingError = 0x80060000;
// handleHello answers a Hello that fails to decode with this, unless the Decoder reports
// kBadEncodingLimitsExceeded.
inline constexpr std::uint32_t kBadDecodingError = 0x80070000;
// The Decoder's status when input goes past its DecodeLimits; handleHello turns it into
// kBadTcpEndpointUrlInvalid before telling the peer.
inline constexpr std::uint32_t kBadEncodingLimitsExceeded = 0x80080000;
inline constexpr std::uint32_t kBadRequestTooLarge = 0x80B80000;
inline constexpr std::uint32_t kBadResponseTooLarge = 0x80B90000;
inline constexpr std::uint32_t kBadUnknownResponse = 0x80090000;
// TcpServer closes a connection with this when a chunk that has begun to arrive is not whole
// within TransportLimits::chunkTimeout.
inline constexpr std::uint32_t kBadTimeout = 0x800A0000;
inline constexpr std::uint32_t kBadServiceUnsupported = 0x800B0000;
inline constexpr std::uint32_t kBadShutdown = 0x800C0000;
inline constexpr std::uint32_t kBadServerNotConnected = 0x800D0000;
inline constexpr std::uint32_t kBadServerHalted = 0x800E0000;
inline constexpr std::uint32_t kBadNothingToDo = 0x800F0000;
inline constexpr std::uint32_t kBadTooManyOperations = 0x80100000;
inline constexpr std::uint32_t kBadDataTypeIdUnknown = 0x80110000;
inline constexpr std::uint32_t kBadCertificateInvalid = 0x80120000;
inline constexpr std::uint32_t kBadSecurityChecksFailed = 0x80130000;
inline constexpr std::uint32_t kBadUserAccessDenied = 0x801F0000;
inline constexpr std::uint32_t kBadIdentityTokenInvalid = 0x80200000;
inline constexpr std::uint32_t kBadIdentityTokenRejected = 0x80210000;
inline constexpr std::uint32_t kBadSecureChannelIdInvalid = 0x80220000;
inline constexpr std::uint32_t kBadInvalidTimestamp = 0x80230000;
inline constexpr std::uint32_t kBadNonceInvalid = 0x80240000;
inline constexpr std::uint32_t kBadSessionIdInvalid = 0x80250000;
inline constexpr std::uint32_t kBadSessionClosed = 0x80260000;
inline constexpr std::uint32_t kBadSessionNotActivated = 0x80270000;
inline constexpr std::uint32_t kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr std::uint32_t kBadRequestHeaderInvalid = 0x802A0000;
inline constexpr std::uint32_t kBadTimestampsToReturnInvalid = 0x802B0000;
inline constexpr std::uint32_t kBadRequestCancelledByClient = 0x802C0000;
inline constexpr std::uint32_t kBadNoCommunication = 0x80310000;
inline constexpr std::uint32_t kBadWaitingForInitialData = 0x80320000;
inline constexpr std::uint32_t kBadNodeIdInvalid = 0x80330000;
inline constexpr std::uint32_t kBadNodeIdUnknown = 0x80340000;
inline constexpr std::uint32_t kBadAttributeIdInvalid = 0x80350000;
inline constexpr std::uint32_t kBadIndexRangeInvalid = 0x80360000;
inline constexpr std::uint32_t kBadIndexRangeNoData = 0x80370000;
inline constexpr std::uint32_t kBadDataEncodingInvalid = 0x80380000;
inline constexpr std::uint32_t kBadDataEncodingUnsupported = 0x80390000;
inline constexpr std::uint32_t kBadNotReadable = 0x803A0000;
inline constexpr std::uint32_t kBadNotWritable = 0x803B0000;
inline constexpr std::uint32_t kBadOutOfRange = 0x803C0000;
inline constexpr std::uint32_t kBadNotSupported = 0x803D0000;
inline constexpr std::uint32_t kBadNotFound = 0x803E0000;
inline constexpr std::uint32_t kBadMonitoringModeInvalid = 0x80410000;
inline constexpr std::uint32_t kBadMonitoredItemIdInvalid = 0x80420000;
inline constexpr std::uint32_t kBadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr std::uint32_t kBadMonitoredItemFilterUnsupported = 0x80440000;
inline constexpr std::uint32_t kBadFilterNotAllowed = 0x80450000;
inline constexpr std::uint32_t kBadContinuationPointInvalid = 0x804A0000;
inline constexpr std::uint32_t kBadNoContinuationPoints = 0x804B0000;
inline constexpr std::uint32_t kBadReferenceTypeIdInvalid = 0x804C0000;
inline constexpr std::uint32_t kBadBrowseDirectionInvalid = 0x804D0000;
inline constexpr std::uint32_t kBadNodeNotInView = 0x804E0000;
inline constexpr std::uint32_t kBadServerUriInvalid = 0x804F0000;
inline constexpr std::uint32_t kBadSecurityModeRejected = 0x80540000;
inline constexpr std::uint32_t kBadSecurityPolicyRejected = 0x80550000;
inline constexpr std::uint32_t kBadTooManySessions = 0x80560000;
// TcpServer::accept() sends this to a newcomer it refuses, and makeRoom() sends it to the
// connection it closes for one; both go out without waiting, so the peer may not receive them.
inline constexpr std::uint32_t kBadTcpServerTooBusy = 0x807D0000;
// TcpServer's answer when the first message is not a final Hello ("HEL", "F"), and when a later
// message or chunk type is not one it knows.
inline constexpr std::uint32_t kBadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr std::uint32_t kBadTcpSecureChannelUnknown = 0x807F0000;
// Also sent for a header size below the 8-byte header, which is too small rather than too large:
// any size outside 8 to the input limit gets this code.
inline constexpr std::uint32_t kBadTcpMessageTooLarge = 0x80800000;
// Sent for a Hello that offers buffers below tcp::kMinBufferSize, and to the connection dropped
// when all connections together hold more than maxHeldBytes.
inline constexpr std::uint32_t kBadTcpNotEnoughResources = 0x80810000;
inline constexpr std::uint32_t kBadTcpInternalError = 0x80820000;
inline constexpr std::uint32_t kBadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr std::uint32_t kBadRequestInterrupted = 0x80840000;
inline constexpr std::uint32_t kBadRequestTimeout = 0x80850000;
inline constexpr std::uint32_t kBadSecureChannelClosed = 0x80860000;
inline constexpr std::uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
inline constexpr std::uint32_t kBadSequenceNumberInvalid = 0x80880000;
// handleHello never sends this: it accepts every client version and answers with protocol version
// 0.
inline constexpr std::uint32_t kBadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr std::uint32_t kBadConnectionClosed = 0x80AE0000;
inline constexpr std::uint32_t kBadInvalidState = 0x80AF0000;
inline constexpr std::uint32_t kBadTypeMismatch = 0x80740000;
inline constexpr std::uint32_t kBadNoSubscription = 0x80790000;
inline constexpr std::uint32_t kBadSequenceNumberUnknown = 0x807A0000;
inline constexpr std::uint32_t kBadMessageNotAvailable = 0x807B0000;
inline constexpr std::uint32_t kBadTooManySubscriptions = 0x80770000;
inline constexpr std::uint32_t kBadTooManyPublishRequests = 0x80780000;
inline constexpr std::uint32_t kBadWriteNotSupported = 0x80730000;
inline constexpr std::uint32_t kBadDeadbandFilterInvalid = 0x808E0000;
inline constexpr std::uint32_t kBadBrowseNameInvalid = 0x80600000;
inline constexpr std::uint32_t kBadNoMatch = 0x806F0000;
inline constexpr std::uint32_t kBadMaxAgeInvalid = 0x80700000;
inline constexpr std::uint32_t kBadViewIdUnknown = 0x806B0000;
inline constexpr std::uint32_t kBadTooManyMonitoredItems = 0x80DB0000;
inline constexpr std::uint32_t kBadUserSignatureInvalid = 0x80570000;
inline constexpr std::uint32_t kBadIdentityChangeNotSupported = 0x80C60000;
// Good codes with a subcode keep severity 00, so success is tested on the severity bits; a plain
// comparison with kGood would treat these three as failures.
inline constexpr std::uint32_t kGoodSubscriptionTransferred = 0x002D0000;
inline constexpr std::uint32_t kGoodOverload = 0x002F0000;
inline constexpr std::uint32_t kGoodClamped = 0x00300000;

// The symbolic name of a code declared above ("BadNodeIdUnknown", "Good");
// for any other code its hexadecimal text ("0x80AB0000"), which lives in a
// buffer of the calling thread and is overwritten by that thread's next call
// for an unknown code. Never null; safe from any thread.
const char* statusName(std::uint32_t code);

}  // namespace opcua

#endif  // LUMBRA_OPCUA_STATUS_CODES_H
