// Bytes a client sends to the OPC UA server, on a real connection to a
// server of this process (loopback, the test address space). The first byte
// picks the form:
//   even: the rest is sent as it is, from the first byte of the connection
//         (Hello, chunk headers, channel fields, bodies: anything);
//   odd:  a session is opened properly first; the rest is a list of
//         requests, each [type id: 2 bytes][length: 2 bytes][body after the
//         request header], sent with the session's request header as whole
//         chunks, one after the other, each answer awaited.
// No input may crash the server, make it read or write outside its memory,
// or keep it from serving the next connection.
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "opcua/namespace0.h"
#include "opcua/server.h"
#include "support/opcua_raw_client.h"
#include "support/opcua_test_space.h"

namespace {

using namespace opcua;
using namespace std::chrono_literals;
using lumbra::test::RawOpcClient;

struct Fixture {
  Fixture() {
    ServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.transport.helloTimeout = 200ms;
    // Inputs open sessions of their own and leave them: they may not use up
    // the sessions the harness needs.
    config.limits.maxSessions = 100000;
    config.limits.maxSessionsPerClientAddress = 100000;
    config.limits.minSessionTimeoutMs = 1000;
    server = std::make_unique<Server>(config);
    const std::uint16_t ns = server->addNamespace("urn:lumbra:test");
    space = std::make_unique<test::TestSpace>(ns);
    server->addAddressSpace(ns, space.get());
    server->namespace0().addReference(ids::kObjectsFolder, space->reference());
    std::string error;
    if (!server->start(&error)) abort();
  }
  // The server's thread stops before the address space it reads goes away.
  ~Fixture() { server->stop(); }
  std::unique_ptr<Server> server;
  std::unique_ptr<test::TestSpace> space;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void drain(RawOpcClient& client) {
  while (client.receive(20ms)) {
  }
}

void rawStream(std::string_view bytes) {
  RawOpcClient client;
  if (!client.connect(fixture().server->port())) abort();
  client.sendRaw(bytes);
  drain(client);
  RawOpcClient probe;
  if (!probe.connect(fixture().server->port()) || !probe.handshake()) abort();  // the server no longer serves
}

void requests(std::string_view input) {
  RawOpcClient client;
  if (!client.connect(fixture().server->port()) || !client.handshake() || !client.openChannel() ||
      client.openSession() != kGood) {
    // Still busy with what an earlier input asked (a slow sanitizer build
    // may take longer than the client waits): only a server that no longer
    // answers a Hello is a fault.
    RawOpcClient probe;
    if (!probe.connect(fixture().server->port()) || !probe.handshake()) abort();
    return;
  }
  while (input.size() >= 4) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
    const std::uint16_t type = static_cast<std::uint16_t>(byte(0) | byte(1) << 8);
    const std::size_t length = std::min<std::size_t>(byte(2) | byte(3) << 8, input.size() - 4);
    const std::string_view rest = input.substr(4, length);
    input.remove_prefix(4 + length);
    std::string body;
    Encoder e(&body);
    e.write(NodeId::numeric(type));
    RequestHeader header;
    header.authenticationToken = client.authenticationToken();
    header.requestHandle = 1;
    encode(e, header);
    e.raw(rest);
    if (!client.sendRaw(client.chunk('F', body, client.takeRequestId()))) return;
    if (!client.receive(200ms)) return;  // the server may close the channel
  }
  CloseSessionRequest close;
  close.deleteSubscriptions = true;
  CloseSessionResponse closed;
  client.call(close, closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    rawStream(input);
  } else {
    requests(input);
  }
  return 0;
}
