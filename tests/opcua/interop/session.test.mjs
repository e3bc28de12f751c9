// Discovery, sessions and the Server object, as node-opcua-client sees our
// server: endpoints, anonymous and user name logins, ServerStatus, the
// NamespaceArray and OperationLimits, parallel clients, closing, moving and
// reconnecting, the session limit and timeout, a secure channel renewed while
// requests flow, and the program's stop on SIGTERM.
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import { test } from 'node:test';

import {
  createClient, eventually, kPassword, kTestNamespace, kUser, namespaceIndex, opcua, openSession, startServer,
  temporaryFolder, transaction, writeUserFile,
} from './helpers.mjs';

const { AttributeIds, UserTokenType } = opcua;
const kNoSecurity = 'http://opcfoundation.org/UA/SecurityPolicy#None';

async function serverWith(t, args) {
  const server = await startServer(args);
  t.after(() => server.stop());
  return server;
}

function userIdentity(password, userName = kUser) {
  return { type: UserTokenType.UserName, userName, password };
}

async function readValue(session, nodeId) {
  const dataValue = await session.read({ nodeId, attributeId: AttributeIds.Value });
  assert.equal(dataValue.statusCode.name, 'Good', `read ${nodeId}: ${dataValue.statusCode}`);
  return dataValue.value.value;
}

test('GetEndpoints echoes the host the client used and names the server and its token policies', async (t) => {
  const server = await serverWith(t, ['--users', writeUserFile(temporaryFolder()), '--allow-password-without-encryption']);
  for (const host of ['127.0.0.1', 'localhost']) {
    const client = createClient();
    await client.connect(server.url(host));
    t.after(() => client.disconnect());
    const endpoints = await client.getEndpoints();
    assert.ok(endpoints.length >= 1, `${host}: no endpoint`);
    for (const endpoint of endpoints) {
      assert.equal(endpoint.endpointUrl, server.url(host));
      assert.equal(endpoint.securityPolicyUri, kNoSecurity);
      assert.equal(endpoint.securityMode, opcua.MessageSecurityMode.None);
      assert.equal(endpoint.server.applicationUri, `urn:${hostname()}:lumbra`);
      assert.equal(endpoint.server.applicationType, opcua.ApplicationType.Server);
      assert.ok(endpoint.transportProfileUri.endsWith('uatcp-uasc-uabinary'), endpoint.transportProfileUri);
      const tokenTypes = endpoint.userIdentityTokens.map((policy) => policy.tokenType);
      assert.deepEqual(tokenTypes.sort(), [UserTokenType.Anonymous, UserTokenType.UserName].sort());
      const policyIds = endpoint.userIdentityTokens.map((policy) => policy.policyId);
      assert.equal(new Set(policyIds).size, policyIds.length, `policy ids not unique: ${policyIds}`);
    }
  }
});

test('without a user file the endpoints offer only anonymous logins', async (t) => {
  const server = await serverWith(t, []);
  const client = createClient();
  await client.connect(server.url());
  t.after(() => client.disconnect());
  for (const endpoint of await client.getEndpoints()) {
    assert.deepEqual(endpoint.userIdentityTokens.map((policy) => policy.tokenType), [UserTokenType.Anonymous]);
  }
});

test('logins: anonymous and the right password open a session, a wrong one is BadUserAccessDenied', async (t) => {
  const server = await serverWith(t, ['--users', writeUserFile(temporaryFolder()), '--allow-password-without-encryption']);
  const cases = [
    { name: 'anonymous', identity: undefined, error: null },
    { name: 'right password', identity: userIdentity(kPassword), error: null },
    { name: 'wrong password', identity: userIdentity(`${kPassword}x`), error: /BadUserAccessDenied/ },
    { name: 'unknown user', identity: userIdentity(kPassword, 'nobody'), error: /BadUserAccessDenied/ },
    { name: 'empty password', identity: userIdentity(''), error: /BadUserAccessDenied/ },
  ];
  for (const { name, identity, error } of cases) {
    await t.test(name, async (t) => {
      const client = createClient();
      await client.connect(server.url());
      t.after(() => client.disconnect());
      if (error) {
        await assert.rejects(client.createSession(identity), error);
        return;
      }
      const session = await client.createSession(identity);
      t.after(() => session.close());
      assert.equal(await readValue(session, 'i=2259'), opcua.ServerState.Running);
    });
  }
  assert.doesNotMatch(server.stderr(), new RegExp(kPassword), 'a password reached the log');
});

// A token policy promises that the server takes the token as it describes:
// a server that refuses passwords on this channel must not offer a UserName
// policy without encryption (a client that trusts the endpoint sends one and
// is refused).
test('a server that refuses passwords without encryption offers no UserName policy without encryption', async (t) => {
  const server = await serverWith(t, ['--users', writeUserFile(temporaryFolder())]);
  const client = createClient();
  await client.connect(server.url());
  t.after(() => client.disconnect());
  for (const endpoint of await client.getEndpoints()) {
    const plainPasswords = endpoint.userIdentityTokens.filter((policy) => policy.tokenType === UserTokenType.UserName
      && [kNoSecurity, ''].includes(policy.securityPolicyUri || '') && endpoint.securityPolicyUri === kNoSecurity);
    assert.deepEqual(plainPasswords, []);
  }
});

test('a password on a channel without encryption is refused unless the server allows it', async (t) => {
  const server = await serverWith(t, ['--users', writeUserFile(temporaryFolder())]);
  const { client, session } = await openSession(t, server);
  // The endpoint offers no such token, so the client would not send it: the
  // ActivateSession goes out by hand, as a client that ignores the policies
  // would send it.
  const activate = new opcua.ActivateSessionRequest({
    requestHeader: { authenticationToken: session.authenticationToken },
    userIdentityToken: new opcua.UserNameIdentityToken({
      policyId: 'username', userName: kUser, password: Buffer.from(kPassword), encryptionAlgorithm: '',
    }),
  });
  await assert.rejects(transaction(client, activate), /BadIdentityToken(Rejected|Invalid)|BadUserAccessDenied/);
  assert.doesNotMatch(server.stderr(), new RegExp(kPassword), 'a password reached the log');
  // The refusal leaves the session as it was: anonymous and usable.
  assert.equal(await readValue(session, 'i=2259'), opcua.ServerState.Running);
});

test('ServerStatus, NamespaceArray, ServerArray and OperationLimits read as the server configured them', async (t) => {
  const server = await serverWith(t, []);
  const { session } = await openSession(t, server);
  const before = Date.now();
  const status = await readValue(session, 'i=2256');  // Server.ServerStatus, a structure
  assert.equal(status.state, opcua.ServerState.Running);
  assert.equal(status.buildInfo.productName, 'Lumbra');
  assert.equal(status.buildInfo.manufacturerName, 'Lumbra');
  assert.equal(status.buildInfo.productUri, 'urn:lumbra');
  assert.ok(status.startTime.getTime() <= status.currentTime.getTime(), 'StartTime after CurrentTime');
  assert.ok(Math.abs(status.currentTime.getTime() - before) < 60000, `CurrentTime ${status.currentTime.toISOString()}`);
  assert.equal(await readValue(session, 'i=2259'), opcua.ServerState.Running);  // ServerStatus.State
  assert.equal(await readValue(session, 'i=2261'), 'Lumbra');  // BuildInfo.ProductName

  const namespaces = await readValue(session, 'i=2255');
  assert.equal(namespaces[0], 'http://opcfoundation.org/UA/');
  assert.equal(namespaces[1], `urn:${hostname()}:lumbra`);
  assert.ok(namespaces.includes(kTestNamespace), `NamespaceArray ${namespaces}`);
  assert.deepEqual(await readValue(session, 'i=2254'), [`urn:${hostname()}:lumbra`]);  // ServerArray

  // ServerCapabilities.OperationLimits: the defaults of ServerLimits.
  const limits = [
    ['MaxNodesPerRead', 'i=11705', 10000],
    ['MaxNodesPerWrite', 'i=11707', 10000],
    ['MaxNodesPerBrowse', 'i=11710', 10000],
    ['MaxNodesPerRegisterNodes', 'i=11711', 10000],
    ['MaxNodesPerTranslateBrowsePathsToNodeIds', 'i=11712', 10000],
    ['MaxMonitoredItemsPerCall', 'i=11714', 100000],
  ];
  const children = await session.browse('i=11704');
  assert.equal(children.statusCode.name, 'Good');
  const names = children.references.map((reference) => reference.browseName.name);
  for (const [name, nodeId, expected] of limits) {
    assert.ok(names.includes(name), `OperationLimits has no ${name}: ${names}`);
    assert.equal(await readValue(session, nodeId), expected, name);
  }
});

test('two clients work in parallel, each with its own session', async (t) => {
  const server = await serverWith(t, ['--users', writeUserFile(temporaryFolder()), '--allow-password-without-encryption']);
  const first = await openSession(t, server);
  const second = await openSession(t, server, { identity: userIdentity(kPassword), host: 'localhost' });
  assert.notEqual(first.session.sessionId.toString(), second.session.sessionId.toString());
  const index = await namespaceIndex(first.session);
  // Reads of both sessions interleave on the wire; each answer is its own.
  const reads = [];
  for (let i = 0; i < 20; ++i) {
    reads.push(readValue(first.session, `ns=${index};s=Test.ReadOnly`).then((value) => assert.equal(value, 42)));
    reads.push(readValue(second.session, `ns=${index};s=Test.String`).then((value) => assert.equal(value, 'text')));
  }
  await Promise.all(reads);
});

test('a closed session is gone; the client opens another and reconnects', async (t) => {
  const server = await serverWith(t, []);
  const client = createClient();
  await client.connect(server.url());
  const session = await client.createSession();
  await readValue(session, 'i=2259');
  await session.close();
  // The old session's token is no longer valid on the server.
  const stale = new opcua.ReadRequest({
    requestHeader: { authenticationToken: session.authenticationToken },
    nodesToRead: [{ nodeId: 'i=2259', attributeId: AttributeIds.Value }],
  });
  await assert.rejects(transaction(client, stale), /BadSessionIdInvalid|BadSessionClosed/);
  const again = await client.createSession();
  assert.equal(await readValue(again, 'i=2259'), opcua.ServerState.Running);
  await again.close();
  await client.disconnect();

  const { session: fresh } = await openSession(t, server);
  assert.equal(await readValue(fresh, 'i=2259'), opcua.ServerState.Running);
});

test('a session moves to another channel with ActivateSession and outlives its first client', async (t) => {
  const server = await serverWith(t, []);
  const first = createClient();
  await first.connect(server.url());
  const session = await first.createSession();
  const second = createClient();
  await second.connect(server.url());
  t.after(() => second.disconnect());
  await second.reactivateSession(session);
  t.after(() => session.close().catch(() => {}));
  await first.disconnect();
  assert.equal(await readValue(session, 'i=2261'), 'Lumbra');
});

test('the requested session timeout is revised into the server\'s range', async (t) => {
  const server = await serverWith(t, []);
  // ServerLimits: 10 s to 1 h.
  for (const [requested, revised] of [[1000, 10000], [12345, 12345], [1e9, 3600000]]) {
    const { session } = await openSession(t, server, { clientOptions: { requestedSessionTimeout: requested } });
    assert.equal(session.timeout, revised, `requested ${requested}`);
  }
});

test('sessions beyond the limit are refused with BadTooManySessions until one closes', async (t) => {
  const server = await serverWith(t, ['--max-sessions', '2']);
  const client = createClient();
  await client.connect(server.url());
  t.after(() => client.disconnect());
  const first = await client.createSession();
  const second = await client.createSession();
  t.after(() => second.close());
  await assert.rejects(client.createSession(), /BadTooManySessions/);
  await first.close();
  const third = await client.createSession();
  t.after(() => third.close());
  assert.equal(await readValue(third, 'i=2259'), opcua.ServerState.Running);
});

test('an idle session ends when its timeout has passed without a request', async (t) => {
  const server = await serverWith(t, ['--min-session-timeout', '300']);
  const { client, session } = await openSession(t, server, { clientOptions: { requestedSessionTimeout: 300 } });
  assert.equal(session.timeout, 300);
  const read = new opcua.ReadRequest({
    requestHeader: { authenticationToken: session.authenticationToken },
    nodesToRead: [{ nodeId: 'i=2259', attributeId: AttributeIds.Value }],
  });
  // Each idle period is longer than the last; a read that still finds the
  // session starts its timeout again.
  let outcome = 'Good';
  for (let idleMs = 600; idleMs <= 19200 && outcome === 'Good'; idleMs *= 2) {
    await new Promise((resolve) => setTimeout(resolve, idleMs));
    outcome = await transaction(client, read).then(() => 'Good', (error) => error.message);
  }
  assert.match(outcome, /BadSessionIdInvalid/);
});

test('the secure channel is renewed with a short token lifetime while reads go on', async (t) => {
  const server = await serverWith(t, ['--min-token-lifetime', '500']);
  const { client, session } = await openSession(t, server, { clientOptions: { defaultSecureTokenLifetime: 2000 } });
  let renewals = 0;
  client.on('security_token_renewed', () => { ++renewals; });
  let reads = 0;
  await eventually(async () => {
    assert.equal(await readValue(session, 'i=2259'), opcua.ServerState.Running);
    ++reads;
    return renewals >= 3;
  }, 'three token renewals', 30000);
  assert.ok(reads > 3);
  assert.equal(await readValue(session, 'i=2261'), 'Lumbra');
});

test('SIGTERM stops the server with exit code 0 while a session is open', async (t) => {
  const server = await startServer([]);
  const { session } = await openSession(t, server);
  await readValue(session, 'i=2259');
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});
