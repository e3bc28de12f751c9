// Discovery: GetEndpoints and FindServers. The one endpoint (opc.tcp, the
// security policy None) is described with the URL the client used, so that
// a client that reached the server by an address or a name keeps using it.
#include "opcua/server_internal.h"

namespace opcua {

namespace {

constexpr char kTransportProfile[] = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

bool isOpcTcpUrl(const std::string& url) { return url.rfind("opc.tcp://", 0) == 0 && url.size() > 10; }

}  // namespace

ApplicationDescription Server::Impl::applicationDescription(const std::string& endpointUrl) const {
  ApplicationDescription description;
  description.applicationUri = applicationUri;
  description.productUri = config.productUri;
  description.applicationName = LocalizedText{"en", config.applicationName};
  description.applicationType = ApplicationType::kServer;
  description.discoveryUrls = {endpointUrl};
  return description;
}

std::vector<EndpointDescription> Server::Impl::endpoints(const std::string& requestedUrl) const {
  const std::string url = isOpcTcpUrl(requestedUrl)
                              ? requestedUrl
                              : "opc.tcp://" + (config.hostName.empty() ? std::string("localhost") : config.hostName) +
                                    ":" + std::to_string(transport.port());
  EndpointDescription endpoint;
  endpoint.endpointUrl = url;
  endpoint.server = applicationDescription(url);
  endpoint.securityMode = MessageSecurityMode::kNone;
  endpoint.securityPolicyUri = kSecurityPolicyNone;
  UserTokenPolicy anonymous;
  anonymous.policyId = "anonymous";
  anonymous.tokenType = UserTokenType::kAnonymous;
  endpoint.userIdentityTokens.push_back(anonymous);
  // A password travels in the clear on this endpoint: the policy is offered
  // only where the server accepts that (a client that trusts the endpoint
  // would otherwise send a password only to be refused).
  if (config.users != nullptr && config.allowPasswordWithoutEncryption) {
    UserTokenPolicy userName;
    userName.policyId = "username";
    userName.tokenType = UserTokenType::kUserName;
    userName.securityPolicyUri = kSecurityPolicyNone;
    endpoint.userIdentityTokens.push_back(userName);
  }
  endpoint.transportProfileUri = kTransportProfile;
  endpoint.securityLevel = 0;
  return {endpoint};
}

void Server::Impl::getEndpoints(const RequestContext& c, GetEndpointsRequest& r) {
  GetEndpointsResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  bool wanted = r.profileUris.empty();
  for (const std::string& profile : r.profileUris) wanted = wanted || profile == kTransportProfile;
  if (wanted) response.endpoints = endpoints(r.endpointUrl.empty() ? c.endpointUrl : r.endpointUrl);
  respond(c, response);
}

void Server::Impl::findServers(const RequestContext& c, FindServersRequest& r) {
  FindServersResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  bool wanted = r.serverUris.empty();
  for (const std::string& uri : r.serverUris) wanted = wanted || uri == applicationUri;
  if (wanted) {
    const std::string url = isOpcTcpUrl(r.endpointUrl) ? r.endpointUrl : c.endpointUrl;
    response.servers.push_back(applicationDescription(endpoints(url).front().endpointUrl));
  }
  respond(c, response);
}

}  // namespace opcua
