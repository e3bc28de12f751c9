// An independent reading of our server's bytes: the loopback traffic of a
// session that browses, reads, writes and subscribes is captured with tshark
// and dissected by Wireshark's OPC UA dissector, which must find no
// malformed packet and must name the services exchanged. Skipped, with the
// reason, when tshark is missing or may not capture here.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, namespaceIndex, opcua, openSession, startServer, temporaryFolder } from './helpers.mjs';

const { AttributeIds, DataType, Variant } = opcua;

// Starts tshark on the loopback for `port`; resolves with stop() once it
// captures, or with { skip: reason } when it cannot.
async function startCapture(port, file) {
  const version = spawnSync('tshark', ['--version'], { encoding: 'utf8' });
  if (version.error) return { skip: `tshark is not installed (${version.error.code})` };
  const child = spawn('tshark', ['-i', 'lo', '-f', `tcp port ${port}`, '-w', file, '-q'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errorText = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { errorText += text; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const started = await Promise.race([
    eventually(() => /Capturing on/.test(errorText), 'tshark to capture', 20000).then(() => true),
    exited.then(() => false),
  ]);
  if (!started) return { skip: `tshark cannot capture on lo: ${errorText.trim()}` };
  return {
    stop: async () => {
      child.kill('SIGINT');
      const { code } = await exited;
      assert.equal(code, 0, `tshark: ${errorText}`);
    },
  };
}

// The number of packets of `file` that `filter` selects; -1 while the file
// cannot be read yet (tshark may not have written its first block).
function countPackets(file, filter) {
  const result = spawnSync('tshark', ['-r', file, '-Y', filter], { encoding: 'utf8' });
  return result.status === 0 ? result.stdout.split('\n').filter((line) => line.trim()).length : -1;
}

function dissect(file, port, args) {
  const result = spawnSync('tshark', ['-r', file, '-d', `tcp.port==${port},opcua`, ...args],
    { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  assert.equal(result.status, 0, `tshark -r: ${result.stderr}`);
  return result.stdout;
}

test('tshark dissects a captured session without a malformed packet and names its services', async (t) => {
  const server = await startServer(['--min-publishing-interval', '20', '--min-sampling-interval', '20']);
  t.after(() => server.stop());
  const file = path.join(temporaryFolder(), 'session.pcapng');
  const capture = await startCapture(server.port, file);
  if (capture.skip) {
    t.skip(capture.skip);
    return;
  }

  // The session ends (CloseSession, CloseSecureChannel) before the capture stops.
  const scope = { cleanups: [], after: (fn) => scope.cleanups.push(fn) };
  const { session } = await openSession(scope, server);
  const ns = await namespaceIndex(session);
  await session.browse('i=85');
  await session.read({ nodeId: 'i=2256', attributeId: AttributeIds.Value });
  const status = await session.write({
    nodeId: `ns=${ns};s=Test.Double`, attributeId: AttributeIds.Value,
    value: { value: new Variant({ dataType: DataType.Double, value: 9.75 }) },
  });
  assert.equal(status.name, 'Good');
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 3, requestedLifetimeCount: 30, publishingEnabled: true,
  });
  const item = await subscription.monitor({ nodeId: `ns=${ns};s=Test.Counter`, attributeId: AttributeIds.Value },
    { samplingInterval: 50, queueSize: 1 }, opcua.TimestampsToReturn.Both);
  let changes = 0;
  item.on('changed', () => { ++changes; });
  await eventually(() => changes >= 3, 'data changes of the counter');
  await subscription.terminate();
  for (const cleanup of scope.cleanups) await cleanup();
  // tshark hands packets to its file in blocks: stop once the file holds the
  // end of the connection, both FINs, or the last packets would be lost.
  await eventually(() => countPackets(file, 'tcp.flags.fin == 1') >= 2, 'the end of the connection in the capture',
    30000);
  await capture.stop();

  assert.equal(dissect(file, server.port, ['-Y', '_ws.malformed']), '', 'malformed packets');
  const info = dissect(file, server.port, ['-Y', 'opcua', '-T', 'fields', '-e', '_ws.col.Info']);
  for (const name of ['Hello', 'Acknowledge', 'OpenSecureChannelRequest', 'OpenSecureChannelResponse',
    'CreateSessionRequest', 'CreateSessionResponse', 'ActivateSessionRequest', 'ActivateSessionResponse',
    'BrowseRequest', 'BrowseResponse', 'ReadRequest', 'ReadResponse', 'WriteRequest', 'WriteResponse',
    'CreateSubscriptionRequest', 'CreateSubscriptionResponse', 'CreateMonitoredItemsResponse', 'PublishRequest',
    'PublishResponse', 'DeleteSubscriptionsResponse', 'CloseSessionRequest', 'CloseSessionResponse']) {
    assert.match(info, new RegExp(`\\b${name}\\b`), `no ${name} in the dissection`);
  }
  // Publish requests still queued when the last subscription goes end in
  // service faults (BadNoSubscription); none may come before.
  const beforeDelete = info.slice(0, info.indexOf('DeleteSubscriptionsResponse'));
  assert.doesNotMatch(beforeDelete, /ServiceFault/, 'a service fault before the subscription was deleted');
});
