// The schemas of a real listing, compiled by Ajv 2020 (default options, with formats) and run over
// the documents whose edges they advertise; and their member order on the wire.
import test from 'node:test';
import assert from 'node:assert/strict';
import { connect, handshake, newAjv, privateHome, rawSession } from './session.mjs';

const D = `sha256:${'a'.repeat(64)}`;
const clone = (v) => structuredClone(v);
const edit = (base, change) => {
  const copy = clone(base);
  change(copy);
  return copy;
};

const execGrant = { apiVersion: 'tarvinex.execution-grant-envelope/v1', kind: 'SignedExecutionGrant', keyId: 'k', payload: 'p', signature: 's' };
const runbookGrant = { apiVersion: 'tarvinex.runbook-grant-envelope/v1', kind: 'SignedRunbookGrant', keyId: 'k', payload: 'p', signature: 's' };
const workspace = (tool, input) => ({
  apiVersion: 'tarvinex.workspace/v1',
  kind: 'WorkspaceInvocation',
  invocationId: 'i',
  requestedAt: '2026-01-01T00:00:00Z',
  actorId: 'a',
  projectId: 'p',
  machineId: 'm',
  tool,
  grant: execGrant,
  input,
});
const runbook = (tool, input) => ({
  apiVersion: 'tarvinex.runbook/v1',
  kind: 'RunbookInvocation',
  invocationId: 'i',
  idempotencyKey: 'key',
  requestedAt: '2026-01-01T00:00:00Z',
  actorId: 'a',
  projectId: 'p',
  machineId: 'm',
  tool,
  grant: runbookGrant,
  runbook: { id: 'local.file.replace', version: '1.0.0' },
  input,
});

const processRun = workspace('workspace.process.run', { cwd: '/w', limits: {}, executable: { path: '/bin/echo' }, args: ['hi'], env: {} });
const scriptRun = workspace('workspace.script.run', {
  cwd: '/w',
  limits: {},
  script: { path: 's.sh', sha256: D },
  interpreter: { path: '/bin/sh' },
  args: [],
  env: {},
});
const adapter = workspace('workspace.adapter.call', { cwd: '/w', limits: {}, arguments: {}, manifest: { path: 'm.json', sha256: D } });
const adapterCap = { id: 'x', version: '1.2.3', digest: D };
const provider = workspace('workspace.provider.call', {
  capability: { id: 'x', version: '1', digest: D },
  operation: 'start',
  arguments: {},
  credentialHandles: {},
  limits: {},
});
const apply = runbook('runbook.apply', { root: '/r', path: 'f', expectedSha256: D, contentBase64: '', contentSha256: D });
const rollback = runbook('runbook.rollback', { rollbackPointId: 'rp' });

const spec = (action, inputs, target) => ({
  apiVersion: 'tarvinex.localaction/v1',
  kind: 'ActionSpec',
  metadata: { id: 's', version: '1.0.0' },
  action: { id: action, version: 'v1' },
  target: target ?? (action.startsWith('browser.') ? { url: 'https://example.test/page' } : {}),
  inputs,
});
const environment = {
  viewport: { width: 1280, height: 720 },
  locale: 'en-US',
  timezone: 'UTC',
  animations: 'disabled',
  lazyLoad: 'eager',
  fonts: 'monospace',
  randomness: 'fixed',
};
const step = { id: 's', kind: 'wait.visible', selector: '#a' };
const text = { id: 'e', kind: 'text', selector: '#a', expected: 'x' };
const shot = { id: 'c', kind: 'screenshot', selector: '#a', expectedSha256: D };
const recording = (ms) => ({ id: 'r', kind: 'recording', selector: '#a', frameDelayMillis: ms, expectedSha256: D });
const checks = [
  { id: '1', kind: 'a11y.name', selector: '#a' },
  { id: '2', kind: 'a11y.hit-area', selector: '#a', minimumAreaPx2: 100 },
  { id: '3', kind: 'contrast.text', selector: '#a', minimumMilliRatio: 4500 },
  { id: '4', kind: 'budget.dom-nodes', maximum: 1000 },
];
const extract = spec('browser.extract', { environment, steps: [step], extract: [text] });
const capture = spec('browser.capture', { environment, steps: [], extract: [], captures: [shot] });
const check = spec('browser.check', { environment, steps: [], suite: 'web-quality-v1', checks });
const create = spec('browser.baseline', {
  operation: 'create',
  baseline: { id: 'b', version: '1.0.0' },
  environment,
  steps: [],
  pageVersion: '1.0.0',
  selector: '#a',
});
const invalidate = spec('browser.baseline', {
  operation: 'invalidate',
  baseline: { id: 'b', version: '1.0.0', manifestSha256: D },
  reasonCode: 'manual',
});
const diff = spec('browser.visual-diff', {
  environment,
  steps: [],
  baseline: { id: 'b', version: '1.0.0', manifestSha256: D },
  pageVersion: '1.0.0',
  selector: '#a',
  pixelThreshold: 0,
  maxChangedPixels: 0,
  maxChangedRatioPpm: 0,
});
const manifest = spec('files.manifest', { files: [{ id: 'a', path: 'a', kind: 'k', mime: 'text/plain' }] }, { workspace: '/w' });

const result = {
  runId: 'r',
  tool: { name: 'tarvinex', version: '1' },
  profile: 'verification',
  interface: 'mcp',
  provenance: { anything: 1 },
  spec: {},
  target: {},
  startedAt: '2026-01-01T00:00:00Z',
  endedAt: '2026-01-01T00:00:01Z',
  outcome: 'passed',
  assertions: [],
  artifacts: [{ free: true }],
  environment: { os: 'linux' },
  diagnostics: [],
};

// [tool whose schema applies ("out:" for its output schema), label, document, valid]
const cases = [
  // Workspace invocations.
  ['workspace.process.run', 'process, empty limits, path alone', processRun, true],
  ['workspace.script.run', 'process document for script', processRun, false],
  ['workspace.script.run', 'script', scriptRun, true],
  ['workspace.script.run', 'script without sha256', edit(scriptRun, (d) => delete d.input.script.sha256), false],
  ['workspace.process.run', 'timeoutMillis 3600000', edit(processRun, (d) => (d.input.limits.timeoutMillis = 3600000)), true],
  ['workspace.process.run', 'timeoutMillis 3600001', edit(processRun, (d) => (d.input.limits.timeoutMillis = 3600001)), false],
  ['workspace.process.run', 'timeoutMillis -1', edit(processRun, (d) => (d.input.limits.timeoutMillis = -1)), false],
  ['workspace.process.run', 'maxOutputBytes 64 MiB', edit(processRun, (d) => (d.input.limits.maxOutputBytes = 67108864)), true],
  ['workspace.process.run', 'maxOutputBytes 64 MiB + 1', edit(processRun, (d) => (d.input.limits.maxOutputBytes = 67108865)), false],
  ['workspace.process.run', 'empty actorId', edit(processRun, (d) => (d.actorId = '')), true],
  ['workspace.process.run', 'extra member', edit(processRun, (d) => (d.extra = 1)), false],
  ['workspace.process.run', 'runbook grant', edit(processRun, (d) => (d.grant = runbookGrant)), false],
  ['workspace.adapter.call', 'manifest only', adapter, true],
  ['workspace.adapter.call', 'capability only', edit(adapter, (d) => { delete d.input.manifest; d.input.capability = adapterCap; }), true],
  ['workspace.adapter.call', 'both', edit(adapter, (d) => (d.input.capability = adapterCap)), false],
  ['workspace.adapter.call', 'neither', edit(adapter, (d) => delete d.input.manifest), false],
  ['workspace.adapter.call', 'version 1.2.3-rc.1', edit(adapter, (d) => { delete d.input.manifest; d.input.capability = { ...adapterCap, version: '1.2.3-rc.1' }; }), true],
  ['workspace.adapter.call', 'version 1.2', edit(adapter, (d) => { delete d.input.manifest; d.input.capability = { ...adapterCap, version: '1.2' }; }), false],
  ['workspace.provider.call', 'provider, version 1', provider, true],
  ['workspace.provider.call', 'provider with cwd', edit(provider, (d) => (d.input.cwd = '/w')), false],
  ['workspace.provider.call', 'provider with args', edit(provider, (d) => (d.input.args = [])), false],
  ['workspace.provider.call', 'idempotencyKey 7', edit(provider, (d) => (d.input.idempotencyKey = 'k'.repeat(7))), false],
  ['workspace.provider.call', 'idempotencyKey 8', edit(provider, (d) => (d.input.idempotencyKey = 'k'.repeat(8))), true],
  ['workspace.provider.call', 'idempotencyKey 128', edit(provider, (d) => (d.input.idempotencyKey = 'k'.repeat(128))), true],
  ['workspace.provider.call', 'idempotencyKey 129', edit(provider, (d) => (d.input.idempotencyKey = 'k'.repeat(129))), false],
  ['workspace.provider.call', 'operation other', edit(provider, (d) => (d.input.operation = 'stop')), false],
  // Runbook invocations.
  ['runbook.apply', 'apply', apply, true],
  ['runbook.apply', 'contentBase64 5592408', edit(apply, (d) => (d.input.contentBase64 = 'A'.repeat(5592408))), true],
  ['runbook.apply', 'contentBase64 5592409', edit(apply, (d) => (d.input.contentBase64 = 'A'.repeat(5592409))), false],
  ['runbook.apply', 'apply with rollbackPointId', edit(apply, (d) => (d.input.rollbackPointId = 'rp')), false],
  ['runbook.apply', 'empty actorId', edit(apply, (d) => (d.actorId = '')), false],
  ['runbook.apply', 'other runbook version', edit(apply, (d) => (d.runbook.version = '1.0.1')), false],
  ['runbook.rollback', 'rollback', rollback, true],
  ['runbook.rollback', 'rollback with root', edit(rollback, (d) => (d.input.root = '/r')), false],
  ['runbook.rollback', 'apply document', apply, false],
  // Verification specs.
  ['verification.run', 'files.manifest', manifest, true],
  ['verification.run', 'files.collect', edit(manifest, (d) => (d.action.id = 'files.collect')), true],
  ['verification.run', 'action version v2', edit(manifest, (d) => (d.action.version = 'v2')), false],
  ['verification.run', 'unknown action', edit(manifest, (d) => (d.action.id = 'files.delete')), false],
  ['verification.run', 'env.probe, empty target and inputs', spec('env.probe', {}), true],
  ['verification.run', 'workspace.snapshot, no buildPaths', spec('workspace.snapshot', {}), true],
  ['verification.run', 'browser url with ?', edit(extract, (d) => (d.target.url = 'https://example.test/?q')), false],
  ['verification.run', 'browser url with #', edit(extract, (d) => (d.target.url = 'https://example.test/#x')), false],
  ['verification.run', 'extract', extract, true],
  ['verification.run', 'extract, empty list', edit(extract, (d) => (d.inputs.extract = [])), false],
  ['verification.run', 'extract, 65', edit(extract, (d) => (d.inputs.extract = Array(65).fill(text))), false],
  ['verification.run', 'browse, no steps', spec('browser.browse', { environment, steps: [] }), true],
  ['verification.run', 'browse, 32 steps', spec('browser.browse', { environment, steps: Array(32).fill(step) }), true],
  ['verification.run', 'browse, 33 steps', spec('browser.browse', { environment, steps: Array(33).fill(step) }), false],
  ['verification.run', 'capture, empty extract', capture, true],
  ['verification.run', 'capture, no extract member', edit(capture, (d) => delete d.inputs.extract), false],
  ['verification.run', 'capture, no captures', edit(capture, (d) => (d.inputs.captures = [])), false],
  ['verification.run', 'capture, 17', edit(capture, (d) => (d.inputs.captures = Array(17).fill(shot))), false],
  ...[50, 60, 1000].map((ms) => ['verification.run', `frameDelayMillis ${ms}`, edit(capture, (d) => (d.inputs.captures = [recording(ms)])), true]),
  ...[45, 55, 1010].map((ms) => ['verification.run', `frameDelayMillis ${ms}`, edit(capture, (d) => (d.inputs.captures = [recording(ms)])), false]),
  ['verification.run', 'check, one of each', check, true],
  ['verification.run', 'check, a kind repeated', edit(check, (d) => (d.inputs.checks[3] = checks[0])), false],
  ['verification.run', 'check, three', edit(check, (d) => d.inputs.checks.pop()), false],
  ['verification.run', 'check, 65', edit(check, (d) => (d.inputs.checks = [...checks, ...Array(61).fill(checks[0])])), false],
  ['verification.run', 'check, 64', edit(check, (d) => (d.inputs.checks = [...checks, ...Array(60).fill(checks[0])])), true],
  ['verification.run', 'budget with selector', edit(check, (d) => (d.inputs.checks[3].selector = '#a')), false],
  ['verification.run', 'check with empty id', edit(check, (d) => (d.inputs.checks[0].id = '')), false],
  ['verification.run', 'viewport 320x240', edit(check, (d) => (d.inputs.environment.viewport = { width: 320, height: 240 })), true],
  ['verification.run', 'viewport 3840x2160', edit(check, (d) => (d.inputs.environment.viewport = { width: 3840, height: 2160 })), true],
  ['verification.run', 'width 319', edit(check, (d) => (d.inputs.environment.viewport.width = 319)), false],
  ['verification.run', 'height 2161', edit(check, (d) => (d.inputs.environment.viewport.height = 2161)), false],
  ['verification.run', 'locale of 33', edit(check, (d) => (d.inputs.environment.locale = `en-${'abcdefgh-'.repeat(3)}abcd`)), false],
  ['verification.run', 'baseline create', create, true],
  ['verification.run', 'create with manifestSha256', edit(create, (d) => (d.inputs.baseline.manifestSha256 = D)), false],
  ['verification.run', 'baseline invalidate', invalidate, true],
  ['verification.run', 'invalidate without manifestSha256', edit(invalidate, (d) => delete d.inputs.baseline.manifestSha256), false],
  ['verification.run', 'visual diff', diff, true],
  ['verification.run', 'pixelThreshold 255', edit(diff, (d) => (d.inputs.pixelThreshold = 255)), true],
  ['verification.run', 'pixelThreshold 256', edit(diff, (d) => (d.inputs.pixelThreshold = 256)), false],
  ['verification.run', 'maxChangedPixels huge', edit(diff, (d) => (d.inputs.maxChangedPixels = 2 ** 40)), true],
  ['verification.run', 'maxChangedRatioPpm 1000000', edit(diff, (d) => (d.inputs.maxChangedRatioPpm = 1000000)), true],
  // The action result.
  ['out:verification.run', 'result without optional members', result, true],
  ['out:workspace.process.run', 'result with process and stages', edit(result, (d) => { d.process = { x: 1 }; d.stages = [{}]; }), true],
  ['out:runbook.apply', 'result without diagnostics', edit(result, (d) => delete d.diagnostics), false],
  ['out:verification.run', 'extra top-level member', edit(result, (d) => (d.extra = 1)), false],
  ['out:verification.run', 'profile neutral', edit(result, (d) => (d.profile = 'neutral')), false],
  ['out:verification.run', 'interface http', edit(result, (d) => (d.interface = 'http')), false],
  ['out:verification.run', 'outcome skipped', edit(result, (d) => (d.outcome = 'skipped')), false],
  ['out:verification.run', 'environment number', edit(result, (d) => (d.environment.os = 1)), false],
  ['out:verification.run', 'endedAt not a time', edit(result, (d) => (d.endedAt = 'yesterday')), false],
  ['out:system.capabilities', 'any object', { anything: [1] }, true],
  ['system.capabilities', 'no member allowed', { x: 1 }, false],
  ['system.capabilities', 'empty', {}, true],
];

function closedObjects(schema, visit) {
  if (Array.isArray(schema)) return schema.forEach((s) => closedObjects(s, visit));
  if (schema === null || typeof schema !== 'object') return;
  if (schema.additionalProperties === false) visit(schema);
  Object.values(schema).forEach((s) => closedObjects(s, visit));
}

test('schemas of the listing', async () => {
  const home = privateHome();
  const { client } = await connect(home.env);
  try {
    const { tools } = await client.listTools();
    const ajv = newAjv();
    const validators = new Map();
    for (const t of tools) {
      validators.set(t.name, ajv.compile(t.inputSchema));
      validators.set(`out:${t.name}`, ajv.compile(t.outputSchema));
    }
    for (const [tool, label, doc, valid] of cases) {
      const validate = validators.get(tool);
      assert.ok(validate, tool);
      assert.equal(validate(doc), valid, `${tool}: ${label}: ${JSON.stringify(validate.errors)}`);
    }

    // Member order as written (the SDK's parser reorders members, so the raw reply is read):
    // "$schema" first where present, then ascending.
    const raw = rawSession(home.env, [...handshake, { jsonrpc: '2.0', id: 1, method: 'tools/list' }]);
    const listing = JSON.parse(raw[1]).result.tools;
    assert.deepEqual(Object.keys(listing[0]), ['name', 'title', 'description', 'inputSchema', 'outputSchema']);
    const byName = new Map(listing.map((t) => [t.name, t]));
    assert.deepEqual(Object.keys(byName.get('workspace.process.run').inputSchema), [
      '$schema',
      'additionalProperties',
      'properties',
      'required',
      'type',
    ]);
    assert.deepEqual(Object.keys(byName.get('verification.run').inputSchema), ['$schema', 'oneOf', 'type']);
    assert.deepEqual(Object.keys(byName.get('runbook.apply').outputSchema), ['additionalProperties', 'properties', 'required', 'type']);
    let closed = 0;
    for (const t of listing) {
      closedObjects([t.inputSchema, t.outputSchema], (s) => {
        closed++;
        const keys = Object.keys(s).filter((k) => k !== '$schema' && k !== 'oneOf');
        assert.deepEqual(keys, ['additionalProperties', 'properties', 'required', 'type'], t.name);
        assert.ok(Array.isArray(s.required), t.name);
        assert.deepEqual(Object.keys(s.properties), [...Object.keys(s.properties)].sort(), t.name);
      });
    }
    assert.ok(closed > 50);
  } finally {
    await client.close();
    home.remove();
  }
});
