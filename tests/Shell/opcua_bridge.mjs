// A node-opcua-client driven line by line, for C++ tests that need a real
// OPC UA client of another stack: one JSON command per line on standard
// input, one JSON answer per line on standard output, in order. Every answer
// has "ok"; a failed command answers {"ok":false,"error":"..."}.
//
// Commands ("op" and its fields):
//   connect     url, sessionTimeout (ms, optional)  -> namespaces (the server's NamespaceArray)
//   browse      nodeId        -> references: [{browseName, nodeId, nodeClass}] (hierarchical, forward)
//   read        nodeId, attribute (optional, default "Value") -> a data value (see below)
//   write       nodeId, value, dataType ("Int32", "String", "Boolean"...) -> status
//   subscribe   nodeId, samplingInterval -> handle, status (of the monitored item)
//   unsubscribe handle        -> {}
//   poll                      -> notifications: [{handle, ...data value}], every one since the last poll
//   crawl       nodeId        -> variables: [{nodeId, status, isNull}], every Variable below nodeId
//                                (hierarchical references, forward) and how its Value reads
//   disconnect                -> {} (closes the session and the connection)
// A data value is {status, value, dataType, sourceTimestamp, serverTimestamp}:
// status is the status code's name ("Good", "BadNodeIdUnknown"), the
// timestamps are milliseconds since 1970 (null when absent).
//
// The client library comes from OPCUA_INTEROP_DIR, where npm ci installed it
// (tests/opcua/interop.cmake). The bridge ends at the end of its input.
// Killed, it leaves its session open on the server, as a vanished client does.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

// Standard output carries the answers only: the library's own messages go
// to standard error.
for (const name of ['log', 'info', 'warn', 'debug']) console[name] = console.error;
const answers = process.stdout;

const interopDir = process.env.OPCUA_INTEROP_DIR;
if (!interopDir) {
  process.stderr.write('opcua_bridge: OPCUA_INTEROP_DIR is not set\n');
  process.exit(2);
}
const requireFromBuild = createRequire(path.join(interopDir, 'package.json'));
const opcua = requireFromBuild('node-opcua-client');
const { OPCUACertificateManager } = requireFromBuild('node-opcua-certificate-manager');
const { AttributeIds, BrowseDirection, DataType, NodeClass, TimestampsToReturn, Variant } = opcua;

// The client's certificate store of its own, so that bridges running side by
// side never share (or race to create) the user's default one: in
// OPCUA_BRIDGE_DIR when the caller gives one (and removes it), else in a
// temporary folder removed at the end.
let folder = process.env.OPCUA_BRIDGE_DIR;
if (!folder) {
  folder = mkdtempSync(path.join(tmpdir(), 'lumbra-bridge-'));
  process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
}

let client;
let session;
let subscription;
const monitored = new Map();  // handle -> ClientMonitoredItem
let nextHandle = 1;
let notifications = [];

const millis = (date) => (date instanceof Date ? date.getTime() : null);

function dataValueFields(dataValue) {
  const variant = dataValue.value;
  let value = variant ? variant.value : null;
  if (typeof value === 'bigint') value = Number(value);
  return {
    status: dataValue.statusCode.name,
    value: value ?? null,
    dataType: variant ? DataType[variant.dataType] : null,
    sourceTimestamp: millis(dataValue.sourceTimestamp),
    serverTimestamp: millis(dataValue.serverTimestamp),
  };
}

async function browseAll(nodeId) {
  const references = [];
  let result = await session.browse({
    nodeId,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: 'HierarchicalReferences',
    includeSubtypes: true,
    resultMask: 63,
  });
  for (;;) {
    if (result.statusCode.name !== 'Good') throw new Error(`browse ${nodeId}: ${result.statusCode.name}`);
    references.push(...(result.references ?? []));
    if (!result.continuationPoint || result.continuationPoint.length === 0) break;
    [result] = await session.browseNext([result.continuationPoint], false);
  }
  return references.map((reference) => ({
    browseName: reference.browseName.toString(),
    nodeId: reference.nodeId.toString(),
    nodeClass: NodeClass[reference.nodeClass],
  }));
}

const commands = {
  async connect({ url, sessionTimeout }) {
    client = opcua.OPCUAClient.create({
      applicationName: 'LumbraBridge',
      endpointMustExist: false,
      securityMode: opcua.MessageSecurityMode.None,
      securityPolicy: opcua.SecurityPolicy.None,
      connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
      clientCertificateManager: new OPCUACertificateManager({
        rootFolder: path.join(folder, 'pki'),
        automaticallyAcceptUnknownCertificate: true,
      }),
      ...(sessionTimeout ? { requestedSessionTimeout: sessionTimeout } : {}),
    });
    await client.connect(url);
    session = await client.createSession();
    const namespaces = await session.read({ nodeId: 'i=2255', attributeId: AttributeIds.Value });
    return { namespaces: namespaces.value.value, sessionTimeout: session.timeout };
  },

  async browse({ nodeId }) {
    return { references: await browseAll(nodeId) };
  },

  async read({ nodeId, attribute = 'Value' }) {
    return dataValueFields(await session.read({ nodeId, attributeId: AttributeIds[attribute] }));
  },

  async write({ nodeId, value, dataType }) {
    const status = await session.write({
      nodeId,
      attributeId: AttributeIds.Value,
      value: { value: new Variant({ dataType: DataType[dataType], value }) },
    });
    return { status: status.name };
  },

  async subscribe({ nodeId, samplingInterval }) {
    subscription ??= await session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 1,
    });
    const handle = nextHandle++;
    const item = await subscription.monitor(
      { nodeId, attributeId: AttributeIds.Value },
      { samplingInterval, discardOldest: true, queueSize: 10 },
      TimestampsToReturn.Both);
    item.on('changed', (dataValue) => notifications.push({ handle, ...dataValueFields(dataValue) }));
    monitored.set(handle, item);
    return { handle, status: item.statusCode.name };
  },

  async unsubscribe({ handle }) {
    const item = monitored.get(handle);
    if (!item) throw new Error(`no monitored item ${handle}`);
    monitored.delete(handle);
    await item.terminate();
    return {};
  },

  async crawl({ nodeId }) {
    const seen = new Set([nodeId]);
    const toBrowse = [nodeId];
    const variables = [];
    while (toBrowse.length > 0) {
      for (const reference of await browseAll(toBrowse.pop())) {
        if (seen.has(reference.nodeId)) continue;
        seen.add(reference.nodeId);
        if (reference.nodeClass === 'Variable') variables.push(reference.nodeId);
        toBrowse.push(reference.nodeId);
      }
    }
    const results = [];
    for (let i = 0; i < variables.length; i += 100) {
      const batch = variables.slice(i, i + 100);
      const values = await session.read(batch.map((id) => ({ nodeId: id, attributeId: AttributeIds.Value })));
      values.forEach((dataValue, j) => {
        const variant = dataValue.value;
        results.push({
          nodeId: batch[j],
          status: dataValue.statusCode.name,
          // A Null variant, or a null String or ByteString in a typed one.
          isNull: !variant || variant.dataType === DataType.Null || variant.value === null,
        });
      });
    }
    return { variables: results };
  },

  async poll() {
    const all = notifications;
    notifications = [];
    return { notifications: all };
  },

  async disconnect() {
    await subscription?.terminate();
    await session?.close();
    await client?.disconnect();
    subscription = session = client = undefined;
    return {};
  },
};

// One command at a time, answered in order.
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === '') continue;
  let answer;
  try {
    const command = JSON.parse(line);
    const run = commands[command.op];
    if (!run) throw new Error(`unknown op ${command.op}`);
    answer = { ok: true, ...(await run(command)) };
  } catch (error) {
    answer = { ok: false, error: String(error?.message ?? error) };
  }
  answers.write(`${JSON.stringify(answer)}\n`);
}
await commands.disconnect().catch(() => {});
process.exit(0);
