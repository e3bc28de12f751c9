// Browsing, reading and writing as node-opcua-client does them against our
// server: the Objects and Server folders, the reference and data type
// hierarchies, continuation points, paths, and every built-in type of the
// test address space read, written and read back, with the errors a client
// must see.
import assert from 'node:assert/strict';
import { before, after, test } from 'node:test';

import { fileScope, namespaceIndex, opcua, openSession, startServer, transaction } from './helpers.mjs';

const { AttributeIds, DataType, StatusCodes, Variant, VariantArrayType } = opcua;

let server;
let client;
let session;
let ns;  // the test namespace's index
const scope = fileScope(after);

before(async () => {
  server = await startServer([]);
  scope.after(() => server.stop());
  ({ client, session } = await openSession(scope, server));
  ns = await namespaceIndex(session);
});

const testNode = (name) => `ns=${ns};s=Test.${name}`;

function browseDescription(nodeId, overrides = {}) {
  return {
    nodeId,
    browseDirection: opcua.BrowseDirection.Forward,
    referenceTypeId: 'i=33',  // HierarchicalReferences
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 0x3f,
    ...overrides,
  };
}

// The targets of a browse as { "ns:name": reference }, checked Good.
async function browseTargets(description) {
  const result = await session.browse(description);
  assert.equal(result.statusCode.name, 'Good', `browse ${description.nodeId}: ${result.statusCode}`);
  return new Map(result.references.map((r) => [`${r.browseName.namespaceIndex}:${r.browseName.name}`, r]));
}

test('Objects organizes the Server object and the test folder; the Server has its mandatory children', async () => {
  const objects = await browseTargets(browseDescription('i=85'));
  const serverRef = objects.get('0:Server');
  assert.ok(serverRef, `Objects: ${[...objects.keys()]}`);
  assert.equal(serverRef.nodeId.toString(), 'ns=0;i=2253');
  assert.equal(serverRef.nodeClass, opcua.NodeClass.Object);
  assert.equal(serverRef.typeDefinition.toString(), 'ns=0;i=2004');  // ServerType
  assert.equal(serverRef.referenceTypeId.toString(), 'ns=0;i=35');  // Organizes
  assert.ok(serverRef.isForward);
  const testFolder = objects.get(`${ns}:Test`);
  assert.ok(testFolder, `Objects: ${[...objects.keys()]}`);
  assert.equal(testFolder.nodeId.toString(), `ns=${ns};s=Test`);
  assert.equal(testFolder.typeDefinition.toString(), 'ns=0;i=61');  // FolderType

  const children = await browseTargets(browseDescription('i=2253'));
  for (const name of ['ServerArray', 'NamespaceArray', 'ServerStatus', 'ServiceLevel', 'ServerCapabilities']) {
    assert.ok(children.has(`0:${name}`), `Server has no ${name}: ${[...children.keys()]}`);
  }
  // Inverse: the Server object's parent is Objects.
  const parents = await browseTargets(browseDescription('i=2253', { browseDirection: opcua.BrowseDirection.Inverse }));
  assert.equal(parents.get('0:Objects')?.nodeId.toString(), 'ns=0;i=85');
});

test('the test folders hold the test variables with their type definition', async () => {
  const scalars = await browseTargets(browseDescription(`ns=${ns};s=Test.Scalars`));
  assert.equal(scalars.size, 21);
  const int32 = scalars.get(`${ns}:Int32`);
  assert.equal(int32.nodeId.toString(), testNode('Int32'));
  assert.equal(int32.nodeClass, opcua.NodeClass.Variable);
  assert.equal(int32.typeDefinition.toString(), 'ns=0;i=63');  // BaseDataVariableType
  const arrays = await browseTargets(browseDescription(`ns=${ns};s=Test.Arrays`));
  assert.deepEqual([...arrays.keys()].sort(), [`${ns}:DoubleMatrix`, `${ns}:Int32Array`, `${ns}:StringArray`]);
});

test('the reference type hierarchy: References, HierarchicalReferences and their subtypes', async () => {
  const subtypes = async (nodeId) =>
    [...(await browseTargets(browseDescription(nodeId, { referenceTypeId: 'i=45', includeSubtypes: false }))).values()]
      .map((r) => r.nodeId.toString()).sort();
  const cases = [
    ['References', 'i=31', ['ns=0;i=32', 'ns=0;i=33']],
    ['HierarchicalReferences', 'i=33', ['ns=0;i=34', 'ns=0;i=35', 'ns=0;i=36']],
    ['HasChild', 'i=34', ['ns=0;i=44', 'ns=0;i=45']],
    ['Aggregates', 'i=44', ['ns=0;i=46', 'ns=0;i=47']],
  ];
  for (const [name, nodeId, expected] of cases) {
    const found = await subtypes(nodeId);
    for (const id of expected) assert.ok(found.includes(id), `${name} has no subtype ${id}: ${found}`);
  }
  // Subtype filtering: Objects has only Organizes children, so HierarchicalReferences
  // finds them with subtypes and nothing without.
  const withSubtypes = await browseTargets(browseDescription('i=85'));
  const withoutSubtypes = await browseTargets(browseDescription('i=85', { includeSubtypes: false }));
  assert.ok(withSubtypes.size >= 2);
  assert.equal(withoutSubtypes.size, 0);
  // InverseName and Symmetric of a reference type, attributes only those nodes have.
  const organizes = await session.read([
    { nodeId: 'i=35', attributeId: AttributeIds.InverseName },
    { nodeId: 'i=35', attributeId: AttributeIds.Symmetric },
    { nodeId: 'i=35', attributeId: AttributeIds.IsAbstract },
  ]);
  assert.equal(organizes[0].value.value.text, 'OrganizedBy');
  assert.equal(organizes[1].value.value, false);
  assert.equal(organizes[2].value.value, false);
});

test('BaseDataType has the built-in types as subtypes, Number its numeric ones', async () => {
  const names = async (nodeId) =>
    [...(await browseTargets(browseDescription(nodeId, { referenceTypeId: 'i=45' }))).keys()];
  const base = await names('i=24');
  for (const name of ['Boolean', 'Number', 'String', 'DateTime', 'Guid', 'ByteString', 'XmlElement', 'NodeId',
    'ExpandedNodeId', 'StatusCode', 'QualifiedName', 'LocalizedText', 'Structure', 'DataValue', 'DiagnosticInfo',
    'Enumeration']) {
    assert.ok(base.includes(`0:${name}`), `BaseDataType has no subtype ${name}: ${base}`);
  }
  const number = await names('i=26');
  for (const name of ['Integer', 'UInteger', 'Float', 'Double', 'Decimal']) {
    assert.ok(number.includes(`0:${name}`), `Number has no subtype ${name}: ${number}`);
  }
  const isAbstract = await session.read({ nodeId: 'i=26', attributeId: AttributeIds.IsAbstract });
  assert.equal(isAbstract.value.value, true);
});

test('a browse cut by the requested maximum continues with BrowseNext to the same references', async (t) => {
  const description = browseDescription('i=24', { referenceTypeId: 'i=45' });
  const whole = await browseTargets(description);
  assert.ok(whole.size > 5);
  session.requestedMaxReferencesPerNode = 4;
  t.after(() => { session.requestedMaxReferencesPerNode = 0; });
  let result = await session.browse(description);
  const pieces = [...result.references];
  assert.equal(result.references.length, 4);
  while (result.continuationPoint && result.continuationPoint.length > 0) {
    [result] = await session.browseNext([result.continuationPoint], false);
    assert.equal(result.statusCode.name, 'Good', `BrowseNext: ${result.statusCode}`);
    assert.ok(result.references.length <= 4);
    pieces.push(...result.references);
  }
  assert.deepEqual(pieces.map((r) => r.nodeId.toString()).sort(),
    [...whole.values()].map((r) => r.nodeId.toString()).sort());

  // A continuation point released by the client is gone.
  result = await session.browse(description);
  assert.ok(result.continuationPoint?.length > 0);
  await session.browseNext([result.continuationPoint], true);
  const [released] = await session.browseNext([result.continuationPoint], false);
  assert.equal(released.statusCode.name, 'BadContinuationPointInvalid');
});

test('TranslateBrowsePathsToNodeIds finds a node by browse names from Objects', async () => {
  const [found, missing] = await session.translateBrowsePath([
    opcua.makeBrowsePath('i=85', '/Server.ServerStatus.BuildInfo.ProductName'),
    opcua.makeBrowsePath('i=85', '/Server.NoSuchChild'),
  ]);
  assert.equal(found.statusCode.name, 'Good');
  assert.equal(found.targets[0].targetId.toString(), 'ns=0;i=2261');
  assert.equal(missing.statusCode.name, 'BadNoMatch');
});

// Each scalar variable: its initial value, a new one of its type, and how
// the client's Variant holds them.
function scalarCases(ns) {
  const guid = '12345678-9ABC-DEF0-0102-030405060708';
  return [
    ['Boolean', DataType.Boolean, true, false],
    ['SByte', DataType.SByte, -8, 127],
    ['Byte', DataType.Byte, 200, 0],
    ['Int16', DataType.Int16, -1600, -32768],
    ['UInt16', DataType.UInt16, 16000, 65535],
    ['Int32', DataType.Int32, -32, 2147483647],
    ['UInt32', DataType.UInt32, 32, 4294967295],
    ['Int64', DataType.Int64, [0xffffffff, 0xffffffc0], [0x80000000, 1]],
    ['UInt64', DataType.UInt64, [0, 64], [0xffffffff, 0xfffffffe]],
    ['Float', DataType.Float, 1.5, -0.25],
    ['Double', DataType.Double, 2.25, 1e300],
    ['String', DataType.String, 'text', 'Gewicht 12,5 kg \u00e4\u00f6\u00fc \u2696'],
    ['DateTime', DataType.DateTime, new Date(1655526400000),  // 133000000000000000 ticks since 1601
      new Date(Date.UTC(2024, 1, 29, 12, 30, 45, 123))],
    ['Guid', DataType.Guid, guid, '00000000-0000-0000-0000-0000000000FF'],
    ['ByteString', DataType.ByteString, Buffer.from([0, 1, 0xff]), Buffer.from('\u00ff\u0000 binary', 'latin1')],
    ['XmlElement', DataType.XmlElement, '<a>1</a>', '<weight unit="kg">12.5</weight>'],
    ['NodeId', DataType.NodeId, opcua.coerceNodeId(`ns=${ns};s=Test`),
      opcua.coerceNodeId('ns=1;g=12345678-9ABC-DEF0-0102-030405060708')],
    ['ExpandedNodeId', DataType.ExpandedNodeId, opcua.coerceExpandedNodeId('ns=0;i=2253'),
      opcua.coerceExpandedNodeId('ns=0;i=85')],
    ['StatusCode', DataType.StatusCode, StatusCodes.BadNoCommunication, StatusCodes.GoodNoData],
    ['QualifiedName', DataType.QualifiedName, new opcua.QualifiedName({ namespaceIndex: ns, name: 'name' }),
      new opcua.QualifiedName({ namespaceIndex: 2, name: 'weight' })],
    ['LocalizedText', DataType.LocalizedText, new opcua.LocalizedText({ locale: 'en', text: 'text' }),
      new opcua.LocalizedText({ locale: 'de', text: 'Gewicht' })],
  ];
}

// A comparable form of a value the client decoded.
function plain(value) {
  if (value === null || value === undefined) return value;
  if (value instanceof Date) return value.getTime();
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (Array.isArray(value) || ArrayBuffer.isView(value)) return Array.from(value, plain);
  if (typeof value === 'object') return value.toString();
  return value;
}

test('every scalar built-in type reads with its data type and value, and writes back equal', async () => {
  for (const [name, dataType, initial, next] of scalarCases(ns)) {
    const [value, type, rank] = await session.read([
      { nodeId: testNode(name), attributeId: AttributeIds.Value },
      { nodeId: testNode(name), attributeId: AttributeIds.DataType },
      { nodeId: testNode(name), attributeId: AttributeIds.ValueRank },
    ]);
    assert.equal(value.statusCode.name, 'Good', `${name}: ${value.statusCode}`);
    assert.equal(value.value.dataType, dataType, name);
    assert.equal(value.value.arrayType, VariantArrayType.Scalar, name);
    assert.deepEqual(plain(value.value.value), plain(initial), name);
    assert.equal(type.value.value.toString(), `ns=0;i=${dataType}`, name);
    assert.equal(rank.value.value, -1, name);

    const status = await session.write({
      nodeId: testNode(name), attributeId: AttributeIds.Value, value: { value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: next }) },
    });
    assert.equal(status.name, 'Good', `write ${name}: ${status}`);
    const back = await session.read({ nodeId: testNode(name), attributeId: AttributeIds.Value });
    assert.equal(back.value.dataType, dataType, name);
    assert.deepEqual(plain(back.value.value), plain(next), name);
  }
});

test('arrays and a matrix read and write back equal, dimensions included', async () => {
  const int32Array = await session.read({ nodeId: testNode('Int32Array'), attributeId: AttributeIds.Value });
  assert.equal(int32Array.value.arrayType, VariantArrayType.Array);
  assert.deepEqual(plain(int32Array.value.value), [1, 2, 3]);
  const matrix = await session.read({ nodeId: testNode('DoubleMatrix'), attributeId: AttributeIds.Value });
  assert.equal(matrix.value.arrayType, VariantArrayType.Matrix);
  assert.deepEqual(matrix.value.dimensions, [2, 3]);
  assert.deepEqual(plain(matrix.value.value), [1, 2, 3, 4, 5, 6]);
  const [rank, dimensions] = await session.read([
    { nodeId: testNode('DoubleMatrix'), attributeId: AttributeIds.ValueRank },
    { nodeId: testNode('DoubleMatrix'), attributeId: AttributeIds.ArrayDimensions },
  ]);
  assert.equal(rank.value.value, 2);
  assert.deepEqual(plain(dimensions.value.value), [2, 3]);

  const cases = [
    ['Int32Array', new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: [-1, 0, 7, 9] })],
    ['Int32Array', new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: [] })],
    ['StringArray', new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ['x', '', 'z'] })],
    ['DoubleMatrix', new Variant({
      dataType: DataType.Double, arrayType: VariantArrayType.Matrix, dimensions: [3, 2], value: [6, 5, 4, 3, 2, 1],
    })],
  ];
  for (const [name, variant] of cases) {
    const status = await session.write({ nodeId: testNode(name), attributeId: AttributeIds.Value, value: { value: variant } });
    assert.equal(status.name, 'Good', `write ${name}: ${status}`);
    const back = await session.read({ nodeId: testNode(name), attributeId: AttributeIds.Value });
    assert.equal(back.value.arrayType, variant.arrayType, name);
    assert.deepEqual(plain(back.value.value), plain(variant.value), name);
    if (variant.dimensions) assert.deepEqual(back.value.dimensions, variant.dimensions, name);
  }
});

test('writes the server must refuse, each with its status, in one request', async () => {
  const int32 = (value) => new Variant({ dataType: DataType.Int32, value });
  const cases = [
    ['read-only variable', testNode('ReadOnly'), AttributeIds.Value, int32(1), 'BadNotWritable'],
    ['counter', testNode('Counter'), AttributeIds.Value, new Variant({ dataType: DataType.UInt32, value: 1 }),
      'BadNotWritable'],
    ['Double into Int32', testNode('Int32'), AttributeIds.Value, new Variant({ dataType: DataType.Double, value: 1 }),
      'BadTypeMismatch'],
    ['scalar into array', testNode('Int32Array'), AttributeIds.Value, int32(1), 'BadTypeMismatch'],
    ['array into scalar', testNode('Int32'), AttributeIds.Value,
      new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: [1] }), 'BadTypeMismatch'],
    ['unknown node', `ns=${ns};s=Test.Missing`, AttributeIds.Value, int32(1), 'BadNodeIdUnknown'],
    ['namespace 0 value', 'i=2261', AttributeIds.Value, new Variant({ dataType: DataType.String, value: 'x' }),
      'BadNotWritable'],
  ];
  const statuses = await session.write(cases.map(([, nodeId, attributeId, value]) => ({
    nodeId, attributeId, value: { value },
  })));
  assert.deepEqual(statuses.map((s) => s.name), cases.map((c) => c[4]),
    cases.map((c, i) => `${c[0]}: ${statuses[i].name}`).join(', '));
  // Nothing changed.
  const [readOnly, int32Value] = await session.read([
    { nodeId: testNode('ReadOnly'), attributeId: AttributeIds.Value },
    { nodeId: testNode('Int32Array'), attributeId: AttributeIds.Value },
  ]);
  assert.equal(readOnly.value.value, 42);
  assert.equal(int32Value.value.arrayType, VariantArrayType.Array);
});

test('reads the server must refuse per node, next to good ones in the same request', async () => {
  const results = await session.read([
    { nodeId: testNode('ReadOnly'), attributeId: AttributeIds.Value },
    { nodeId: `ns=${ns};s=Test.Missing`, attributeId: AttributeIds.Value },
    { nodeId: 'i=999999', attributeId: AttributeIds.BrowseName },
    { nodeId: `ns=${ns};s=Test`, attributeId: AttributeIds.Value },
    { nodeId: 'i=85', attributeId: AttributeIds.Value },
    { nodeId: 'i=2253', attributeId: AttributeIds.BrowseName },
  ]);
  assert.deepEqual(results.map((r) => r.statusCode.name), [
    'Good', 'BadNodeIdUnknown', 'BadNodeIdUnknown', 'BadAttributeIdInvalid', 'BadAttributeIdInvalid', 'Good',
  ]);
  assert.equal(results[0].value.value, 42);
  assert.equal(results[5].value.value.name, 'Server');
});

test('the counter counts its reads; timestamps come as asked', async () => {
  const read = async (timestampsToReturn) => {
    const response = await transaction(client, new opcua.ReadRequest({
      requestHeader: { authenticationToken: session.authenticationToken },
      timestampsToReturn,
      nodesToRead: [{ nodeId: testNode('Counter'), attributeId: AttributeIds.Value }],
    }));
    assert.equal(response.results[0].statusCode.name, 'Good');
    return response.results[0];
  };
  const both = await read(opcua.TimestampsToReturn.Both);
  const source = await read(opcua.TimestampsToReturn.Source);
  const server = await read(opcua.TimestampsToReturn.Server);
  const neither = await read(opcua.TimestampsToReturn.Neither);
  assert.deepEqual([source, server, neither].map((r) => r.value.value),
    [1, 2, 3].map((n) => both.value.value + n));
  const present = (r) => [r.sourceTimestamp !== null, r.serverTimestamp !== null];
  assert.deepEqual([both, source, server, neither].map(present),
    [[true, true], [true, false], [false, true], [false, false]]);
  assert.ok(Math.abs(both.serverTimestamp.getTime() - Date.now()) < 60000, `${both.serverTimestamp.toISOString()}`);
});

test('requests and responses larger than one chunk: a long string, thousands of reads, hundreds of browses', async () => {
  const long = 'Gewicht 12,5 kg; '.repeat(20000);  // 340 kB, more than five 64 kB chunks each way
  const status = await session.write({
    nodeId: testNode('String'), attributeId: AttributeIds.Value,
    value: { value: new Variant({ dataType: DataType.String, value: long }) },
  });
  assert.equal(status.name, 'Good');
  const back = await session.read({ nodeId: testNode('String'), attributeId: AttributeIds.Value });
  assert.equal(back.value.value, long);

  const reads = await session.read(Array.from({ length: 3000 }, (_, i) => ({
    nodeId: i % 2 ? testNode('ReadOnly') : 'i=2261', attributeId: AttributeIds.Value,
  })));
  assert.equal(reads.length, 3000);
  assert.ok(reads.every((r, i) => r.value.value === (i % 2 ? 42 : 'Lumbra')));

  const browses = await session.browse(Array.from({ length: 500 }, () => browseDescription('i=24', {
    referenceTypeId: 'i=45',
  })));
  const expected = browses[0].references.map((r) => r.nodeId.toString()).sort();
  assert.ok(expected.length > 5);
  for (const result of browses) {
    assert.equal(result.statusCode.name, 'Good');
    assert.deepEqual(result.references.map((r) => r.nodeId.toString()).sort(), expected);
  }
});

test('an index range reads part of an array; a write of a range changes that part or nothing', async () => {
  const array = (value) => new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value });
  const write = (value, indexRange) => session.write({
    nodeId: testNode('Int32Array'), attributeId: AttributeIds.Value, indexRange, value: { value: array(value) },
  });
  const read = (indexRange) => session.read({ nodeId: testNode('Int32Array'), attributeId: AttributeIds.Value, indexRange });
  assert.equal((await write([10, 11, 12, 13])).name, 'Good');
  const part = await read('1:2');
  assert.equal(part.statusCode.name, 'Good');
  assert.deepEqual(plain(part.value.value), [11, 12]);
  const beyond = await read('5:6');
  assert.equal(beyond.statusCode.name, 'BadIndexRangeNoData');
  // A server may refuse writes of a range (BadWriteNotSupported); then the
  // array stays as it was.
  const status = await write([99], '2');
  const expected = { Good: [10, 11, 99, 13], BadWriteNotSupported: [10, 11, 12, 13] }[status.name];
  assert.ok(expected, `write of a range: ${status}`);
  assert.deepEqual(plain((await read()).value.value), expected);
});

test('RegisterNodes hands out ids that read like the nodes they stand for', async () => {
  const registered = await session.registerNodes([testNode('ReadOnly'), 'i=2261']);
  assert.equal(registered.length, 2);
  const values = await session.read(registered.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  assert.deepEqual(values.map((v) => v.value.value), [42, 'Lumbra']);
  await session.unregisterNodes(registered);
});

test('requests the server refuses as a whole, or per operation, with the status a client expects', async () => {
  const header = () => ({ authenticationToken: session.authenticationToken });
  const valueOf = (nodeId) => ({ nodeId, attributeId: AttributeIds.Value });
  const faults = [
    ['Read of nothing', new opcua.ReadRequest({ requestHeader: header(), nodesToRead: [] }), 'BadNothingToDo'],
    ['Write of nothing', new opcua.WriteRequest({ requestHeader: header(), nodesToWrite: [] }), 'BadNothingToDo'],
    ['Browse of nothing', new opcua.BrowseRequest({ requestHeader: header(), nodesToBrowse: [] }), 'BadNothingToDo'],
    ['negative maxAge', new opcua.ReadRequest({ requestHeader: header(), maxAge: -1, nodesToRead: [valueOf('i=2259')] }),
      'BadMaxAgeInvalid'],
    ['no session', new opcua.ReadRequest({ nodesToRead: [valueOf('i=2259')] }), 'BadSessionIdInvalid'],
  ];
  for (const [name, request, expected] of faults) {
    await assert.rejects(transaction(client, request), new RegExp(expected), name);
  }
  const perOperation = [
    ['a reference type that is none', new opcua.BrowseRequest({
      requestHeader: header(), nodesToBrowse: [browseDescription('i=85', { referenceTypeId: 'i=2253' })],
    }), 'BadReferenceTypeIdInvalid'],
    ['an unknown node', new opcua.BrowseRequest({ requestHeader: header(), nodesToBrowse: [browseDescription('i=999999')] }),
      'BadNodeIdUnknown'],
    ['a made-up continuation point', new opcua.BrowseNextRequest({
      requestHeader: header(), continuationPoints: [Buffer.from('made up')],
    }), 'BadContinuationPointInvalid'],
  ];
  for (const [name, request, expected] of perOperation) {
    const response = await transaction(client, request);
    assert.equal(response.responseHeader.serviceResult.name, 'Good', name);
    assert.deepEqual(response.results.map((r) => r.statusCode.name), [expected], name);
  }
});
