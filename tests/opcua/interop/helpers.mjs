// What the interoperability tests share: node-opcua-client loaded from the
// build tree, our test server as a child process, clients and sessions that
// close themselves when a test ends, and waiting for a condition.
//
// The environment (set by tests/opcua/interop.cmake): OPCUA_TEST_SERVER, the
// opcua_test_server program; OPCUA_INTEROP_DIR, the folder where npm ci
// installed node-opcua-client.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the interoperability tests through ctest`);
  return value;
}

const serverProgram = required('OPCUA_TEST_SERVER');
const requireFromBuild = createRequire(path.join(required('OPCUA_INTEROP_DIR'), 'package.json'));
export const opcua = requireFromBuild('node-opcua-client');
const { OPCUACertificateManager } = requireFromBuild('node-opcua-certificate-manager');

// The namespace of the test address space.
export const kTestNamespace = 'urn:lumbra:test';
export const kUser = 'operator';
export const kPassword = 'weigh-1-kg';

// A folder that is removed when the process ends.
export function temporaryFolder() {
  const folder = mkdtempSync(path.join(tmpdir(), 'lumbra-interop-'));
  process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// The client's own certificate store, one per test process, so that tests
// running side by side never share (or race to create) the user's default one.
let certificateManager;
function clientCertificateManager() {
  certificateManager ??= new OPCUACertificateManager({
    rootFolder: path.join(temporaryFolder(), 'pki'),
    automaticallyAcceptUnknownCertificate: true,
  });
  return certificateManager;
}

// A user file with kUser and kPassword, hashed by the server program itself.
export function writeUserFile(folder) {
  const result = spawnSync(serverProgram, ['--hash', kPassword], { encoding: 'utf8' });
  const match = /^hash (\S+)$/m.exec(result.stdout);
  if (result.status !== 0 || !match) throw new Error(`--hash failed: ${result.stderr}`);
  const file = path.join(folder, 'users');
  writeFileSync(file, `# test users\n${kUser}:${match[1]}\n`);
  return file;
}

// Starts opcua_test_server with `args` (any free port unless they give
// --port) and resolves when it listens. The
// returned object has the port, url(host), the server's standard error so
// far (stderr()), and stop(), which sends SIGTERM and resolves with the
// exit code and signal, or rejects when the program did not exit with 0.
export async function startServer(args = []) {
  const child = spawn(serverProgram, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let errorText = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { errorText += text; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const match = /^port (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
      else reject(new Error(`unexpected first line: ${line}`));
    });
    exited.then(({ code, signal }) =>
      reject(new Error(`opcua_test_server ended (${code ?? signal}) before it listened: ${errorText}`)));
  });
  return {
    port,
    url: (host = '127.0.0.1') => `opc.tcp://${host}:${port}`,
    stderr: () => errorText,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      // A crash, a sanitizer's report or a leak shows in the exit status.
      if (result.code !== 0) {
        throw new Error(`opcua_test_server ended with ${result.code ?? result.signal}: ${errorText.slice(-4000)}`);
      }
      return result;
    },
  };
}

// A client for the channel without security. Connection attempts are not
// retried, so that a refused connection fails the test at once.
export function createClient(options = {}) {
  return opcua.OPCUAClient.create({
    applicationName: 'LumbraInteropTest',
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager: clientCertificateManager(),
    ...options,
  });
}

// Connects a new client to `server` and opens a session (anonymous unless
// `identity` is given); both are closed when test `t` ends.
export async function openSession(t, server, { identity, clientOptions, host } = {}) {
  const client = createClient(clientOptions);
  await client.connect(server.url(host));
  let session;
  t.after(async () => {
    await session?.close().catch(() => {});
    await client.disconnect();
  });
  session = await client.createSession(identity);
  return { client, session };
}

// What the tests of one file share, as a context with after() like a
// test's: the cleanups run, the last added first, when the file's tests end.
// `afterHook` is node:test's after.
export function fileScope(afterHook) {
  const cleanups = [];
  afterHook(async () => {
    while (cleanups.length > 0) await cleanups.pop()();
  });
  return { after: (fn) => cleanups.push(fn) };
}

// Resolves when `condition()` holds, checking every 20 ms; rejects with
// `what` after `timeoutMs`.
export async function eventually(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Sends `request` (a request structure of the client library) on the
// client's channel as it is, and resolves with the response: for what the
// session's own methods do not let a test set (timestamps, a stale token).
export function transaction(client, request) {
  return new Promise((resolve, reject) =>
    client.performMessageTransaction(request, (error, response) => (error ? reject(error) : resolve(response))));
}

// The index of `uri` in the server's NamespaceArray.
export async function namespaceIndex(session, uri = kTestNamespace) {
  const dataValue = await session.read({ nodeId: 'i=2255', attributeId: opcua.AttributeIds.Value });
  const index = dataValue.value.value.indexOf(uri);
  if (index < 0) throw new Error(`${uri} is not in the NamespaceArray`);
  return index;
}
