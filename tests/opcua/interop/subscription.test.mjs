// Subscriptions as node-opcua-client runs them against our server: data
// changes of the counter and of a written variable, keep-alives of a
// subscription with nothing to report, deleting monitored items and
// subscriptions, and the errors of monitoring what cannot be monitored.
import assert from 'node:assert/strict';
import { before, after, test } from 'node:test';

import {
  createClient, eventually, fileScope, namespaceIndex, opcua, openSession, startServer,
} from './helpers.mjs';

const { AttributeIds, DataType, TimestampsToReturn, Variant } = opcua;

let server;
let session;
let ns;
const scope = fileScope(after);

const kShortLimits = ['--min-publishing-interval', '20', '--min-sampling-interval', '20'];

before(async () => {
  server = await startServer(kShortLimits);
  scope.after(() => server.stop());
  ({ session } = await openSession(scope, server));
  ns = await namespaceIndex(session);
});

const testNode = (name) => `ns=${ns};s=Test.${name}`;

// A started subscription, terminated when test `t` ends, that counts its
// keep-alives.
async function subscribe(t, options = {}) {
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 100,
    requestedLifetimeCount: 60,
    requestedMaxKeepAliveCount: 3,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
    ...options,
  });
  subscription.keepAlives = 0;
  subscription.on('keepalive', () => { ++subscription.keepAlives; });
  t.after(() => subscription.terminate().catch(() => {}));
  return subscription;
}

// A monitored item of the Value of `nodeId` that records every value it gets.
async function monitorValue(subscription, nodeId, samplingInterval = 50) {
  const item = await subscription.monitor(
    { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval, discardOldest: true, queueSize: 10 },
    TimestampsToReturn.Both);
  item.values = [];
  item.on('changed', (dataValue) => item.values.push(dataValue));
  return item;
}

test('the revised subscription parameters honour what was asked within the limits', async (t) => {
  const subscription = await subscribe(t, { requestedPublishingInterval: 250, requestedMaxKeepAliveCount: 5 });
  assert.ok(subscription.subscriptionId > 0);
  assert.equal(subscription.publishingInterval, 250);
  assert.equal(subscription.maxKeepAliveCount, 5);
  // The lifetime covers at least three keep-alive periods.
  assert.ok(subscription.lifetimeCount >= 3 * subscription.maxKeepAliveCount, `${subscription.lifetimeCount}`);
});

test('the counter sends data changes, each one more, with source and server timestamps', async (t) => {
  const subscription = await subscribe(t);
  const item = await monitorValue(subscription, testNode('Counter'));
  assert.equal(item.statusCode.name, 'Good');
  await eventually(() => item.values.length >= 5, 'five data changes of the counter');
  const values = item.values.map((dataValue) => dataValue.value.value);
  for (let i = 1; i < values.length; ++i) assert.ok(values[i] > values[i - 1], `not rising: ${values}`);
  for (const dataValue of item.values) {
    assert.equal(dataValue.statusCode.name, 'Good');
    assert.equal(dataValue.value.dataType, DataType.UInt32);
    assert.ok(dataValue.sourceTimestamp instanceof Date && dataValue.serverTimestamp instanceof Date);
  }
});

test('an unchanging variable gets its first value, then keep-alives; a write shows as a data change', async (t) => {
  const subscription = await subscribe(t);
  const readOnly = await monitorValue(subscription, testNode('ReadOnly'));
  const int16 = await monitorValue(subscription, testNode('Int16'));
  await eventually(() => readOnly.values.length === 1 && int16.values.length === 1, 'the first values');
  assert.equal(readOnly.values[0].value.value, 42);
  await eventually(() => subscription.keepAlives >= 2, 'two keep-alives');
  assert.equal(readOnly.values.length, 1, 'an unchanged value was sent again');
  assert.equal(int16.values.length, 1, 'an unchanged value was sent again');

  const status = await session.write({
    nodeId: testNode('Int16'), attributeId: AttributeIds.Value,
    value: { value: new Variant({ dataType: DataType.Int16, value: 1234 }) },
  });
  assert.equal(status.name, 'Good');
  await eventually(() => int16.values.length === 2, 'the written value');
  assert.equal(int16.values[1].value.value, 1234);
  assert.equal(readOnly.values.length, 1);
});

test('a deleted monitored item sends nothing more; the subscription then only keeps alive', async (t) => {
  const subscription = await subscribe(t);
  const counter = await monitorValue(subscription, testNode('Counter'));
  await eventually(() => counter.values.length >= 2, 'data changes of the counter');
  await counter.terminate();
  const after = counter.values.length;
  const keepAlives = subscription.keepAlives;
  await eventually(() => subscription.keepAlives >= keepAlives + 2, 'keep-alives after the deletion');
  // One notification may have been on its way when the item was deleted.
  assert.ok(counter.values.length <= after + 1, `${counter.values.length - after} values after the deletion`);
});

test('monitoring what cannot be monitored gives a status per item', async (t) => {
  const subscription = await subscribe(t);
  const cases = [
    ['unknown node', { nodeId: `ns=${ns};s=Test.Missing`, attributeId: AttributeIds.Value }, 'BadNodeIdUnknown'],
    ['Value of a folder', { nodeId: `ns=${ns};s=Test`, attributeId: AttributeIds.Value }, 'BadAttributeIdInvalid'],
  ];
  for (const [name, itemToMonitor, expected] of cases) {
    const item = await subscription.monitor(itemToMonitor, { samplingInterval: 50, queueSize: 1 },
      TimestampsToReturn.Both).catch((error) => ({ error }));
    const status = item.error ? item.error.message : item.statusCode.name;
    assert.match(status, new RegExp(expected), name);
  }
});

test('a deleted subscription is gone; the session keeps working', async (t) => {
  const subscription = await subscribe(t);
  const id = subscription.subscriptionId;
  await subscription.terminate();
  const response = await new Promise((resolve, reject) =>
    session.deleteSubscriptions({ subscriptionIds: [id] }, (error, result) => (error ? reject(error) : resolve(result))));
  assert.deepEqual(response.results.map((status) => status.name), ['BadSubscriptionIdInvalid']);
  const value = await session.read({ nodeId: testNode('ReadOnly'), attributeId: AttributeIds.Value });
  assert.equal(value.value.value, 42);
});

test('monitoring and publishing switched off and on, items and the subscription modified', async (t) => {
  const subscription = await subscribe(t);
  const counter = await monitorValue(subscription, testNode('Counter'));
  await eventually(() => counter.values.length >= 2, 'data changes of the counter');

  // Disabled: no data changes, only keep-alives; reporting again: changes again.
  await counter.setMonitoringMode(opcua.MonitoringMode.Disabled);
  let seen = counter.values.length;
  let keepAlives = subscription.keepAlives;
  await eventually(() => subscription.keepAlives >= keepAlives + 2, 'keep-alives while the item is disabled');
  assert.ok(counter.values.length <= seen + 1, `${counter.values.length - seen} values while disabled`);
  await counter.setMonitoringMode(opcua.MonitoringMode.Reporting);
  seen = counter.values.length;
  await eventually(() => counter.values.length >= seen + 2, 'data changes after reporting again');

  const modified = await counter.modify({ samplingInterval: 200, queueSize: 5, discardOldest: true });
  assert.equal(modified.statusCode.name, 'Good');
  assert.equal(modified.revisedSamplingInterval, 200);
  assert.equal(modified.revisedQueueSize, 5);

  // Publishing off: the subscription only keeps alive, though the counter
  // keeps changing; on again: its changes arrive.
  await subscription.setPublishingMode(false);
  seen = counter.values.length;
  keepAlives = subscription.keepAlives;
  await eventually(() => subscription.keepAlives >= keepAlives + 2, 'keep-alives while publishing is off');
  assert.ok(counter.values.length <= seen + 1, `${counter.values.length - seen} values while publishing was off`);
  await subscription.setPublishingMode(true);
  seen = counter.values.length;
  await eventually(() => counter.values.length >= seen + 1, 'data changes after publishing again');

  const revised = await subscription.modify({
    requestedPublishingInterval: 300, requestedLifetimeCount: 40, requestedMaxKeepAliveCount: 4,
    maxNotificationsPerPublish: 0, priority: 2,
  });
  assert.deepEqual([revised.revisedPublishingInterval, revised.revisedLifetimeCount, revised.revisedMaxKeepAliveCount],
    [300, 40, 4]);
});

test('a subscription follows its session to another channel', async (t) => {
  const first = createClient();
  await first.connect(server.url());
  const moved = await first.createSession();
  const subscription = await moved.createSubscription2({
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 3, requestedLifetimeCount: 60, publishingEnabled: true,
  });
  const counter = await subscription.monitor({ nodeId: testNode('Counter'), attributeId: AttributeIds.Value },
    { samplingInterval: 50, queueSize: 1 }, TimestampsToReturn.Both);
  let changes = 0;
  counter.on('changed', () => { ++changes; });
  await eventually(() => changes >= 2, 'data changes before the move');
  const second = createClient();
  await second.connect(server.url());
  t.after(() => second.disconnect());
  await second.reactivateSession(moved);
  t.after(() => moved.close().catch(() => {}));
  await first.disconnect();
  const before = changes;
  await eventually(() => changes >= before + 3, 'data changes on the new channel');
});

test('after a server restart the client reconnects, opens a new session and gets its data changes again', async (t) => {
  const restarting = await startServer(kShortLimits);
  const port = String(restarting.port);
  let current = restarting;
  t.after(() => current.stop());
  const client = createClient({ connectionStrategy: { maxRetry: 100, initialDelay: 100, maxDelay: 300 } });
  await client.connect(restarting.url());
  t.after(() => client.disconnect());
  const restored = await client.createSession();
  let sessionRestored = false;
  restored.on('session_restored', () => { sessionRestored = true; });
  const subscription = await restored.createSubscription2({
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 3, requestedLifetimeCount: 60, publishingEnabled: true,
  });
  const counter = await subscription.monitor({ nodeId: testNode('Counter'), attributeId: AttributeIds.Value },
    { samplingInterval: 50, queueSize: 1 }, TimestampsToReturn.Both);
  let changes = 0;
  counter.on('changed', () => { ++changes; });
  await eventually(() => changes >= 2, 'data changes before the restart');

  assert.deepEqual(await restarting.stop(), { code: 0, signal: null });
  current = await startServer([...kShortLimits, '--port', port]);
  const before = changes;
  await eventually(() => sessionRestored && changes >= before + 3, 'a new session and data changes after the restart',
    30000);
  const state = await restored.read({ nodeId: 'i=2259', attributeId: AttributeIds.Value });
  assert.equal(state.value.value, opcua.ServerState.Running);
});
