// opcua_test_server: our OPC UA server on loopback with the test address
// space (tests/support/opcua_test_space.h, namespace "urn:lumbra:test")
// under Objects, for the interoperability tests that drive it with another
// stack's client (tests/opcua/interop/). See kUsage below.
//
// The first line on standard output is "port N" (flushed), once the server
// listens; the server's log lines go to standard error. SIGTERM or SIGINT
// stop it: it ends every session and exits with 0.
//
// Exit status: 0 after SIGTERM or SIGINT (or after --hash), 1 when the user
// file cannot be read, the port cannot be bound or no hash can be made, 2 a
// usage error.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "opcua/namespace0.h"
#include "opcua/server.h"
#include "opcua/user_file.h"
#include "support/opcua_test_space.h"
#include "support/stop_signals.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: opcua_test_server [--port N] [--users FILE] [--allow-password-without-encryption]\n"
    "                         [--min-token-lifetime MS] [--min-publishing-interval MS]\n"
    "                         [--min-sampling-interval MS] [--min-session-timeout MS]\n"
    "                         [--max-sessions N]\n"
    "       opcua_test_server --hash PASSWORD\n"
    "\n"
    "  --port N        listen on 127.0.0.1 port N (default 0: any free port)\n"
    "  --users FILE    users for UserName logins, lines \"name:hash\"\n"
    "  --allow-password-without-encryption\n"
    "                  accept a password on a channel without encryption\n"
    "  --min-token-lifetime MS, --min-publishing-interval MS,\n"
    "  --min-sampling-interval MS, --min-session-timeout MS, --max-sessions N\n"
    "                  lower the server's limits for short tests\n"
    "  --hash PASSWORD print \"hash H\", H a user file hash of PASSWORD, and exit\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "opcua_test_server: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

bool parseNumber(std::string_view text, unsigned long max, unsigned long* out) {
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(copy.c_str(), &end, 10);
  if (copy.empty() || copy[0] == '-' || errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

// --hash: the line for a user file's hash of `password`.
int printHash(std::string_view password) {
  const auto hash = opcua::UserFile::hash(password);
  if (!hash) {
    std::fprintf(stderr, "opcua_test_server: the system cannot make a salt\n");
    return kExitFailure;
  }
  std::printf("hash %s\n", hash->c_str());
  return kExitOk;
}


}  // namespace

int main(int argc, char** argv) {
  opcua::ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  config.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  std::string usersPath;

  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (option == "--allow-password-without-encryption") {
      config.allowPasswordWithoutEncryption = true;
      continue;
    }
    if (i + 1 >= argc) return usageError("unknown option or missing value: " + std::string(option));
    const std::string_view value = argv[++i];
    unsigned long number = 0;
    if (option == "--hash") return printHash(value);
    if (option == "--users") {
      usersPath = value;
    } else if (option == "--port") {
      if (!parseNumber(value, 65535, &number)) return usageError("bad port: " + std::string(value));
      config.port = static_cast<std::uint16_t>(number);
    } else if (option == "--min-token-lifetime") {
      if (!parseNumber(value, config.channel.maxTokenLifetimeMs, &number)) {
        return usageError("bad token lifetime: " + std::string(value));
      }
      config.channel.minTokenLifetimeMs = static_cast<std::uint32_t>(number);
    } else if (option == "--min-publishing-interval") {
      if (!parseNumber(value, 3600000, &number)) return usageError("bad interval: " + std::string(value));
      config.limits.minPublishingIntervalMs = static_cast<double>(number);
    } else if (option == "--min-sampling-interval") {
      if (!parseNumber(value, 3600000, &number)) return usageError("bad interval: " + std::string(value));
      config.limits.minSamplingIntervalMs = static_cast<double>(number);
    } else if (option == "--min-session-timeout") {
      if (!parseNumber(value, 3600000, &number)) return usageError("bad timeout: " + std::string(value));
      config.limits.minSessionTimeoutMs = static_cast<double>(number);
    } else if (option == "--max-sessions") {
      if (!parseNumber(value, 1000, &number)) return usageError("bad session count: " + std::string(value));
      config.limits.maxSessions = static_cast<std::uint32_t>(number);
    } else {
      return usageError("unknown option: " + std::string(option));
    }
  }

  opcua::UserFile users;
  if (!usersPath.empty()) {
    std::string error;
    if (!users.load(usersPath, &error)) {
      std::fprintf(stderr, "opcua_test_server: %s\n", error.c_str());
      return kExitFailure;
    }
    config.users = &users;
  }

  const sigset_t stopSignals = lumbra::test::blockStopSignals();
  opcua::Server server(config);
  opcua::test::TestSpace space(server.addNamespace("urn:lumbra:test"));
  server.addAddressSpace(space.namespaceIndex(), &space);
  server.namespace0().addReference(opcua::ids::kObjectsFolder, space.reference());

  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "opcua_test_server: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  server.stop();
  return kExitOk;
}
