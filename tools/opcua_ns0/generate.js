#!/usr/bin/env node
// Writes opcua/ns0_nodes.inc: the nodes of namespace 0 that Lumbra's OPC UA
// server offers, taken from the standard's Opc.Ua.NodeSet2.xml as shipped by
// the npm package node-opcua-nodesets (a data file; none of that package's
// code is used).
//
// Which nodes: every ReferenceType, DataType, ObjectType and VariableType;
// the properties of data types (EnumStrings, EnumValues, OptionSetValues)
// and their encoding objects; Root, Objects, Types, Views and the folders
// below Types; the modelling rule objects; the Server object with its
// mandatory children (recursively, as the instance declarations of their
// types say) plus OperationLimits with the limits of the services the server
// offers (a limit of a service it does not offer has no value to give). A
// reference is kept only when both ends are kept. Every reference is stored
// once, forward, at its source.
//
// Usage: cd tools/opcua_ns0 && npm ci && node generate.js
'use strict';

const fs = require('fs');
const path = require('path');

const PACKAGE_DIR = path.join(__dirname, 'node_modules', 'node-opcua-nodesets');
const NODESET = path.join(PACKAGE_DIR, 'nodesets', 'Opc.Ua.NodeSet2.xml');
const OUTPUT = path.join(__dirname, '..', '..', 'opcua', 'ns0_nodes.inc');

// Well-known ids the selection below needs.
const ID = {
  Root: 84, Objects: 85, Types: 86, Views: 87, Server: 2253, OperationLimits: 11704,
  FolderType: 61, ModellingRuleType: 77, Mandatory: 78,
  Organizes: 35, HasEncoding: 38, HasTypeDefinition: 40, HasModellingRule: 37,
  HasSubtype: 45, HasProperty: 46, HasComponent: 47,
  Structure: 22, Enumeration: 29, EnumValueType: 7594,
  StructureDefinition: 99, EnumDefinition: 100,
};

// The properties of data types that are kept (the file also has a few
// others without values).
const DATA_TYPE_PROPERTIES = ['EnumStrings', 'EnumValues', 'OptionSetValues'];
// The properties of OperationLimits that are kept: those of the services the
// server offers, each filled in from its limits.
const OPERATION_LIMITS = [
  'MaxNodesPerRead', 'MaxNodesPerWrite', 'MaxNodesPerBrowse', 'MaxNodesPerRegisterNodes',
  'MaxNodesPerTranslateBrowsePathsToNodeIds', 'MaxMonitoredItemsPerCall',
];

// ---------------------------------------------------------------------------
// A small XML reader: elements with attributes, children and text. The
// NodeSet2 file uses nothing beyond that (no CDATA, no DTD, five entities).

function decodeEntities(text) {
  return text.replace(/&(lt|gt|amp|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);/g, (m, e) => {
    switch (e) {
      case 'lt': return '<';
      case 'gt': return '>';
      case 'amp': return '&';
      case 'quot': return '"';
      case 'apos': return "'";
      default:
        return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    }
  });
}

function parseXml(text) {
  const root = { name: '#document', attrs: {}, children: [], text: '' };
  const stack = [root];
  const token = /<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<\/([^\s>]+)\s*>|<([^\s>/!?]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>|([^<]+)/g;
  const attribute = /([^\s=]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
  let m;
  let consumed = 0;
  while ((m = token.exec(text)) !== null) {
    if (m.index !== consumed) throw new Error(`XML: cannot read at offset ${consumed}`);
    consumed = token.lastIndex;
    const top = stack[stack.length - 1];
    if (m[1] !== undefined) {
      if (top.name !== m[1]) throw new Error(`XML: </${m[1]}> closes <${top.name}>`);
      stack.pop();
    } else if (m[2] !== undefined) {
      const element = { name: m[2].replace(/^.*:/, ''), attrs: {}, children: [], text: '' };
      let a;
      while ((a = attribute.exec(m[3])) !== null) element.attrs[a[1]] = decodeEntities(a[2] ?? a[3]);
      top.children.push(element);
      if (m[4] !== '/') stack.push(element);
    } else if (m[5] !== undefined) {
      top.text += decodeEntities(m[5]);
    }
  }
  if (consumed !== text.length || stack.length !== 1) throw new Error('XML: unexpected end');
  return root;
}

const child = (element, name) => element.children.find((c) => c.name === name);
const childrenNamed = (element, name) => element.children.filter((c) => c.name === name);
const textOf = (element, name) => {
  const c = child(element, name);
  return c ? c.text.trim() : '';
};

// ---------------------------------------------------------------------------
// The node set as plain objects.

const NODE_CLASSES = {
  UAObject: 'kObject', UAVariable: 'kVariable', UAMethod: 'kMethod', UAObjectType: 'kObjectType',
  UAVariableType: 'kVariableType', UAReferenceType: 'kReferenceType', UADataType: 'kDataType', UAView: 'kView',
};

function loadNodeSet(file) {
  const document = parseXml(fs.readFileSync(file, 'utf8'));
  const nodeSet = child(document, 'UANodeSet');
  const model = child(child(nodeSet, 'Models'), 'Model');
  const aliases = new Map();
  for (const a of childrenNamed(child(nodeSet, 'Aliases'), 'Alias')) aliases.set(a.attrs.Alias, a.text.trim());
  const numericId = (text) => {
    const resolved = aliases.get(text) ?? text;
    const m = /^i=(\d+)$/.exec(resolved);
    if (!m) throw new Error(`not a numeric node id of namespace 0: ${text}`);
    return Number(m[1]);
  };

  const nodes = new Map();
  for (const e of nodeSet.children) {
    const nodeClass = NODE_CLASSES[e.name];
    if (!nodeClass) continue;
    const a = e.attrs;
    const flag = (name, fallback) => (a[name] === undefined ? fallback : a[name] === 'true');
    const node = {
      id: numericId(a.NodeId),
      nodeClass,
      browseName: a.BrowseName.replace(/^\d+:/, ''),
      displayName: textOf(e, 'DisplayName') || a.BrowseName,
      description: textOf(e, 'Description'),
      inverseName: textOf(e, 'InverseName'),
      isAbstract: flag('IsAbstract', false),
      symmetric: flag('Symmetric', false),
      containsNoLoops: flag('ContainsNoLoops', false),
      historizing: flag('Historizing', false),
      executable: flag('Executable', true),
      accessLevel: Number(a.AccessLevel ?? 1),
      eventNotifier: Number(a.EventNotifier ?? 0),
      dataType: a.DataType === undefined ? 24 : numericId(a.DataType),
      valueRank: Number(a.ValueRank ?? -1),
      arrayDimensions: a.ArrayDimensions ? a.ArrayDimensions.split(',').map(Number) : [],
      minimumSamplingInterval: Number(a.MinimumSamplingInterval ?? 0),
      valueElement: child(e, 'Value'),
      definitionElement: child(e, 'Definition'),
      references: [],  // {type, forward, target} as written in the file
    };
    const refs = child(e, 'References');
    for (const r of refs ? childrenNamed(refs, 'Reference') : []) {
      node.references.push({
        type: numericId(r.attrs.ReferenceType),
        forward: r.attrs.IsForward !== 'false',
        target: numericId(r.text.trim()),
      });
    }
    nodes.set(node.id, node);
  }

  // Each reference once, forward, at its source (the file writes many of
  // them at both ends, some at one end only).
  const forward = new Map();
  const seen = new Set();
  for (const node of nodes.values()) forward.set(node.id, []);
  for (const node of nodes.values()) {
    for (const r of node.references) {
      const source = r.forward ? node.id : r.target;
      const target = r.forward ? r.target : node.id;
      const key = `${source}/${r.type}/${target}`;
      if (seen.has(key) || !forward.has(source)) continue;
      seen.add(key);
      forward.get(source).push({ type: r.type, target });
    }
  }
  for (const node of nodes.values()) node.forward = forward.get(node.id);
  // Each type's super type.
  const superOf = new Map();
  for (const n of nodes.values()) {
    for (const r of n.forward) if (r.type === ID.HasSubtype) superOf.set(r.target, n.id);
  }
  return { nodes, superOf, numericId, model: model.attrs };
}

// ---------------------------------------------------------------------------
// Selection.

function select(nodeSet) {
  const { nodes, superOf } = nodeSet;
  const keep = new Set();
  const targets = (id, type) => nodes.get(id).forward.filter((r) => r.type === type).map((r) => r.target);
  const typeDefinition = (id) => targets(id, ID.HasTypeDefinition)[0];

  for (const n of nodes.values()) {
    if (['kReferenceType', 'kDataType', 'kObjectType', 'kVariableType'].includes(n.nodeClass)) keep.add(n.id);
    if (n.nodeClass === 'kDataType') {
      for (const p of targets(n.id, ID.HasProperty)) {
        if (DATA_TYPE_PROPERTIES.includes(nodes.get(p).browseName)) keep.add(p);
      }
      for (const e of targets(n.id, ID.HasEncoding)) keep.add(e);
    }
    if (n.nodeClass === 'kObject' && typeDefinition(n.id) === ID.ModellingRuleType) {
      keep.add(n.id);
      for (const p of targets(n.id, ID.HasProperty)) keep.add(p);
    }
  }
  [ID.Root, ID.Objects, ID.Types, ID.Views].forEach((id) => keep.add(id));
  const folders = [ID.Types];
  while (folders.length) {
    for (const f of targets(folders.pop(), ID.Organizes)) {
      if (nodes.get(f).nodeClass === 'kObject' && typeDefinition(f) === ID.FolderType && !keep.has(f)) {
        keep.add(f);
        folders.push(f);
      }
    }
  }

  // The instance declarations of a type and its super types, by browse name.
  const declarations = (type) => {
    const byName = new Map();
    for (let t = type; t !== undefined; t = superOf.get(t)) {
      for (const r of nodes.get(t).forward) {
        if (r.type !== ID.HasComponent && r.type !== ID.HasProperty) continue;
        const d = nodes.get(r.target);
        if (!byName.has(d.browseName)) byName.set(d.browseName, d);
      }
    }
    return byName;
  };
  const isMandatory = (declaration) => targets(declaration.id, ID.HasModellingRule).includes(ID.Mandatory);
  // The children of instance `id` whose declaration in its type definition
  // (or, for nested children, in the parent's declaration) is mandatory.
  const addMandatory = (id, declaration) => {
    keep.add(id);
    const fromType = declarations(typeDefinition(id));
    const fromParent = new Map();
    if (declaration) {
      for (const r of declaration.forward) {
        const c = nodes.get(r.target);
        if (r.type === ID.HasComponent || r.type === ID.HasProperty) fromParent.set(c.browseName, c);
      }
    }
    for (const r of nodes.get(id).forward) {
      if (r.type !== ID.HasComponent && r.type !== ID.HasProperty) continue;
      const c = nodes.get(r.target);
      const d = fromParent.get(c.browseName) ?? fromType.get(c.browseName);
      if (d && isMandatory(d)) addMandatory(c.id, d);
    }
  };
  addMandatory(ID.Server, undefined);
  keep.add(ID.OperationLimits);
  for (const r of nodes.get(ID.OperationLimits).forward) {
    if (r.type === ID.HasProperty && OPERATION_LIMITS.includes(nodes.get(r.target).browseName)) keep.add(r.target);
  }
  return keep;
}

// ---------------------------------------------------------------------------
// UA Binary, for the structure values the table holds as encoded bodies.

class BinaryWriter {
  constructor() { this.bytes = []; }
  byte(v) { this.bytes.push(v & 0xff); }
  boolean(v) { this.byte(v ? 1 : 0); }
  uint32(v) { for (let i = 0; i < 4; i++) this.byte(Number((BigInt(v) >> BigInt(8 * i)) & 0xffn)); }
  int32(v) { this.uint32(BigInt.asUintN(32, BigInt(v))); }
  int64(v) {
    const u = BigInt.asUintN(64, BigInt(v));
    for (let i = 0; i < 8; i++) this.byte(Number((u >> BigInt(8 * i)) & 0xffn));
  }
  string(text) {
    const utf8 = Buffer.from(text, 'utf8');
    this.int32(utf8.length);
    for (const b of utf8) this.byte(b);
  }
  localizedText(locale, text) {
    this.byte((locale ? 1 : 0) | (text ? 2 : 0));
    if (locale) this.string(locale);
    if (text) this.string(text);
  }
  nodeId(numeric) {  // namespace 0
    if (numeric < 256) {
      this.byte(0);
      this.byte(numeric);
    } else if (numeric < 65536) {
      this.byte(1);
      this.byte(0);
      this.byte(numeric & 0xff);
      this.byte(numeric >> 8);
    } else {
      this.byte(2);
      this.byte(0);
      this.byte(0);
      this.uint32(numeric);
    }
  }
}

// The id of a data type's "Default Binary" encoding object.
function binaryEncodingId(nodeSet, dataType) {
  for (const r of nodeSet.nodes.get(dataType).forward) {
    if (r.type === ID.HasEncoding && nodeSet.nodes.get(r.target).browseName === 'Default Binary') return r.target;
  }
  throw new Error(`data type ${dataType} has no binary encoding`);
}

// ---------------------------------------------------------------------------
// Values as C++ expressions.

function cString(text) {
  let out = '"';
  for (const b of Buffer.from(text, 'utf8')) {
    if (b === 0x22) out += '\\"';
    else if (b === 0x5c) out += '\\\\';
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) out += String.fromCharCode(b);  // '?' escaped: no trigraphs
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

// Bytes (not text) as a C++ string literal.
function cByteLiteral(bytes) {
  let out = '"';
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function cDouble(v) {
  const s = String(v);
  return /[.eE]/.test(s) ? s : `${s}.0`;
}

const FILETIME_EPOCH_MS = 11644473600000n;

// Scalar element kinds: XML element name -> [BuiltinType, C++ expression of a Scalar].
const SCALARS = {
  Boolean: ['kBoolean', (e) => `Scalar(${e.text.trim() === 'true'})`],
  SByte: ['kSByte', (e) => `Scalar(std::int8_t{${Number(e.text)}})`],
  Byte: ['kByte', (e) => `Scalar(std::uint8_t{${Number(e.text)}})`],
  Int16: ['kInt16', (e) => `Scalar(std::int16_t{${Number(e.text)}})`],
  UInt16: ['kUInt16', (e) => `Scalar(std::uint16_t{${Number(e.text)}})`],
  Int32: ['kInt32', (e) => `Scalar(std::int32_t{${Number(e.text)}})`],
  UInt32: ['kUInt32', (e) => `Scalar(std::uint32_t{${Number(e.text)}u})`],
  Int64: ['kInt64', (e) => `Scalar(std::int64_t{${BigInt(e.text.trim())}LL})`],
  UInt64: ['kUInt64', (e) => `Scalar(std::uint64_t{${BigInt(e.text.trim())}ULL})`],
  Float: ['kFloat', (e) => `Scalar(${cDouble(Number(e.text))}f)`],
  Double: ['kDouble', (e) => `Scalar(${cDouble(Number(e.text))})`],
  String: ['kString', (e) => `Scalar(std::string(${cString(e.text)}))`],
  DateTime: ['kDateTime', (e) => {
    const ticks = (BigInt(Date.parse(e.text.trim())) + FILETIME_EPOCH_MS) * 10000n;
    return `Scalar(DateTime{${ticks}LL})`;
  }],
  LocalizedText: ['kLocalizedText', (e) => `Scalar(LocalizedText{${cString(textOf(e, 'Locale'))}, ${cString(textOf(e, 'Text'))}})`],
};

// A C++ expression of the node's value, or undefined (with the reason
// counted in `skipped`) when the table does not hold it.
function valueExpression(nodeSet, node, skipped) {
  const v = node.valueElement;
  if (!v) return undefined;
  const e = v.children[0];
  if (!e) return undefined;
  if (SCALARS[e.name]) return `Variant{${SCALARS[e.name][1](e)}}`;
  const list = /^ListOf(.+)$/.exec(e.name);
  if (list && SCALARS[list[1]]) {
    const [type, element] = SCALARS[list[1]];
    const items = childrenNamed(e, list[1]).map(element);
    return `Variant::arrayOf(BuiltinType::${type}, {${items.join(', ')}})`;
  }
  if (e.name === 'ListOfExtensionObject') {
    const objects = childrenNamed(e, 'ExtensionObject');
    const bodies = objects.map((o) => child(child(o, 'Body'), 'EnumValueType'));
    if (bodies.every((b) => b)) {
      const encoding = binaryEncodingId(nodeSet, ID.EnumValueType);
      const items = bodies.map((b) => {
        const w = new BinaryWriter();
        w.int64(BigInt(textOf(b, 'Value')));
        const display = child(b, 'DisplayName');
        const description = child(b, 'Description');
        w.localizedText(display ? textOf(display, 'Locale') : '', display ? textOf(display, 'Text') : '');
        w.localizedText(description ? textOf(description, 'Locale') : '', description ? textOf(description, 'Text') : '');
        return `extensionObject(${encoding}, ${cByteLiteral(w.bytes)}, ${w.bytes.length})`;
      });
      return `Variant::arrayOf(BuiltinType::kExtensionObject, {${items.join(', ')}})`;
    }
  }
  skipped.set(e.name, (skipped.get(e.name) ?? 0) + 1);
  return undefined;
}

// The DataTypeDefinition attribute of a structure or enumeration type as an
// encoded StructureDefinition / EnumDefinition, or undefined. The file lists
// only a structure's own fields; the definition holds those of its super
// types first.
function definitionBody(nodeSet, node) {
  const { superOf } = nodeSet;
  const d = node.definitionElement;
  if (!d) return undefined;
  const ancestors = [];
  for (let t = superOf.get(node.id); t !== undefined; t = superOf.get(t)) ancestors.push(t);
  const w = new BinaryWriter();
  if (ancestors.includes(ID.Structure)) {
    const fields = [];
    for (const t of [...ancestors].reverse().concat([node.id])) {
      const definition = nodeSet.nodes.get(t).definitionElement;
      if (definition) fields.push(...childrenNamed(definition, 'Field'));
    }
    const isUnion = d.attrs.IsUnion === 'true';
    const subtyped = fields.some((f) => f.attrs.AllowSubTypes === 'true');
    const optional = fields.some((f) => f.attrs.IsOptional === 'true');
    // Structure 0, StructureWithOptionalFields 1, Union 2,
    // StructureWithSubtypedValues 3, UnionWithSubtypedValues 4.
    const structureType = isUnion ? (subtyped ? 4 : 2) : optional ? 1 : subtyped ? 3 : 0;
    w.nodeId(node.isAbstract ? 0 : binaryEncodingId(nodeSet, node.id));
    w.nodeId(superOf.get(node.id));
    w.int32(structureType);
    w.int32(fields.length);
    for (const f of fields) {
      w.string(f.attrs.Name);
      w.localizedText('', textOf(f, 'Description'));
      w.nodeId(f.attrs.DataType === undefined ? 24 : nodeSet.numericId(f.attrs.DataType));
      w.int32(Number(f.attrs.ValueRank ?? -1));
      const dims = f.attrs.ArrayDimensions ? f.attrs.ArrayDimensions.split(',').map(Number) : [];
      w.int32(dims.length);
      dims.forEach((x) => w.uint32(x));
      w.uint32(Number(f.attrs.MaxStringLength ?? 0));
      // With subtyped values the flag says whether a field may hold a subtype.
      w.boolean(structureType >= 3 ? f.attrs.AllowSubTypes === 'true' : f.attrs.IsOptional === 'true');
    }
    return { encoding: binaryEncodingId(nodeSet, ID.StructureDefinition), bytes: w.bytes };
  }
  // Enumerations and option sets.
  const fields = childrenNamed(d, 'Field');
  w.int32(fields.length);
  for (const f of fields) {
    w.int64(BigInt(f.attrs.Value ?? 0));
    w.localizedText('', textOf(f, 'DisplayName') || f.attrs.Name);
    w.localizedText('', textOf(f, 'Description'));
    w.string(f.attrs.Name);
  }
  return { encoding: binaryEncodingId(nodeSet, ID.EnumDefinition), bytes: w.bytes };
}

// ---------------------------------------------------------------------------
// Output.

function generate() {
  const nodeSet = loadNodeSet(NODESET);
  const keep = select(nodeSet);
  const version = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8')).version;
  const ids = [...keep].sort((a, b) => a - b);
  const nodeRows = [];
  const referenceRows = [];
  const dimensionRows = [];
  const valueLines = [];
  const definitionRows = [];
  const skipped = new Map();
  let dropped = 0;
  for (const id of ids) {
    const n = nodeSet.nodes.get(id);
    const first = referenceRows.length;
    for (const r of n.forward) {
      if (keep.has(r.target) && keep.has(r.type)) referenceRows.push(`{${r.type}, ${r.target}}`);
      else dropped++;
    }
    const flags = [];
    if (n.isAbstract) flags.push('kIsAbstract');
    if (n.symmetric) flags.push('kSymmetric');
    if (n.containsNoLoops) flags.push('kContainsNoLoops');
    if (n.historizing) flags.push('kHistorizing');
    if (n.nodeClass === 'kMethod' && n.executable) flags.push('kExecutable');
    const isVariable = n.nodeClass === 'kVariable' || n.nodeClass === 'kVariableType';
    nodeRows.push(`  {${id}, NodeClass::${n.nodeClass}, ${cString(n.browseName)}, ${cString(n.displayName)}, ` +
      `${cString(n.description)}, ${cString(n.inverseName)}, ${flags.length ? flags.join(' | ') : '0'}, ` +
      `${n.nodeClass === 'kVariable' ? n.accessLevel : 0}, ${n.eventNotifier}, ${isVariable ? n.dataType : 0}, ` +
      `${isVariable ? n.valueRank : 0}, ${cDouble(n.minimumSamplingInterval)}, ${first}, ${referenceRows.length - first}},`);
    if (isVariable) n.arrayDimensions.forEach((d) => dimensionRows.push(`{${id}, ${d}}`));
    const value = isVariable ? valueExpression(nodeSet, n, skipped) : undefined;
    if (value) valueLines.push(`  out.emplace_back(${id}, ${value});`);
    if (n.nodeClass === 'kDataType') {
      const def = definitionBody(nodeSet, n);
      if (def) definitionRows.push(`  {${id}, ${def.encoding}, ${cByteLiteral(def.bytes)}, ${def.bytes.length}},`);
    }
  }

  const wrap = (items) => {
    const lines = [];
    let line = ' ';
    for (const item of items) {
      if (line.length + item.length + 2 > 110) {
        lines.push(line);
        line = ' ';
      }
      line += ` ${item},`;
    }
    if (line.trim()) lines.push(line);
    return lines.join('\n');
  };

  const text = `// Generated by tools/opcua_ns0/generate.js from Opc.Ua.NodeSet2.xml (model ${nodeSet.model.ModelUri}
// version ${nodeSet.model.Version}, npm package node-opcua-nodesets ${version}). Do not edit; regenerate.
// ${ids.length} nodes, ${referenceRows.length} forward references, ${valueLines.length} values, ${definitionRows.length} data type definitions.
// Included by namespace0.cc only, after the row types it fills.

inline constexpr NodeRow kNodeRows[] = {
${nodeRows.join('\n')}
};

// {reference type, target}: the forward references of each node, in node order.
inline constexpr ReferenceRow kReferenceRows[] = {
${wrap(referenceRows)}
};

// {node, length}: ArrayDimensions of variables and variable types, in order.
inline constexpr DimensionRow kDimensionRows[] = {
${wrap(dimensionRows)}
};

// {data type, encoding of the body, body, body length}: DataTypeDefinition.
inline constexpr DefinitionRow kDefinitionRows[] = {
${definitionRows.join('\n')}
};

// The static values of variables and variable types.
inline void addStaticValues(std::vector<std::pair<std::uint32_t, Variant>>& out) {
${valueLines.join('\n')}
}
`;
  fs.writeFileSync(OUTPUT, text);
  const skippedText = [...skipped].map(([k, v]) => `${v} ${k}`).join(', ') || 'none';
  console.log(`${OUTPUT}: ${ids.length} nodes, ${referenceRows.length} references (${dropped} to nodes left out), ` +
    `${valueLines.length} values (left out: ${skippedText}), ${definitionRows.length} definitions`);
}

generate();
