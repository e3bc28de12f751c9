/*
 * Maps numeric status codes to their symbolic names for logs and messages. statusName scans a
 * constant table of code and name pairs from first to last and returns the name of the first entry
 * whose code matches exactly. A code that matches no entry is formatted as 0x followed by eight
 * uppercase hex digits, in a buffer owned by the calling thread. Names from the table point to
 * string literals and stay valid for the whole run, while the formatted text is replaced by the
 * next unmatched lookup on the same thread, so callers that keep it must copy it first.
 */
#include "opcua/status_codes.h"

#include <cstdio>

namespace opcua {

namespace {

// One table row pairing a code with its name; the name points to a string literal, so rows own
// nothing and need no cleanup.
struct NamedCode {
  std::uint32_t code;
  const char* name;
};

// Built at compile time as a constexpr array, so lookups need no startup work or locking. Matching
// is by exact value, so a code that differs from every listed value, even in its low bits, falls
// through to the hex text instead of borrowing a nearby name.
constexpr NamedCode kNames[] = {
    {kGood, "Good"},
    {kBadUnexpectedError, "BadUnexpectedError"},
    {kBadInternalError, "BadInternalError"},
    {kBadOutOfMemory, "BadOutOfMemory"},
    {kBadResourceUnavailable, "BadResourceUnavailable"},
    {kBadCommunicationError, "BadCommunicationError"},
    {kBadEncodingError, "BadEncodingError"},
    {kBadDecodingError, "BadDecodingError"},
    {kBadEncodingLimitsExceeded, "BadEncodingLimitsExceeded"},
    {kBadRequestTooLarge, "BadRequestTooLarge"},
    {kBadResponseTooLarge, "BadResponseTooLarge"},
    {kBadUnknownResponse, "BadUnknownResponse"},
    {kBadTimeout, "BadTimeout"},
    {kBadServiceUnsupported, "BadServiceUnsupported"},
    {kBadShutdown, "BadShutdown"},
    {kBadServerNotConnected, "BadServerNotConnected"},
    {kBadServerHalted, "BadServerHalted"},
    {kBadNothingToDo, "BadNothingToDo"},
    {kBadTooManyOperations, "BadTooManyOperations"},
    {kBadDataTypeIdUnknown, "BadDataTypeIdUnknown"},
    {kBadCertificateInvalid, "BadCertificateInvalid"},
    {kBadSecurityChecksFailed, "BadSecurityChecksFailed"},
    {kBadUserAccessDenied, "BadUserAccessDenied"},
    {kBadIdentityTokenInvalid, "BadIdentityTokenInvalid"},
    {kBadIdentityTokenRejected, "BadIdentityTokenRejected"},
    {kBadSecureChannelIdInvalid, "BadSecureChannelIdInvalid"},
    {kBadInvalidTimestamp, "BadInvalidTimestamp"},
    {kBadNonceInvalid, "BadNonceInvalid"},
    {kBadSessionIdInvalid, "BadSessionIdInvalid"},
    {kBadSessionClosed, "BadSessionClosed"},
    {kBadSessionNotActivated, "BadSessionNotActivated"},
    {kBadSubscriptionIdInvalid, "BadSubscriptionIdInvalid"},
    {kBadRequestHeaderInvalid, "BadRequestHeaderInvalid"},
    {kBadTimestampsToReturnInvalid, "BadTimestampsToReturnInvalid"},
    {kBadRequestCancelledByClient, "BadRequestCancelledByClient"},
    {kBadNoCommunication, "BadNoCommunication"},
    {kBadWaitingForInitialData, "BadWaitingForInitialData"},
    {kBadNodeIdInvalid, "BadNodeIdInvalid"},
    {kBadNodeIdUnknown, "BadNodeIdUnknown"},
    {kBadAttributeIdInvalid, "BadAttributeIdInvalid"},
    {kBadIndexRangeInvalid, "BadIndexRangeInvalid"},
    {kBadIndexRangeNoData, "BadIndexRangeNoData"},
    {kBadDataEncodingInvalid, "BadDataEncodingInvalid"},
    {kBadDataEncodingUnsupported, "BadDataEncodingUnsupported"},
    {kBadNotReadable, "BadNotReadable"},
    {kBadNotWritable, "BadNotWritable"},
    {kBadOutOfRange, "BadOutOfRange"},
    {kBadNotSupported, "BadNotSupported"},
    {kBadNotFound, "BadNotFound"},
    {kBadMonitoringModeInvalid, "BadMonitoringModeInvalid"},
    {kBadMonitoredItemIdInvalid, "BadMonitoredItemIdInvalid"},
    {kBadMonitoredItemFilterInvalid, "BadMonitoredItemFilterInvalid"},
    {kBadMonitoredItemFilterUnsupported, "BadMonitoredItemFilterUnsupported"},
    {kBadFilterNotAllowed, "BadFilterNotAllowed"},
    {kBadContinuationPointInvalid, "BadContinuationPointInvalid"},
    {kBadNoContinuationPoints, "BadNoContinuationPoints"},
    {kBadReferenceTypeIdInvalid, "BadReferenceTypeIdInvalid"},
    {kBadBrowseDirectionInvalid, "BadBrowseDirectionInvalid"},
    {kBadNodeNotInView, "BadNodeNotInView"},
    {kBadServerUriInvalid, "BadServerUriInvalid"},
    {kBadSecurityModeRejected, "BadSecurityModeRejected"},
    {kBadSecurityPolicyRejected, "BadSecurityPolicyRejected"},
    {kBadTooManySessions, "BadTooManySessions"},
    {kBadIdentityChangeNotSupported, "BadIdentityChangeNotSupported"},
    {kBadTcpServerTooBusy, "BadTcpServerTooBusy"},
    {kBadTcpMessageTypeInvalid, "BadTcpMessageTypeInvalid"},
    {kBadTcpSecureChannelUnknown, "BadTcpSecureChannelUnknown"},
    {kBadTcpMessageTooLarge, "BadTcpMessageTooLarge"},
    {kBadTcpNotEnoughResources, "BadTcpNotEnoughResources"},
    {kBadTcpInternalError, "BadTcpInternalError"},
    {kBadTcpEndpointUrlInvalid, "BadTcpEndpointUrlInvalid"},
    {kBadRequestInterrupted, "BadRequestInterrupted"},
    {kBadRequestTimeout, "BadRequestTimeout"},
    {kBadSecureChannelClosed, "BadSecureChannelClosed"},
    {kBadSecureChannelTokenUnknown, "BadSecureChannelTokenUnknown"},
    {kBadSequenceNumberInvalid, "BadSequenceNumberInvalid"},
    {kBadProtocolVersionUnsupported, "BadProtocolVersionUnsupported"},
    {kBadConnectionClosed, "BadConnectionClosed"},
    {kBadInvalidState, "BadInvalidState"},
    {kBadTypeMismatch, "BadTypeMismatch"},
    {kBadNoSubscription, "BadNoSubscription"},
    {kBadSequenceNumberUnknown, "BadSequenceNumberUnknown"},
    {kBadMessageNotAvailable, "BadMessageNotAvailable"},
    {kBadTooManySubscriptions, "BadTooManySubscriptions"},
    {kBadTooManyPublishRequests, "BadTooManyPublishRequests"},
    {kBadWriteNotSupported, "BadWriteNotSupported"},
    {kBadDeadbandFilterInvalid, "BadDeadbandFilterInvalid"},
    {kBadBrowseNameInvalid, "BadBrowseNameInvalid"},
    {kBadNoMatch, "BadNoMatch"},
    {kBadMaxAgeInvalid, "BadMaxAgeInvalid"},
    {kBadViewIdUnknown, "BadViewIdUnknown"},
    {kBadTooManyMonitoredItems, "BadTooManyMonitoredItems"},
    {kBadUserSignatureInvalid, "BadUserSignatureInvalid"},
    {kGoodSubscriptionTransferred, "GoodSubscriptionTransferred"},
    {kGoodOverload, "GoodOverload"},
    {kGoodClamped, "GoodClamped"},
};

}  // namespace

// Linear search, so the cost grows with the table; order matters only when a code appears twice,
// and then the first name wins.
const char* statusName(std::uint32_t code) {
  for (const NamedCode& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  // The buffer is sized from the widest text it must hold: "0x" plus eight digits plus the
  // terminator is 11 bytes. thread_local keeps threads from overwriting each other's text, but a
  // second unmatched call on the same thread replaces what an earlier caller was handed.
  thread_local char text[sizeof "0x12345678"];
  // %08X pads with zeros to eight uppercase digits, so code 7 prints as "0x00000007"; snprintf
  // also bounds the write to the buffer size.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace opcua
