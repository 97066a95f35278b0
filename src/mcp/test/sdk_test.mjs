// One session through the MCP TypeScript SDK client: handshake, listing, and calls whose structured
// content the SDK checks against each tool's output schema (and Ajv checks again).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createPrivateKey, sign } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connect, newAjv, privateHome, program } from './session.mjs';

const fixed = [
  'runbook.apply',
  'runbook.rollback',
  'system.capabilities',
  'verification.run',
  'workspace.adapter.call',
  'workspace.process.run',
  'workspace.provider.call',
  'workspace.script.run',
];

test('SDK round', async () => {
  const home = privateHome();
  // An unusable media address: the server runs without media tools.
  const { client, negotiated } = await connect(home.env, ['--media-base-url', 'ftp://127.0.0.1:1']);
  try {
    assert.equal(negotiated, '2025-11-25');
    const info = client.getServerVersion();
    assert.equal(info.name, 'tarvinex');
    assert.equal(info.title, 'Tarvinex CLI MCP');
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

    // listTools compiles every output schema; one that does not compile makes it throw.
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      fixed,
    );
    const ajv = newAjv();
    const output = new Map(tools.map((t) => [t.name, ajv.compile(t.outputSchema)]));
    const checked = (name, result) => {
      const validate = output.get(name);
      assert.ok(validate(result.structuredContent), JSON.stringify(validate.errors));
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
      return result;
    };

    const caps = checked('system.capabilities', await client.callTool({ name: 'system.capabilities', arguments: {} }));
    assert.equal(caps.isError, undefined);
    const ids = caps.structuredContent.capabilities.map((r) => r.id);
    assert.deepEqual(ids, [...ids].sort());
    assert.ok(ids.includes('runbook.apply') && ids.includes('workspace.process.run') && ids.includes('files.manifest'));
    assert.deepEqual(caps.structuredContent.capabilityPacks, []);
    assert.equal(caps.structuredContent.interface, 'mcp');
    assert.equal(caps.structuredContent.profile, 'neutral');

    const invalid = checked('verification.run', await client.callTool({ name: 'verification.run', arguments: {} }));
    assert.equal(invalid.isError, true);
    assert.equal(invalid.structuredContent.outcome, 'invalid');

    // A manifest over a temporary directory; its digests are sha256sum's.
    const work = join(home.home, 'work');
    mkdirSync(work);
    writeFileSync(join(work, 'a.txt'), 'alpha\n');
    writeFileSync(join(work, 'b.bin'), Buffer.from([0, 1, 2, 255]));
    const spec = {
      apiVersion: 'tarvinex.localaction/v1',
      kind: 'ActionSpec',
      metadata: { id: 'manifest', version: '1.0.0' },
      action: { id: 'files.manifest', version: 'v1' },
      target: { workspace: work },
      inputs: {
        files: [
          { id: 'a', path: 'a.txt', kind: 'text', mime: 'text/plain' },
          { id: 'b', path: 'b.bin', kind: 'binary', mime: 'application/octet-stream' },
        ],
      },
    };
    const manifest = checked('verification.run', await client.callTool({ name: 'verification.run', arguments: spec }));
    assert.equal(manifest.isError, undefined, manifest.content[0].text);
    assert.equal(manifest.structuredContent.outcome, 'passed');
    for (const artifact of manifest.structuredContent.artifacts) {
      const file = artifact.artifactId === 'a' ? 'a.txt' : 'b.bin';
      const sum = execFileSync('sha256sum', [join(work, file)], { encoding: 'utf8' }).split(' ')[0];
      assert.equal(artifact.sha256, `sha256:${sum}`);
    }

    // An incomplete invocation is refused by the workspace engine: still a tool result, flagged as
    // an error.
    const blocked = checked(
      'workspace.process.run',
      await client.callTool({ name: 'workspace.process.run', arguments: { apiVersion: 'tarvinex.workspace/v1' } }),
    );
    assert.equal(blocked.isError, true);
    assert.equal(blocked.structuredContent.outcome, 'invalid');

    // With onprogress the SDK sends "_meta": {"progressToken": …} in the call's params.
    let progressed = false;
    const withProgress = checked(
      'verification.run',
      await client.callTool({ name: 'verification.run', arguments: spec }, undefined, {
        onprogress: () => {
          progressed = true;
        },
      }),
    );
    assert.equal(withProgress.structuredContent.outcome, 'passed');
    assert.equal(progressed, false);

    await assert.rejects(client.callTool({ name: 'media.job.status', arguments: {} }), /Unknown tool/);
  } finally {
    await client.close();
    home.remove();
  }
});

// Grants made by the program's own grant commands admit a sandboxed run of /bin/echo until they are
// revoked; a runbook grant signed here with the same local key admits one file replacement, and
// the same request again answers the stored result.
test('SDK round under real grants', async () => {
  const home = privateHome();
  const tarvinex = (args, input) =>
    JSON.parse(execFileSync(program, args, { env: home.env, input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] }));
  const project = join(home.home, 'project');
  const target = join(home.home, 'target');
  mkdirSync(project);
  mkdirSync(target);
  const keygen = tarvinex(['grant', 'keygen', '--machine-id', 'm1']);
  // The sandbox backend and a write ceiling are the machine owner's to add to the policy.
  const policy = JSON.parse(readFileSync(keygen.policyFile, 'utf8'));
  policy.sandboxBackends = ['linux-bwrap-v1'];
  policy.writeRootCeilings = [target];
  writeFileSync(keygen.policyFile, JSON.stringify(policy, null, 2));

  const issued = tarvinex(
    ['grant', 'issue', '-'],
    JSON.stringify({
      apiVersion: 'tarvinex.grant-request/v1',
      kind: 'ExecutionGrantRequest',
      actorId: 'agent-1',
      projectId: 'project-1',
      tools: ['workspace.process.run'],
      scopes: ['files.read', 'files.output.create'],
      readRoots: [project],
      executables: [{ path: '/bin/echo' }],
    }),
  );
  let invocations = 0;
  const echo = () => ({
    apiVersion: 'tarvinex.workspace/v1',
    kind: 'WorkspaceInvocation',
    invocationId: `inv-${++invocations}`,
    requestedAt: rfc3339(Date.now()),
    actorId: 'agent-1',
    projectId: 'project-1',
    machineId: 'm1',
    tool: 'workspace.process.run',
    grant: issued.grant,
    input: { cwd: project, executable: { path: '/bin/echo' }, args: ['hello'], env: {}, limits: {} },
  });

  const { client } = await connect(home.env, ['--media-base-url', 'ftp://127.0.0.1:1']);
  try {
    const { tools } = await client.listTools();
    const ajv = newAjv();
    const output = new Map(tools.map((t) => [t.name, ajv.compile(t.outputSchema)]));
    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      const validate = output.get(name);
      assert.ok(validate(result.structuredContent), JSON.stringify(validate.errors));
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
      return result;
    };

    const ran = await call('workspace.process.run', echo());
    assert.equal(ran.isError, undefined, ran.content[0].text);
    assert.equal(ran.structuredContent.outcome, 'passed');
    assert.equal(ran.structuredContent.interface, 'mcp');
    assert.equal(ran.structuredContent.process.exitCode, 0);

    const revoked = tarvinex(['grant', 'revoke', '--grant-id', issued.summary.grantId]);
    assert.equal(revoked.changed, true);
    const blocked = await call('workspace.process.run', echo());
    assert.equal(blocked.isError, true);
    assert.equal(blocked.structuredContent.outcome, 'blocked', blocked.content[0].text);
    assert.match(blocked.structuredContent.diagnostics[0].message, /revoked/);

    // The runbook grant: its payload signed with the key file's seed, as an issuer would.
    writeFileSync(join(target, 'app.conf'), 'old\n');
    const key = JSON.parse(readFileSync(keygen.keyFile, 'utf8'));
    const request = runbookApply({ root: target, path: 'app.conf', before: 'old\n', after: 'new\n', key });
    const applied = await call('runbook.apply', request);
    assert.equal(applied.isError, undefined, applied.content[0].text);
    assert.equal(applied.structuredContent.outcome, 'passed');
    assert.equal(readFileSync(join(target, 'app.conf'), 'utf8'), 'new\n');
    const again = await call('runbook.apply', request);
    assert.equal(again.content[0].text, applied.content[0].text);
    assert.equal(readFileSync(join(target, 'app.conf'), 'utf8'), 'new\n');
  } finally {
    await client.close();
    home.remove();
  }
});

const rfc3339 = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
const sha256 = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;

// A runbook.apply invocation replacing `path` below `root`, whose grant confirms exactly this
// request, signed with the local signing key.
function runbookApply({ root, path, before, after, key }) {
  const now = Date.now();
  const input = {
    root,
    path,
    expectedSha256: sha256(before),
    contentBase64: Buffer.from(after).toString('base64').replace(/=+$/, ''),
    contentSha256: sha256(after),
  };
  const runbook = { id: 'local.file.replace', version: '1.0.0' };
  const who = { actorId: 'agent-1', projectId: 'project-1', machineId: 'm1' };
  const idempotencyKey = 'apply-1';
  const requestDigest = sha256(JSON.stringify({ ...who, tool: 'runbook.apply', runbook, idempotencyKey, input }));
  const grant = {
    apiVersion: 'tarvinex.runbook-grant/v1',
    kind: 'RunbookGrant',
    grantId: 'rb-grant-1',
    issuer: key.keyId,
    ...who,
    profile: 'verification',
    tools: ['runbook.apply'],
    runbooks: [runbook],
    scopes: ['runbook.change'],
    writeRoots: [root],
    confirmation: { id: 'confirm-1', requestDigest, confirmedAt: rfc3339(now - 10_000) },
    notBefore: rfc3339(now - 60_000),
    expiresAt: rfc3339(now + 600_000),
    revocationId: 'rb-revoke-1',
  };
  const payload = Buffer.from(JSON.stringify(grant));
  const seed = Buffer.from(key.privateKey, 'base64url');
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const signature = sign(null, payload, createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }));
  return {
    apiVersion: 'tarvinex.runbook/v1',
    kind: 'RunbookInvocation',
    invocationId: 'rb-inv-1',
    idempotencyKey,
    requestedAt: rfc3339(now),
    ...who,
    tool: 'runbook.apply',
    grant: {
      apiVersion: 'tarvinex.runbook-grant-envelope/v1',
      kind: 'SignedRunbookGrant',
      keyId: key.keyId,
      payload: payload.toString('base64url'),
      signature: signature.toString('base64url'),
    },
    runbook,
    input,
  };
}
