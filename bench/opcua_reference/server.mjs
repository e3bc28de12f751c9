// The benchmark address space of opcua_bench on node-opcua's own server: a
// reference point for the benchmark only (the product never uses it).
// Namespace "urn:lumbra:bench", below a folder "Bench" under Objects:
//   Read.0 .. Read.99          Double, constant: for Read requests
//   Change.0 .. Change.99999   Int32, a new value at every read
//
//   node server.mjs PORT
//
// The first line on standard output is "port N" once the server listens.
// SIGTERM or SIGINT end the process at once.
import os from "node:os";
import path from "node:path";
import { DataType, OPCUACertificateManager, OPCUAServer, Variant } from "node-opcua";

const kReadVariables = 100;
const kChangeVariables = 100000;
// node-opcua samples a variable only when its MinimumSamplingInterval is
// above 0; 50 ms is also our server's minimum.
const kMinimumSamplingInterval = 50;

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error("usage: node server.mjs PORT");
  process.exit(2);
}

const server = new OPCUAServer({
  port,
  hostname: "127.0.0.1",
  serverCertificateManager: new OPCUACertificateManager({
    rootFolder: path.join(os.tmpdir(), "lumbra-opcua-bench-pki"),
    automaticallyAcceptUnknownCertificate: true,
  }),
  serverCapabilities: {
    maxMonitoredItems: kChangeVariables,
    maxMonitoredItemsPerSubscription: kChangeVariables,
    operationLimits: { maxMonitoredItemsPerCall: kChangeVariables, maxNodesPerRead: 10000 },
  },
});
await server.initialize();

const addressSpace = server.engine.addressSpace;
const namespace = addressSpace.registerNamespace("urn:lumbra:bench");
const folder = namespace.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Bench", browseName: "Bench" });
for (let i = 0; i < kReadVariables; ++i) {
  const value = new Variant({ dataType: DataType.Double, value: 1.5 });
  namespace.addVariable({
    organizedBy: folder,
    nodeId: `s=Read.${i}`,
    browseName: `Read.${i}`,
    dataType: "Double",
    minimumSamplingInterval: kMinimumSamplingInterval,
    value: { get: () => value },
  });
}
let counter = 0;
for (let i = 0; i < kChangeVariables; ++i) {
  namespace.addVariable({
    organizedBy: folder,
    nodeId: `s=Change.${i}`,
    browseName: `Change.${i}`,
    dataType: "Int32",
    minimumSamplingInterval: kMinimumSamplingInterval,
    value: {
      get: () => {
        counter = (counter + 1) | 0;
        return new Variant({ dataType: DataType.Int32, value: counter });
      },
    },
  });
}

await server.start();
console.log(`port ${port}`);

// No handler for SIGTERM and SIGINT: their default action ends the process
// at once, also while node-opcua keeps the event loop busy (a handler would
// wait for the loop, and node-opcua's shutdown can wait for its own timers
// for ever); nothing of this server needs an orderly end.
